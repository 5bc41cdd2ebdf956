#include "peers.h"

#ifdef VANTOR_HALIDE
#include "halide_peer.h"
#endif

#include <omp.h>

#ifdef VANTOR_POLLY
// The plain loop's own source, compiled by clang with Polly and without
// OpenMP: Polly finds no loop nest in the OpenMP form (its bounds come from
// the runtime) and parallelises the nest itself.
void polly_loop_run(float* next, float* prev, const float* vel, const float* coeff, int n1, int n2,
                    int n3, int threads, int nreps);

namespace {

// Polly's parallel loops take the runtime's default team.
void polly_run(float* next, float* prev, const float* vel, const float* coeff, int n1, int n2,
               int n3, int threads, int nreps)
{
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    polly_loop_run(next, prev, vel, coeff, n1, n2, n3, threads, nreps);
    omp_set_num_threads(before);
}

}  // namespace
#endif

std::vector<Peer> prepare_peers(const float* coeff, int n1, int n2, int n3, int threads,
                                long long cache_bytes)
{
    std::vector<Peer> peers;
#ifdef VANTOR_POLLY
    peers.push_back({"plain loop, Polly", "polly", VANTOR_POLLY, polly_run, 0.0});
#endif
#ifdef VANTOR_HALIDE
    for (Peer& p : halide_peers(coeff, n1, n2, n3, threads, cache_bytes)) peers.push_back(p);
#else
    (void)coeff, (void)n1, (void)n2, (void)n3, (void)threads, (void)cache_bytes;
#endif
    return peers;
}
