#include "stream.h"

#include "clock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

double stream_bandwidth(std::size_t n, int threads, int repeats)
{
    const std::vector<double> passes = stream_passes(n, threads, repeats);
    return passes.empty() ? 0.0 : *std::max_element(passes.begin(), passes.end());
}

std::vector<double> stream_passes(std::size_t n, int threads, int repeats)
{
    std::vector<double> rates;
    if (n == 0 || threads < 1 || repeats < 1 || n > (SIZE_MAX - 64) / sizeof(float)) return rates;
    const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    float* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    float* q = static_cast<float*>(std::aligned_alloc(64, bytes));
    float* v = static_cast<float*>(std::aligned_alloc(64, bytes));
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
            // A pass too short for the clock counts as none.
            if (seconds > 0.0) rates.push_back(16.0 * static_cast<double>(n) / seconds);
        }
        // Keeps the stores observable.
        volatile float sink = q[n - 1];
        (void)sink;
    }
    std::free(p);
    std::free(q);
    std::free(v);
    return rates;
}
