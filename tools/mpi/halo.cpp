// vantor-mpi's halo exchange and time steps: posting and completing the halo
// messages, and each step's order of planes around them.
#include "halo.h"

#include <mpi.h>
#include <omp.h>

#include <algorithm>

namespace vantor_mpi {

Exchange::Exchange(const Subdomain& s) : d(&s)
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

Exchange::~Exchange()
{
    MPI_Type_free(&yface);
    MPI_Type_free(&zface);
    MPI_Type_free(&row);
}

// Posts the four messages of one axis: the owned layers next to each face go
// out, the neighbours' arrive in the halos.
void Exchange::post(float* f, MPI_Datatype face, std::ptrdiff_t layer, std::size_t owned,
                    int lower, int upper, int tag)
{
    const std::ptrdiff_t h = HALO, n = static_cast<std::ptrdiff_t>(owned);
    MPI_Irecv(f, 1, face, lower, tag, d->cart, &req[0]);
    MPI_Irecv(f + (h + n) * layer, 1, face, upper, tag + 1, d->cart, &req[1]);
    MPI_Isend(f + h * layer, 1, face, lower, tag + 1, d->cart, &req[2]);
    MPI_Isend(f + n * layer, 1, face, upper, tag, d->cart, &req[3]);
}

// Master thread only, as are the two below. The y halos are complete on
// return, the z ones under way; z planes are whole, so they wait for the y
// rows they carry.
void Exchange::start(float* current)
{
    const double t0 = MPI_Wtime();
    if (d->dims[1] > 1) {
        const std::ptrdiff_t at = HALO * d->plane;
        post(current + at, yface, static_cast<std::ptrdiff_t>(d->local.n1), d->y.count, d->south,
             d->north, 2);
        MPI_Waitall(4, req, MPI_STATUSES_IGNORE);
    }
    post(current, zface, d->plane, d->z.count, d->down, d->up, 0);
    const double t = MPI_Wtime() - t0;
    seconds += t;
    blocked += t;
}

// Large messages move only inside MPI calls: the library copies them here,
// while the other threads compute.
void Exchange::progress()
{
    const double t0 = MPI_Wtime();
    int done;
    MPI_Testall(4, req, &done, MPI_STATUSES_IGNORE);
    seconds += MPI_Wtime() - t0;
}

void Exchange::finish()
{
    const double t0 = MPI_Wtime();
    MPI_Waitall(4, req, MPI_STATUSES_IGNORE);
    const double t = MPI_Wtime() - t0;
    seconds += t;
    blocked += t;
}

namespace {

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

}  // namespace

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

}  // namespace vantor_mpi
