// vantor-mpi's halo exchange and time steps: posting and completing the halo
// messages, and each step's order of planes around them.
#include "halo.h"
#include "kernel.h"

#include <mpi.h>
#include <omp.h>

#include "deadline.h"

#include <algorithm>
#include <cmath>

namespace vantor_mpi {

Exchange::Exchange(const Subdomain& s) : d(&s)
{
    const std::size_t n1 = s.local.n1;
    MPI_Type_contiguous(static_cast<int>(n1), MPI_FLOAT, &row);
    MPI_Type_commit(&row);
    // z faces: unsplit along y, HALO whole planes in one message; split, the
    // owned rows of each plane in a message of its own, contiguous, which the
    // library can move in one copy as it cannot a face with gaps. y faces:
    // HALO rows of every owned plane.
    const bool y_split = s.dims[1] > 1;
    zmessages = y_split ? HALO : 1;
    zoffset = y_split ? HALO * static_cast<std::ptrdiff_t>(n1) : 0;
    zface =
        y_split ? rows_type(s.y.count, s.plane, 1, row) : rows_type(s.local.n2, s.plane, HALO, row);
    yface = rows_type(HALO, s.plane, s.z.count, row);
    const auto cut = [](std::size_t owned, bool lower, bool upper, std::size_t& lo,
                        std::size_t& hi) {
        const std::size_t first = HALO, end = HALO + owned;
        lo = lower ? std::min(first + HALO, end) : first;
        hi = upper ? std::max(end - HALO, lo) : end;
    };
    cut(s.z.count, s.down != MPI_PROC_NULL, s.up != MPI_PROC_NULL, z_lo, z_hi);
    cut(s.y.count, s.south != MPI_PROC_NULL, s.north != MPI_PROC_NULL, y_lo, y_hi);
    pieces = s.dims[0] == 1 && s.dims[1] == 1 ? 1 : PIECES;
}

Exchange::~Exchange()
{
    MPI_Type_free(&yface);
    MPI_Type_free(&zface);
    MPI_Type_free(&row);
}

// Posts the four messages of one axis: the owned layers next to each face go
// out, the neighbours' arrive in the halos. f is the first point sent of
// the first halo layer.
void Exchange::post(float* f, MPI_Datatype face, std::ptrdiff_t layer, std::size_t owned, int lower,
                    int upper, int tag)
{
    const std::ptrdiff_t h = HALO, n = static_cast<std::ptrdiff_t>(owned);
    MPI_Request* r = req + requests;
    const int ends[4] = {lower, upper, lower, upper};
    std::copy(ends, ends + 4, peer + requests);
    const bool sends[4] = {false, false, true, true};
    std::copy(sends, sends + 4, sending + requests);
    MPI_Irecv(f, 1, face, lower, tag, d->cart, &r[0]);
    MPI_Irecv(f + (h + n) * layer, 1, face, upper, tag + 1, d->cart, &r[1]);
    MPI_Isend(f + h * layer, 1, face, lower, tag + 1, d->cart, &r[2]);
    MPI_Isend(f + n * layer, 1, face, upper, tag, d->cart, &r[3]);
    requests += 4;
}

// Master thread only, as are the two below. Both axes' halos are under way
// on return.
void Exchange::start(float* current)
{
    const double t0 = MPI_Wtime();
    const std::ptrdiff_t row_floats = static_cast<std::ptrdiff_t>(d->local.n1);
    requests = 0;
    complete = false;
    step++;
    for (std::size_t k = 0; k < zmessages; k++)
        post(current + zoffset + static_cast<std::ptrdiff_t>(k) * d->plane, zface, d->plane,
             d->z.count, d->down, d->up, static_cast<int>(2 * k));
    if (d->dims[1] > 1)
        post(current + HALO * d->plane, yface, row_floats, d->y.count, d->south, d->north,
             2 * HALO);
    const double t = MPI_Wtime() - t0;
    seconds += t;
    blocked += t;
}

// Large messages move only inside MPI calls, a piece per call: the library
// copies them here, while the other threads compute. Called between blocks;
// free once this step's messages are all through.
void Exchange::progress()
{
    if (complete) return;
    const double t0 = MPI_Wtime();
    int done;
    MPI_Testall(requests, req, &done, MPI_STATUSES_IGNORE);
    complete = done != 0;
    seconds += MPI_Wtime() - t0;
}

void Exchange::finish()
{
    const double t0 = MPI_Wtime();
    await(requests, req, peer, sending, "the halo", step, steps);
    const double t = MPI_Wtime() - t0;
    seconds += t;
    blocked += t;
    if (!timed) return;
    if (t > longest) {
        longest = t;
        longest_step = step;
        longest_peer = last_awaited();
    }
    const double bucket = t > WAIT_FLOOR ? std::floor(8 * std::log2(t / WAIT_FLOOR)) : 0.0;
    waits[static_cast<int>(std::min(bucket, double{WAIT_BUCKETS - 1}))]++;
}

double median_wait(const long long* waits)
{
    long long total = 0;
    for (int i = 0; i < WAIT_BUCKETS; i++) total += waits[i];
    long long seen = 0;
    int i = 0;
    while (i < WAIT_BUCKETS - 1 && (seen += waits[i]) * 2 < total) i++;
    return WAIT_FLOOR * std::exp2((i + 0.5) / 8);
}

namespace {

// One step's fields: next is overwritten from prev.
struct Fields {
    float* next;
    float* prev;  // its halos are received into
    const float* coeff;
};

// Local planes [z0, z1) and rows [y0, y1), all of x.
struct Region {
    std::size_t z0, z1, y0, y1;
};

// The regions of one loop at most: the frame's.
constexpr int MAX_REGIONS = 2 + 2 * static_cast<int>(PIECES);

// The kernel's block update over each region, in the run's blocks from the
// region's corner, all regions' blocks shared out in one loop. Called by
// every thread of the team; with `messages`, the master thread moves them on
// after each of its blocks.
void sweep(const Subdomain& d, const Fields& f, const Region* regions, int count,
           Exchange* messages = nullptr)
{
    const Parameters& l = d.local;
    // One sweep of the kernel's per region, their blocks in one loop.
    Geometry g[MAX_REGIONS];
    long long blocks[MAX_REGIONS] = {}, total = 0;
    for (int r = 0; r < count; r++) {
        const Region& at = regions[r];
        g[r] = make_geometry(static_cast<int>(l.n1), static_cast<int>(l.n2), static_cast<int>(l.n3),
                             static_cast<int>(l.n1_Tblock), static_cast<int>(l.n2_Tblock),
                             static_cast<int>(l.n3_Tblock));
        g[r].region.y0 = static_cast<int>(at.y0);
        g[r].region.y1 = static_cast<int>(at.y1);
        g[r].region.z0 = static_cast<int>(at.z0);
        g[r].region.z1 = static_cast<int>(at.z1);
        blocks[r] = block_count(g[r]);
        total += blocks[r];
    }
    // A task per block, as the benchmark's sweep has: threads that finish
    // early take over the blocks of the one busy with messages.
#pragma omp for schedule(runtime)
    for (long long i = 0; i < total; i++) {
        int r = 0;
        long long k = i;
        while (k >= blocks[r]) k -= blocks[r++];
#pragma omp task default(none) firstprivate(r, k, messages) shared(g, f, l)
        {
            vantor_block(f.next, f.prev, l.vel, &g[r], block_box(g[r], k), f.coeff);
            if (messages != nullptr && omp_get_thread_num() == 0) messages->progress();
        }
    }
}

// One time step. Called by every thread.
void step(Exchange& x, const Fields& f)
{
    const Subdomain& d = *x.d;
#pragma omp master
    x.start(f.prev);
    // The points clear of every halo, in pieces while the messages travel.
    const std::size_t span = x.z_hi - x.z_lo;
    for (std::size_t k = 0; k < x.pieces; k++) {
        const Region inner{x.z_lo + span * k / x.pieces, x.z_lo + span * (k + 1) / x.pieces, x.y_lo,
                           x.y_hi};
        sweep(d, f, &inner, 1, &x);
#pragma omp master
        x.progress();
    }
#pragma omp master
    x.finish();
#pragma omp barrier
    // The planes next to each z face, whole, and the rows next to each y face,
    // cut into the inner pieces' plane ranges, whose columns of blocks are
    // short enough that the rows each reads stay in cache.
    const std::size_t z_end = HALO + d.z.count, y_end = HALO + d.y.count;
    Region frame[MAX_REGIONS];
    int count = 0;
    frame[count++] = {HALO, x.z_lo, HALO, y_end};
    frame[count++] = {x.z_hi, z_end, HALO, y_end};
    for (std::size_t k = 0; k < x.pieces; k++) {
        const std::size_t z0 = x.z_lo + span * k / x.pieces;
        const std::size_t z1 = x.z_lo + span * (k + 1) / x.pieces;
        frame[count++] = {z0, z1, HALO, x.y_lo};
        frame[count++] = {z0, z1, x.y_hi, y_end};
    }
    sweep(d, f, frame, count, nullptr);
}

}  // namespace

void run(Exchange& x, float* coeff, int nreps)
{
    const Parameters& l = x.d->local;
    const Fields even{l.next, l.prev, coeff}, odd{l.prev, l.next, coeff};
#pragma omp parallel num_threads(l.num_threads) default(none) shared(x, nreps, even, odd)
    {
        for (int it = 0; it < nreps; it += 2) {
            step(x, even);
            step(x, odd);
        }
    }
}

}  // namespace vantor_mpi
