// vantor-mpi: the benchmark's wave on a grid split across MPI processes.
//
// Each process owns a box of interior points (all of x, a range of y rows, a
// range of z planes) and stores it with 8 halo layers on each side in the
// benchmark's own layout, so the benchmark's kernel advances it unchanged:
// vantor_it updates the interior [8, n - 8) of whatever grid it is handed.
// Halos of the newest field are exchanged before every step; the planes that
// do not read them are computed while the messages travel.
#include "driver.h"
#include "vantor.h"

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

constexpr int HALO = HALF_LENGTH;

// Interior points [HALO, n - HALO) of one axis dealt to `parts` processes in
// order, the first ones taking one point more; global indices.
struct Share {
    std::size_t first, count;
};

Share share(std::size_t n, int parts, int i)
{
    const std::size_t interior = n - std::size_t{2} * HALO;
    const std::size_t base = interior / parts, extra = interior % parts;
    const std::size_t ui = static_cast<std::size_t>(i);
    return {HALO + ui * base + std::min(ui, extra), base + (ui < extra ? 1 : 0)};
}

// Every rank decides each question alike; taking the worst answer anyway
// keeps a rank that saw otherwise from leaving the others waiting.
int agree(int status)
{
    MPI_Allreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return status;
}

// "PZxPY": two decimal counts, nothing else.
bool read_grid(const char* text, int dims[2])
{
    const char* s = text;
    for (int d = 0; d < 2; d++) {
        if (d == 1 && *s++ != 'x') return false;
        if (*s < '0' || *s > '9') return false;
        long long v = 0;
        while (*s >= '0' && *s <= '9') {
            v = v * 10 + (*s++ - '0');
            if (v > INT_MAX) return false;
        }
        dims[d] = static_cast<int>(v);
    }
    return *s == '\0';
}

// The process grid, z count first: VANTOR_MPI_DIMS when set; otherwise z
// alone while every process keeps at least a halo's depth of planes, then
// MPI_Dims_create's balanced grid with the larger count along z. Returns 0,
// or 1 after the message.
int choose_grid(const Parameters& p, int nprocs, int dims[2])
{
    if (const char* forced = std::getenv("VANTOR_MPI_DIMS")) {
        if (!read_grid(forced, dims) || dims[0] < 1 || dims[1] < 1 ||
            static_cast<long long>(dims[0]) * dims[1] != nprocs) {
            std::printf("VANTOR_MPI_DIMS=%s must be PZxPY, two positive counts whose product "
                        "is the number of processes (%d)\n",
                        forced, nprocs);
            return 1;
        }
    } else if (nprocs == 1 || share(p.n3, nprocs, nprocs - 1).count >= HALO) {
        dims[0] = nprocs;
        dims[1] = 1;
    } else {
        dims[0] = dims[1] = 0;
        MPI_Dims_create(nprocs, 2, dims);
    }
    // A neighbour thinner than the halo could not fill it; the last share is
    // the thinnest.
    const char* axis_name[2] = {"planes along z", "rows along y"};
    const std::size_t axis_n[2] = {p.n3, p.n2};
    for (int d = 0; d < 2; d++) {
        if (dims[d] == 1) continue;
        const std::size_t thinnest = share(axis_n[d], dims[d], dims[d] - 1).count;
        if (thinnest < static_cast<std::size_t>(HALO)) {
            std::printf("Process grid %dx%d leaves %zu %s to a process; each process needs at "
                        "least %d\n",
                        dims[0], dims[1], thinnest, axis_name[d], HALO);
            return 1;
        }
    }
    return 0;
}

// This process's place in the grid and its fields.
struct Subdomain {
    MPI_Comm cart;
    int dims[2], coords[2];        // z, y
    int down, up, south, north;    // z - 1, z + 1, y - 1, y + 1, or MPI_PROC_NULL
    Share z, y;                    // owned planes and rows
    Parameters local;              // n1 x (y.count + 16) x (z.count + 16)
    std::ptrdiff_t plane;          // floats per local plane
};

