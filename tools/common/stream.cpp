#include "stream.h"

#include "tools.h"

#include <cstdint>
#include <cstdlib>

double stream_bandwidth(std::size_t n, int threads, int repeats)
{
    if (n == 0 || threads < 1 || repeats < 1 || n > (SIZE_MAX - 64) / sizeof(float)) return 0.0;
    const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    float* q = static_cast<float*>(std::aligned_alloc(64, bytes));
    float* v = static_cast<float*>(std::aligned_alloc(64, bytes));
    double best = 0.0;
    if (p != nullptr && q != nullptr && v != nullptr) {
        const long long count = static_cast<long long>(n);
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long long i = 0; i < count; i++) {
            p[i] = 1.0f;
            q[i] = 0.0f;
            v[i] = 0.5f;
        }
        // q alternates between 0 and 2.5: no overflow, no denormals.
        for (int r = 0; r < repeats; r++) {
            const double start = walltime();
#pragma omp parallel for schedule(static) num_threads(threads)
            for (long long i = 0; i < count; i++) q[i] = (2.0f * p[i] - q[i]) + v[i] * p[i];
            const double seconds = walltime() - start;
            if (seconds > 0.0) {
                const double rate = 16.0 * static_cast<double>(n) / seconds;
                if (rate > best) best = rate;
            }
        }
        // Keeps the stores observable.
        volatile float sink = q[n - 1];
        (void)sink;
    }
    std::free(p);
    std::free(q);
    std::free(v);
    return best;
}
