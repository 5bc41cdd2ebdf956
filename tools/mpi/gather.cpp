// vantor-mpi's dump: each process's box sent to rank 0, placed in the global
// grid, and written there.
#include "gather.h"

#include "output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <new>
#include <vector>

namespace vantor_mpi {

namespace {

// Both fields, whole or not at all under the name (output_file.h). "" or the
// reason.
std::string write_dump(const char* path, const std::vector<float> global[2], std::size_t count)
{
    OutputFile file;
    file.name = path;
    std::string why = open_output(&file);
    if (!why.empty()) return why;
    for (int f = 0; f < 2; f++) {
        const char* at = reinterpret_cast<const char*>(global[f].data());
        std::size_t left = count * sizeof(float);
        while (left > 0) {
            const ssize_t n = write(file.fd, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = cannot_write(file.name, n < 0 ? errno : ENOSPC);
                discard_output(&file);
                return why;
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    return commit_output(&file);
}

}  // namespace

int dump(const char* path, const Parameters& p, const Subdomain& d, MPI_Datatype row)
{
    int rank, nprocs;
    MPI_Comm_rank(d.cart, &rank);
    MPI_Comm_size(d.cart, &nprocs);
    const std::size_t count = p.n1 * p.n2 * p.n3;
    const std::ptrdiff_t gplane = static_cast<std::ptrdiff_t>(p.n1 * p.n2);
    std::vector<float> global[2];
    int status = 0;
    if (rank == 0) {
        try {
            global[0].resize(count);
            global[1].resize(count);
        } catch (const std::bad_alloc&) {
            std::printf("VANTOR_MPI_DUMP: no memory to gather the fields\n");
            status = 1;
        }
    }
    MPI_Bcast(&status, 1, MPI_INT, 0, d.cart);
    if (status != 0) return status;

    const Box mine = box_of(p, d.dims, d.coords);
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(mine.z0 - (d.z.first - HALO)) * d.plane +
                              static_cast<std::ptrdiff_t>((mine.y0 - (d.y.first - HALO)) * p.n1);
    MPI_Datatype out = rows_type(mine.ny, d.plane, mine.nz, row);
    const float* fields[2] = {d.local.prev, d.local.next};
    for (int f = 0; f < 2; f++) {
        MPI_Request sent;
        MPI_Isend(fields[f] + at, 1, out, 0, 10 + f, d.cart, &sent);
        if (rank == 0) {
            for (int r = 0; r < nprocs; r++) {
                int coords[2];
                MPI_Cart_coords(d.cart, r, 2, coords);
                const Box b = box_of(p, d.dims, coords);
                MPI_Datatype in = rows_type(b.ny, gplane, b.nz, row);
                MPI_Recv(global[f].data() + b.z0 * gplane + b.y0 * p.n1, 1, in, r, 10 + f,
                         d.cart, MPI_STATUS_IGNORE);
                MPI_Type_free(&in);
            }
        }
        MPI_Wait(&sent, MPI_STATUS_IGNORE);
    }
    MPI_Type_free(&out);

    if (rank == 0) {
        const std::string why = write_dump(path, global, count);
        if (!why.empty()) {
            std::printf("VANTOR_MPI_DUMP: %s\n", why.c_str());
            status = 1;
        }
    }
    MPI_Bcast(&status, 1, MPI_INT, 0, d.cart);
    return status;
}

}  // namespace vantor_mpi