Subdomain place(const Parameters& p, const int dims[2])
{
    Subdomain d;
    const int periods[2] = {0, 0};
    d.dims[0] = dims[0];
    d.dims[1] = dims[1];
    MPI_Cart_create(MPI_COMM_WORLD, 2, d.dims, periods, 0, &d.cart);
    int rank;
    MPI_Comm_rank(d.cart, &rank);
    MPI_Cart_coords(d.cart, rank, 2, d.coords);
    MPI_Cart_shift(d.cart, 0, 1, &d.down, &d.up);
    MPI_Cart_shift(d.cart, 1, 1, &d.south, &d.north);
    d.z = share(p.n3, dims[0], d.coords[0]);
    d.y = share(p.n2, dims[1], d.coords[1]);
    d.local = p;
    d.local.n2 = d.y.count + std::size_t{2} * HALO;
    d.local.n3 = d.z.count + std::size_t{2} * HALO;
    d.plane = static_cast<std::ptrdiff_t>(p.n1 * d.local.n2);
    return d;
}

// The global initial state over the whole local array, halos included: the
// layers on the grid's boundary are never updated, and those inside are
// overwritten by the first exchange.
void initialize_local(const Parameters& global, const Subdomain& d)
{
    const std::size_t count = d.local.n1 * d.local.n2 * d.local.n3;
    std::fill(d.local.prev, d.local.prev + count, 0.0f);
    std::fill(d.local.next, d.local.next + count, 0.0f);
    std::fill(d.local.vel, d.local.vel + count, velocity_value());
    place_source_window(d.local.prev, &global, d.y.first - HALO, d.local.n2, d.z.first - HALO,
                        d.local.n3);
}

// `blocks` runs of `rows` consecutive rows, `stride_floats` apart. Counted in
// whole rows, no count exceeds an axis length, so none overflows int.
MPI_Datatype rows_type(std::size_t rows, std::ptrdiff_t stride_floats, std::size_t blocks,
                       MPI_Datatype row)
{
    MPI_Datatype t;
    MPI_Type_create_hvector(static_cast<int>(blocks), static_cast<int>(rows),
                            static_cast<MPI_Aint>(stride_floats) *
                                static_cast<MPI_Aint>(sizeof(float)),
                            row, &t);
    MPI_Type_commit(&t);
    return t;
}

// The halo exchange of one field and the split of a step into the planes
// that wait for it and those that do not.
struct Exchange {
    const Subdomain* d;
    MPI_Datatype row, zface, yface;
    MPI_Request req[4];
    // Local planes [8, lo_cut) read the lower z halo, [hi_cut, 8 + nz) the upper.
    std::size_t lo_cut, hi_cut;
    std::size_t pieces;     // of the planes between, each followed by a progress call
    double seconds = 0.0;   // master thread's time in exchange calls
    double blocked = 0.0;   // the part of it no computation overlaps

    explicit Exchange(const Subdomain& s) : d(&s)
    {
        const std::size_t n1 = s.local.n1;
        MPI_Type_contiguous(static_cast<int>(n1), MPI_FLOAT, &row);
        MPI_Type_commit(&row);
        // z faces: HALO whole planes, contiguous; y faces: HALO rows of every owned plane.
        zface = rows_type(s.local.n2, s.plane, HALO, row);
        yface = rows_type(HALO, s.plane, s.z.count, row);
        const std::size_t first = HALO, end = HALO + s.z.count;
        lo_cut = s.down != MPI_PROC_NULL ? std::min(first + HALO, end) : first;
        hi_cut = s.up != MPI_PROC_NULL ? std::max(end - HALO, lo_cut) : end;
        pieces = s.down == MPI_PROC_NULL && s.up == MPI_PROC_NULL ? 1 : 4;
    }
    ~Exchange()
    {
        MPI_Type_free(&yface);
        MPI_Type_free(&zface);
        MPI_Type_free(&row);
    }

    // Posts the four messages of one axis: the owned layers next to each
    // face go out, the neighbours' arrive in the halos.
    void post(float* f, MPI_Datatype face, std::ptrdiff_t layer, std::size_t owned, int lower,
              int upper, int tag)
    {
        const std::ptrdiff_t h = HALO, n = static_cast<std::ptrdiff_t>(owned);
        MPI_Irecv(f, 1, face, lower, tag, d->cart, &req[0]);
        MPI_Irecv(f + (h + n) * layer, 1, face, upper, tag + 1, d->cart, &req[1]);
        MPI_Isend(f + h * layer, 1, face, lower, tag + 1, d->cart, &req[2]);
        MPI_Isend(f + n * layer, 1, face, upper, tag, d->cart, &req[3]);
    }

