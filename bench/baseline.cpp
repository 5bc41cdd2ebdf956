/*
 * Advances a wave field with a finite-difference star stencil over two arrays that swap roles each
 * step, one thread team serving all steps.
 */
#include "baseline.h"

#include "vantor.h"

#include <cstddef>

// The work-sharing loop binds to the caller's parallel region, and its implicit barrier completes
// a step before the next one reads it.
static void baseline_step(float* __restrict next, const float* __restrict prev,
                          const float* __restrict vel, const float* coeff, int n1, int n2, int n3)
{
    const std::ptrdiff_t sy = n1, sz = static_cast<std::ptrdiff_t>(n1) * n2;
    const float c0 = coeff[0];
#pragma omp for collapse(2) schedule(static)
    for (int z = HALF_LENGTH; z < n3 - HALF_LENGTH; z++)
        for (int y = HALF_LENGTH; y < n2 - HALF_LENGTH; y++) {
            const std::ptrdiff_t line = z * sz + y * sy;
#pragma omp simd
            for (int x = HALF_LENGTH; x < n1 - HALF_LENGTH; x++) {
                const float* p = prev + line + x;
                float value = c0 * p[0];
                for (int k = 1; k <= HALF_LENGTH; k++)
                    value = value + coeff[k] * (((p[k] + p[-k]) + (p[k * sy] + p[-k * sy])) +
                                                (p[k * sz] + p[-k * sz]));
                // Until this store, next holds the field one step older than prev, so no third
                // array is needed.
                next[line + x] = ((2.0f * p[0]) - next[line + x]) + value * vel[line + x];
            }
        }
}

void baseline_run(float* next, float* prev, const float* vel, const float* coeff, int n1, int n2,
                  int n3, int threads, int nreps)
{
#pragma omp parallel num_threads(threads)
    // Steps run in pairs, so nreps = 3 makes 4, and the newest field ends in prev.
    for (int it = 0; it < nreps; it += 2) {
        baseline_step(next, prev, vel, coeff, n1, n2, n3);
        baseline_step(prev, next, vel, coeff, n1, n2, n3);
    }
}
