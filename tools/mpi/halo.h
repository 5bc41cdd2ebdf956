// vantor-mpi's halo exchange and time steps: the messages of one field's
// halos, and the steps that compute the points clear of the halos while
// those messages travel.
#pragma once

#include "decomposition.h"

#include <mpi.h>

#include <cstddef>

namespace vantor_mpi {

// Pieces of the points clear of the halos along z, each followed by a
// progress call.
constexpr std::size_t PIECES = 4;

// The halo waits of the timed steps, counted in buckets an eighth of a
// doubling wide from 0.1 us: a median within 5 %, from any number of steps.
constexpr int WAIT_BUCKETS = 8 * 40;
constexpr double WAIT_FLOOR = 1e-7;

// The halo exchange of one field, and the split of a step into the points
// that wait for it and those that do not. The star reads no corner of the
// halos, so with y split only owned rows travel, and the z and y messages
// are independent and go out together.
struct Exchange {
    const Subdomain* d;
    MPI_Datatype row, zface, yface;
    std::size_t zmessages;   // per z face
    std::ptrdiff_t zoffset;  // floats from a plane's start to its first sent row
    MPI_Request req[4 * (HALO + 1)];
    int requests = 0;
    bool complete = false;  // every request of this step done
    // The points of local planes [z_lo, z_hi) and rows [y_lo, y_hi) read no
    // halo; the rest of the owned box reads one.
    std::size_t z_lo, z_hi, y_lo, y_hi;
    std::size_t pieces;    // PIECES, or 1 without neighbours
    double seconds = 0.0;  // master thread's time in exchange calls
    double blocked = 0.0;  // the part of it no computation overlaps
    // A step whose messages outlast the deadline ends the job, naming the
    // ranks still awaited.
    int peer[4 * (HALO + 1)];  // each request's other end; cart ranks are world ranks
    bool sending[4 * (HALO + 1)];
    // The current one, counted from the first warm-up step; 64 bits, as the
    // largest run has 2 more steps than an int holds.
    long long step = 0, steps = 0;
    // The final wait of each step while `timed`: the longest, its step, and
    // all of them in buckets.
    bool timed = false;
    double longest = 0.0;
    long long longest_step = 0;
    int longest_peer = -1;  // the rank that wait waited for, where known
    long long waits[WAIT_BUCKETS] = {};

    explicit Exchange(const Subdomain& s);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void post(float* f, MPI_Datatype face, std::ptrdiff_t layer, std::size_t owned, int lower,
              int upper, int tag);
    void start(float* current);
    void progress();
    void finish();
};

// The middle of the bucket that holds the median of the waits counted.
double median_wait(const long long* waits);

// nreps steps in one parallel region, as vantor runs them.
void run(Exchange& x, float* coeff, int nreps);

}  // namespace vantor_mpi