    // Master thread only, as are the two below. The y halos are complete on
    // return, the z ones under way; z planes are whole, so they wait for the
    // y rows they carry.
    void start(float* current)
    {
        const double t0 = MPI_Wtime();
        if (d->dims[1] > 1) {
            const std::ptrdiff_t at = HALO * d->plane;
            post(current + at, yface, static_cast<std::ptrdiff_t>(d->local.n1), d->y.count,
                 d->south, d->north, 2);
            MPI_Waitall(4, req, MPI_STATUSES_IGNORE);
        }
        post(current, zface, d->plane, d->z.count, d->down, d->up, 0);
        const double t = MPI_Wtime() - t0;
        seconds += t;
        blocked += t;
    }

    // Large messages move only inside MPI calls: the library copies them
    // here, while the other threads compute.
    void progress()
    {
        const double t0 = MPI_Wtime();
        int done;
        MPI_Testall(4, req, &done, MPI_STATUSES_IGNORE);
        seconds += MPI_Wtime() - t0;
    }

    void finish()
    {
        const double t0 = MPI_Wtime();
        MPI_Waitall(4, req, MPI_STATUSES_IGNORE);
        const double t = MPI_Wtime() - t0;
        seconds += t;
        blocked += t;
    }
};

// The kernel over local planes [zs, ze): handed planes zs - 8 ... ze + 7,
// vantor_it updates exactly those. Called by every thread of the team.
void sweep_planes(float* next, float* prev, float* coeff, const Subdomain& d, std::size_t zs,
                  std::size_t ze)
{
    const Parameters& l = d.local;
    const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(zs - HALO) * d.plane;
    vantor_it(next + shift, prev + shift, l.vel + shift, coeff, static_cast<int>(l.n1),
              static_cast<int>(l.n2), static_cast<int>(ze - zs + std::size_t{2} * HALO),
              static_cast<int>(l.n1_Tblock), static_cast<int>(l.n2_Tblock),
              static_cast<int>(l.n3_Tblock));
}

// One time step: next is overwritten from prev. Called by every thread.
void step(Exchange& x, float* next, float* prev, float* coeff)
{
    const Subdomain& d = *x.d;
#pragma omp master
    x.start(prev);
    if (d.dims[1] > 1) {
#pragma omp barrier
    }
    // The planes clear of the halos, in pieces while z messages are under way.
    const std::size_t span = x.hi_cut - x.lo_cut;
    for (std::size_t k = 0; k < x.pieces; k++) {
        sweep_planes(next, prev, coeff, d, x.lo_cut + span * k / x.pieces,
                     x.lo_cut + span * (k + 1) / x.pieces);
#pragma omp master
        x.progress();
    }
#pragma omp master
    x.finish();
#pragma omp barrier
    sweep_planes(next, prev, coeff, d, HALO, x.lo_cut);
    sweep_planes(next, prev, coeff, d, x.hi_cut, HALO + d.z.count);
}

// nreps steps in one parallel region, as vantor runs them.
void run(Exchange& x, float* coeff, int nreps)
{
    const Parameters& l = x.d->local;
    float* next = l.next;
    float* prev = l.prev;
#pragma omp parallel num_threads(l.num_threads) default(none) shared(x, coeff, nreps, next, prev)
    {
        for (int it = 0; it < nreps; it += 2) {
            step(x, next, prev, coeff);
            step(x, prev, next, coeff);
        }
    }
}

// The part of the global grid a process contributes to a dump: its owned
// points and the boundary layers it borders, so the parts tile the grid.
struct Box {
    std::size_t z0, nz, y0, ny;   // global
};

Box box_of(const Parameters& p, const int dims[2], const int coords[2])
{
    const Share z = share(p.n3, dims[0], coords[0]), y = share(p.n2, dims[1], coords[1]);
    const std::size_t z0 = coords[0] == 0 ? 0 : z.first;
    const std::size_t z1 = coords[0] == dims[0] - 1 ? p.n3 : z.first + z.count;
    const std::size_t y0 = coords[1] == 0 ? 0 : y.first;
    const std::size_t y1 = coords[1] == dims[1] - 1 ? p.n2 : y.first + y.count;
    return {z0, z1 - z0, y0, y1 - y0};
}

