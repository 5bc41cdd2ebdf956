// vantor-mpi's dump: each process's box sent to rank 0, placed in the global
// grid, and written there.
#include "gather.h"

#include "deadline.h"
#include "output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <new>
#include <vector>

namespace vantor_mpi {

namespace {

// Both fields, whole or not at all under the name (output_file.h). "" or the
// reason.
std::string write_dump(OutputFile& file, const std::vector<float> global[2], std::size_t count)
{
    std::string why;
    // Both fields go out back to back, the first array and then the second, so the file holds 2 *
    // count floats with nothing between them.
    for (int f = 0; f < 2; f++) {
        const char* at = reinterpret_cast<const char*>(global[f].data());
        std::size_t left = count * sizeof(float);
        // A write may take only part of what is left, so the pointer and the remainder advance by
        // what it took. An interrupted call is simply tried again. A return of 0 sets no errno, so
        // it is reported as a full disk instead of looping for ever.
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

int open_dump(DumpTarget* t)
{
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const char* path = std::getenv("VANTOR_MPI_DUMP");
    int status = 0;
    // The other ranks never look at the variable: their file name stays empty and their status 0,
    // and they learn of a failure from the reduction below.
    if (rank == 0 && path != nullptr && path[0] != '\0') {
        t->file.name = path;
        const std::string why = open_output(&t->file);
        if (!why.empty()) {
            std::printf("VANTOR_MPI_DUMP: %s\n", why.c_str());
            (void)std::fflush(stdout);
            t->file.name.clear();
            status = 1;
        }
    }
    MPI_Request agreed;
    // The maximum carries rank 0's 1 to every rank, so all of them return the same status.
    MPI_Iallreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &agreed);
    complete(&agreed);
    return status;
}

int dump(DumpTarget* t, const Parameters& p, const Subdomain& d, MPI_Datatype row)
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
    // Rank 0's allocation result must be known before any field is sent: the others would
    // otherwise wait on sends that nobody receives.
    MPI_Request told;
    MPI_Ibcast(&status, 1, MPI_INT, 0, d.cart, &told);
    complete(&told);
    if (status != 0) return status;

    const Box mine = box_of(p, d.dims, d.coords);
    // Local plane 0 is global plane z.first - HALO, and rows shift likewise. A process at the
    // lower z edge has z.first = HALO and a box from 0, so its offset is 0 planes; one further in
    // starts its box at z.first, HALO planes into the array.
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(mine.z0 - (d.z.first - HALO)) * d.plane +
                              static_cast<std::ptrdiff_t>((mine.y0 - (d.y.first - HALO)) * p.n1);
    MPI_Datatype out = rows_type(mine.ny, d.plane, mine.nz, row);
    const float* fields[2] = {d.local.prev, d.local.next};
    // Rank 0 receives from all at once, so a rank that stalls is the one
    // whose receive stays open, and the others' sends are through.
    const int n = rank == 0 ? nprocs + 1 : 1;
    // Request 0 is this rank's send and request r + 1 the receive from rank r, rank 0's own box
    // included: with 4 processes, rank 0 holds 5 requests and the others 1.
    std::vector<MPI_Request> req(static_cast<std::size_t>(n));
    std::vector<int> peers(static_cast<std::size_t>(n), 0);
    const std::unique_ptr<bool[]> sends(new bool[static_cast<std::size_t>(n)]());
    sends[0] = true;
    std::vector<MPI_Datatype> in(rank == 0 ? static_cast<std::size_t>(nprocs) : 0);
    for (int r = 0; r < static_cast<int>(in.size()); r++) {
        int coords[2];
        MPI_Cart_coords(d.cart, r, 2, coords);
        const Box b = box_of(p, d.dims, coords);
        // The same ny * nz rows as the sender's type, but spaced by the global plane, so MPI puts
        // each row in its final place without a staging buffer.
        in[r] = rows_type(b.ny, gplane, b.nz, row);
        peers[r + 1] = r;
    }
    // One field at a time: the requests are reused, so the wait must end before the next pass. The
    // tag, 10 or 11, tells the fields apart.
    for (int f = 0; f < 2; f++) {
        MPI_Isend(fields[f] + at, 1, out, 0, 10 + f, d.cart, &req[0]);
        for (int r = 0; r < static_cast<int>(in.size()); r++) {
            int coords[2];
            MPI_Cart_coords(d.cart, r, 2, coords);
            const Box b = box_of(p, d.dims, coords);
            MPI_Irecv(global[f].data() + b.z0 * gplane + b.y0 * p.n1, 1, in[r], r, 10 + f, d.cart,
                      &req[r + 1]);
        }
        await(n, req.data(), peers.data(), sends.get(), "the fields");
    }
    for (MPI_Datatype& t : in) MPI_Type_free(&t);
    MPI_Type_free(&out);

    if (rank == 0) {
        const std::string why = write_dump(t->file, global, count);
        if (!why.empty()) {
            std::printf("VANTOR_MPI_DUMP: %s\n", why.c_str());
            status = 1;
        }
    }
    // Only rank 0 knows whether the file was written, so its status is sent round again for a
    // common return value.
    MPI_Ibcast(&status, 1, MPI_INT, 0, d.cart, &told);
    complete(&told);
    return status;
}

}  // namespace vantor_mpi
