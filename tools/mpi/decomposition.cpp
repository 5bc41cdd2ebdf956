// vantor-mpi's decomposition: the shares of each axis, the choice and checks
// of the process grid, each process's place and initial local fields, and the
// boxes the dump gathers.
#include "decomposition.h"

#include "text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vantor_mpi {

// Needs n of at least 2 * HALO, or the unsigned subtraction wraps. The lowest indices take the
// remainder, one point each: 10 interior points in 4 parts give base 2 and extra 2, so counts 3,
// 3, 2, 2 starting 0, 3, 6 and 8 past HALO.
Share share(std::size_t n, int parts, int i)
{
    const std::size_t interior = n - std::size_t{2} * HALO;
    const std::size_t base = interior / parts, extra = interior % parts;
    const std::size_t ui = static_cast<std::size_t>(i);
    return {HALO + ui * base + std::min(ui, extra), base + (ui < extra ? 1 : 0)};
}

namespace {

// "PZxPY": two decimal counts, nothing else.
bool read_grid(const char* text, int dims[2])
{
    const char* s = text;
    for (int d = 0; d < 2; d++) {
        // The separator is consumed only before the second count; the digit test below refuses an
        // empty count or a sign.
        if (d == 1 && *s++ != 'x') return false;
        if (*s < '0' || *s > '9') return false;
        long long v = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (*s++ - '0');
            // Checked after each digit, so v never exceeds INT_MAX before the next multiplication
            // and cannot overflow long long.
            if (v > INT_MAX) return false;
        }
        dims[d] = static_cast<int>(v);
    }
    return *s == '\0';
}

}  // namespace

int choose_grid(const Parameters& p, int nprocs, int dims[2])
{
    if (const char* forced = std::getenv("VANTOR_MPI_DIMS")) {
        // read_grid accepts zero, so positive counts are checked here. The product is formed in
        // long long because two valid ints can overflow an int.
        if (!read_grid(forced, dims) || dims[0] < 1 || dims[1] < 1 ||
            static_cast<long long>(dims[0]) * dims[1] != nprocs) {
            std::printf(
                "VANTOR_MPI_DIMS=%s must be PZxPY, two positive counts whose product "
                "is the number of processes (%d)\n",
                quoted(forced).c_str(), nprocs);
            return 1;
        }
    } else if (nprocs == 1 || share(p.n3, nprocs, nprocs - 1).count >= HALO) {
        dims[0] = nprocs;
        dims[1] = 1;
    } else {
        // MPI_Dims_create chooses only the entries that are zero on entry, so both must be cleared
        // first.
        dims[0] = dims[1] = 0;
        MPI_Dims_create(nprocs, 2, dims);
    }
    // A neighbour thinner than the halo could not fill it; the last share is
    // the thinnest.
    const char* axis_name[2] = {"planes along z", "rows along y"};
    const std::size_t axis_n[2] = {p.n3, p.n2};
    for (int d = 0; d < 2; d++) {
        // An axis with a single process has no neighbour whose halo it must fill, so its thickness
        // does not matter.
        if (dims[d] == 1) continue;
        const std::size_t thinnest = share(axis_n[d], dims[d], dims[d] - 1).count;
        if (thinnest < static_cast<std::size_t>(HALO)) {
            std::printf(
                "Process grid %dx%d leaves %zu %s to a process; each process needs at "
                "least %d\n",
                dims[0], dims[1], thinnest, axis_name[d], HALO);
            return 1;
        }
    }
    return 0;
}

Subdomain place(const Parameters& p, const int dims[2])
{
    Subdomain d;
    const int periods[2] = {0, 0};
    d.dims[0] = dims[0];
    d.dims[1] = dims[1];
    // Collective over all ranks. Reordering is off, so cart ranks equal world ranks; without
    // periods, the shifts below give MPI_PROC_NULL at the grid's edges.
    MPI_Cart_create(MPI_COMM_WORLD, 2, d.dims, periods, 0, &d.cart);
    int rank;
    MPI_Comm_rank(d.cart, &rank);
    MPI_Cart_coords(d.cart, rank, 2, d.coords);
    MPI_Cart_shift(d.cart, 0, 1, &d.down, &d.up);
    MPI_Cart_shift(d.cart, 1, 1, &d.south, &d.north);
    d.z = share(p.n3, dims[0], d.coords[0]);
    d.y = share(p.n2, dims[1], d.coords[1]);
    // Only n2 and n3 become local; everything else, n1 included, stays as in the global
    // parameters.
    d.local = p;
    d.local.n2 = d.y.count + std::size_t{2} * HALO;
    d.local.n3 = d.z.count + std::size_t{2} * HALO;
    d.plane = static_cast<std::ptrdiff_t>(p.n1 * d.local.n2);
    return d;
}

void initialize_local(const Parameters& global, const Subdomain& d)
{
    const std::size_t count = d.local.n1 * d.local.n2 * d.local.n3;
    std::fill(d.local.prev, d.local.prev + count, 0.0f);
    std::fill(d.local.next, d.local.next + count, 0.0f);
    std::fill(d.local.vel, d.local.vel + count, velocity_value());
    // Local index 0 lies at global index first - HALO, which cannot go below zero because every
    // share starts at HALO or later.
    place_source_window(d.local.prev, &global, d.y.first - HALO, d.local.n2, d.z.first - HALO,
                        d.local.n3);
}

// Counted in whole rows, no count exceeds an axis length, so none overflows int.
MPI_Datatype rows_type(std::size_t rows, std::ptrdiff_t stride_floats, std::size_t blocks,
                       MPI_Datatype row)
{
    MPI_Datatype t;
    // The stride is given in bytes, hence the sizeof. The caller frees the returned type.
    MPI_Type_create_hvector(
        static_cast<int>(blocks), static_cast<int>(rows),
        static_cast<MPI_Aint>(stride_floats) * static_cast<MPI_Aint>(sizeof(float)), row, &t);
    MPI_Type_commit(&t);
    return t;
}

// Boundary layers go to the processes at the ends of an axis. With HALO 8 and n3 = 100 in two
// parts, the shares are [8, 50) and [50, 92), and the boxes [0, 50) and [50, 100).
Box box_of(const Parameters& p, const int dims[2], const int coords[2])
{
    const Share z = share(p.n3, dims[0], coords[0]), y = share(p.n2, dims[1], coords[1]);
    const std::size_t z0 = coords[0] == 0 ? 0 : z.first;
    const std::size_t z1 = coords[0] == dims[0] - 1 ? p.n3 : z.first + z.count;
    const std::size_t y0 = coords[1] == 0 ? 0 : y.first;
    const std::size_t y1 = coords[1] == dims[1] - 1 ? p.n2 : y.first + y.count;
    return {z0, z1 - z0, y0, y1 - y0};
}

}  // namespace vantor_mpi