// Gathers prev and next on rank 0 and writes them there, raw floats in the
// grid's layout, prev first. Returns the status all ranks exit with.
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
        std::FILE* file = std::fopen(path, "wb");
        bool ok = file != nullptr;
        for (int f = 0; f < 2 && ok; f++)
            ok = std::fwrite(global[f].data(), sizeof(float), count, file) == count;
        if (file != nullptr && std::fclose(file) != 0) ok = false;
        if (!ok) {
            std::printf("VANTOR_MPI_DUMP: cannot write %s\n", path);
            status = 1;
        }
    }
    MPI_Bcast(&status, 1, MPI_INT, 0, d.cart);
    return status;
}

int benchmark(int argc, char** argv, int nprocs, int provided)
{
    enable_flush_to_zero();
    if (agree(provided < MPI_THREAD_FUNNELED)) {
        std::printf("The MPI library does not support MPI_THREAD_FUNNELED\n");
        return 1;
    }
    Parameters p;
    if (int status = agree(parse_parameters(argc, argv, &p))) return status;
    int dims[2];
    if (int status = agree(choose_grid(p, nprocs, dims))) return status;
    print_parameters(&p);

    Subdomain d = place(p, dims);
    Parameters largest = p;
    largest.n2 = share(p.n2, dims[1], 0).count + std::size_t{2} * HALO;
    largest.n3 = share(p.n3, dims[0], 0).count + std::size_t{2} * HALO;
    std::printf("allocating prev, next and vel: total %g Mbytes\n", fields_mbytes(&p));
    std::printf("per process: %g Mbytes (largest subdomain %zu x %zu x %zu, halos included)\n",
                fields_mbytes(&largest), largest.n1, largest.n2, largest.n3);
    (void)std::fflush(nullptr);

    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
    int failed = !reserve_fields(&d.local, &prev_base, &next_base, &vel_base, &nbytes);
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (failed) {
        std::printf("couldn't allocate CPU memory on %d of %d processes\n", failed, nprocs);
        std::printf("  TEST FAILED!\n");
        (void)std::fflush(nullptr);
        release_fields(prev_base, next_base, vel_base);
        MPI_Comm_free(&d.cart);
        return 255;
    }
    initialize_local(p, d);

    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    int status = 0;
    {
        Exchange x(d);
        run(x, coeff, 2);
        x.seconds = x.blocked = 0.0;

        MPI_Barrier(MPI_COMM_WORLD);
        const double wstart = MPI_Wtime();
        run(x, coeff, p.nreps);
        double times[3] = {MPI_Wtime() - wstart, x.seconds, x.blocked};
        MPI_Allreduce(MPI_IN_PLACE, times, 3, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

        const float elapsed_time = static_cast<float>(times[0]);
        print_report(elapsed_time,
                     throughput_mpoints(elapsed_time, p.nreps, interior_points(&p)));
        std::printf("processes: %d x %d (z x y), halo exchange: %8.2f sec (%.2f sec not "
                    "overlapped)\n",
                    dims[0], dims[1], times[1], times[2]);
        (void)std::fflush(nullptr);

        // Debugging aid: the gathered fields, for comparison with one process.
        int dumping = std::getenv("VANTOR_MPI_DUMP") != nullptr;
        MPI_Bcast(&dumping, 1, MPI_INT, 0, MPI_COMM_WORLD);
        if (dumping) {
            const char* path = std::getenv("VANTOR_MPI_DUMP");
            status = dump(path != nullptr ? path : "", p, d, x.row);
        }
    }
    release_fields(prev_base, next_base, vel_base);
    MPI_Comm_free(&d.cart);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank, nprocs;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    // Every rank goes through the same checks and messages; only rank 0's are shown.
    if (rank != 0 && std::freopen("/dev/null", "w", stdout) == nullptr)
        MPI_Abort(MPI_COMM_WORLD, 1);
    const int status = benchmark(argc, argv, nprocs, provided);
    MPI_Finalize();
    return status;
}
