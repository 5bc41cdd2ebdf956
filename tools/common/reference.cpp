/*
 * Advances a wavefield in time, point by point, with a stencil that reaches HALF_LENGTH points
 * each way along three axes. Each step overwrites the older field in place, so reference_run swaps
 * the roles of the two arrays instead of copying.
 */
#include "reference.h"

#include "vantor.h"

void reference_step(float* next, const float* prev, const float* vel, const float* coeff,
                    std::size_t n1, std::size_t n2, std::size_t n3)
{
    const std::size_t r = HALF_LENGTH;
    // Without an interior there is nothing to compute, and n - r could wrap in the unsigned loop
    // bounds.
    if (n1 <= 2 * r || n2 <= 2 * r || n3 <= 2 * r) return;
    const std::size_t sy = n1, sz = n1 * n2;
    for (std::size_t z = r; z < n3 - r; z++)
        for (std::size_t y = r; y < n2 - r; y++)
            for (std::size_t x = r; x < n1 - r; x++) {
                const std::size_t i = x + y * sy + z * sz;
                float value = coeff[0] * prev[i];
                for (std::size_t k = 1; k <= r; k++) {
                    const float sum_x = prev[i + k] + prev[i - k];
                    const float sum_y = prev[i + k * sy] + prev[i - k * sy];
                    const float sum_z = prev[i + k * sz] + prev[i - k * sz];
                    const float s = (sum_x + sum_y) + sum_z;
                    const float term = coeff[k] * s;
                    value = value + term;
                }
                const float twice = 2.0f * prev[i];
                // next[i] still holds the field one step older than prev; no other point reads it,
                // so it can be overwritten at once.
                const float older = twice - next[i];
                const float push = value * vel[i];
                next[i] = older + push;
            }
}

void reference_run(float* next, float* prev, const float* vel, const float* coeff, std::size_t n1,
                   std::size_t n2, std::size_t n3, int nreps)
{
    // Steps go in pairs, so the newest field ends in prev: nreps 3 makes 4 steps, 0 makes none.
    for (int it = 0; it < nreps; it += 2) {
        reference_step(next, prev, vel, coeff, n1, n2, n3);
        reference_step(prev, next, vel, coeff, n1, n2, n3);
    }
}
