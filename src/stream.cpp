/*
 * Times one leapfrog-like update over three float arrays and returns the fastest repeat's rate, or
 * 0 if an allocation fails.
 */
#include "stream.h"

#include "tools.h"
#include "vantor.h"

#include <cstdlib>

double stream_bandwidth(std::size_t n, int threads, int repeats)
{
    // aligned_alloc wants a multiple of the alignment: 17 floats, 68 bytes, become 128.
    const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    float* q = static_cast<float*>(std::aligned_alloc(64, bytes));
    float* v = static_cast<float*>(std::aligned_alloc(64, bytes));
    double best = 0;
    if (p != nullptr && q != nullptr && v != nullptr) {
        const long long count = static_cast<long long>(n);
#pragma omp parallel for num_threads(threads) schedule(static)
        // The same static schedule as the timed loop, so each thread first touches the pages it
        // later uses.
        for (long long i = 0; i < count; i++) {
            p[i] = 1.0f;
            q[i] = 0.0f;
            v[i] = 1e-3f;
        }
        for (int r = 0; r < repeats; r++) {
            const double t0 = walltime();
#pragma omp parallel for num_threads(threads) schedule(static)
            // q alternates between about 2.001 and 0, so repeats never overflow.
            for (long long i = 0; i < count; i++) q[i] = (2.0f * p[i] - q[i]) + v[i] * p[i];
            const double t = walltime() - t0;
            if (t > 0 && BYTES_PER_POINT * static_cast<double>(n) / t > best)
                best = BYTES_PER_POINT * static_cast<double>(n) / t;
        }
    }
    // free takes null, so a partial allocation is released too.
    std::free(p);
    std::free(q);
    std::free(v);
    return best;
}
