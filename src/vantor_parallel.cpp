// The kernel: time-step driver, blocked sweep with one task per block, and
// the block stencil update, compiled once per vector target. The update's
// vector code is in kernel_columns-inl.h (x86) and kernel_planes-inl.h (the
// others), over the pieces of kernel_shared-inl.h. The target is chosen once
// per run (kernel_target.cpp); every target gives the same bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "vantor_parallel.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>

#ifndef VANTOR_PARALLEL_SHARED
#define VANTOR_PARALLEL_SHARED

#include "kernel_target.h"
#include "kernel.h"
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// One point, in the exact order (or the relaxed one): the leftover points of
// a line on every target, and the whole of the scalar target.
inline float update_point(const float* p, float older, float vel, std::ptrdiff_t n1,
                          std::ptrdiff_t dimn1n2, const float* c)
{
    float value = c[0] * p[0];
    for (int k = 1; k <= HALF_LENGTH; k++) {
        const std::ptrdiff_t v = k * n1, f = k * dimn1n2;
#ifdef MODEL_CPU
        const float s = p[k] + p[-k] + p[v] + p[-v] + p[f] + p[-f];
#else
        const float s = ((p[k] + p[-k]) + (p[v] + p[-v])) + (p[f] + p[-f]);
#endif
        value = value + c[k] * s;
    }
#ifdef MODEL_CPU
    return std::fma(value, vel, 2.0f * p[0] - older);
#else
    return ((2.0f * p[0]) - older) + value * vel;
#endif
}

// The points [from, to) of one line, one at a time.
inline void update_points(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                          std::ptrdiff_t dimn1n2, const float* c, int from, int to)
{
    for (int ix = from; ix < to; ix++)
        next[ix] = update_point(prev + ix, next[ix], vel[ix], n1, dimn1n2, c);
}

}  // namespace

#endif  // VANTOR_PARALLEL_SHARED

// g++ 12 warns about the deliberately undefined pass-through operand inside
// its own _mm512_alignr_epi32, which the column march's shifts use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "kernel_columns-inl.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "kernel_planes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace vantor_kernel {
namespace HWY_NAMESPACE {

void block_update(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                  const Geometry* g, Box b, const float* c)
{
    if (empty(b)) return;
    const int ixEnd = b.x1 - b.x0;
    // Under the driver's checks every line is whole groups; the rest goes
    // point by point.
    const int whole = ixEnd - ixEnd % group_points();
    if (whole > 0) update_groups(ptr_next_base, ptr_prev_base, ptr_vel_base, *g, b, whole, c);
    if (whole == ixEnd) return;
    for (int iz = b.z0; iz < b.z1; iz++)
        for (int iy = b.y0; iy < b.y1; iy++) {
            const std::ptrdiff_t line = iz * g->dimn1n2 + std::ptrdiff_t(iy) * g->n1 + b.x0;
            update_points(ptr_next_base + line, ptr_prev_base + line, ptr_vel_base + line, g->n1,
                          g->dimn1n2, c, whole, ixEnd);
        }
}

KernelTarget describe()
{
    return KernelTarget{HWY_TARGET, &block_update};
}

}  // namespace HWY_NAMESPACE
}  // namespace vantor_kernel
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace vantor_kernel {
HWY_EXPORT(describe);
}

int compiled_kernels(KernelTarget* out, int max) noexcept
{
    int n = 0;
    for (auto* entry : vantor_kernel::HWY_DISPATCH_TABLE(describe))
        if (entry != nullptr && n < max) out[n++] = entry();
    return n;
}

void vantor_block(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                  const Geometry* g, Box b, const float* c)
{
    chosen_block()(ptr_next_base, ptr_prev_base, ptr_vel_base, g, b, c);
}

void sweep_geometry(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                    const Geometry* g, const float* c)
{
    const BlockUpdate block = chosen_block();
    sweep_blocks(*g,
                 [&](const Box& b) { block(ptr_next_base, ptr_prev_base, ptr_vel_base, g, b, c); });
}

void vantor_it(float* ptr_next_base, float* ptr_prev_base, float* ptr_vel_base, float* coeff,
               int n1, int n2, int n3, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    const Geometry g = make_geometry(n1, n2, n3, n1_Tblock, n2_Tblock, n3_Tblock);
    float c[HALF_LENGTH + 1];  // c[k] is ck
    for (int k = 0; k <= HALF_LENGTH; k++) c[k] = coeff[k];
    if (empty(g.region)) return;
    sweep_geometry(ptr_next_base, ptr_prev_base, ptr_vel_base, &g, c);
}

void vantor(float* ptr_next, float* ptr_prev, float* ptr_vel, float* coeff, int n1, int n2, int n3,
            int num_threads, int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
#pragma omp parallel num_threads(num_threads) default(none) \
    shared(ptr_next, ptr_prev, ptr_vel, coeff, n1, n2, n3, nreps, n1_Tblock, n2_Tblock, n3_Tblock)
    {
        for (int it = 0; it < nreps; it += 2) {
            vantor_it(ptr_next, ptr_prev, ptr_vel, coeff, n1, n2, n3, n1_Tblock, n2_Tblock,
                      n3_Tblock);
            vantor_it(ptr_prev, ptr_next, ptr_vel, coeff, n1, n2, n3, n1_Tblock, n2_Tblock,
                      n3_Tblock);
        }
    }
}

#endif  // HWY_ONCE
