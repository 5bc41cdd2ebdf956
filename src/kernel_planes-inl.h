// The block update of every target that does not march columns (SSE4,
// SSSE3, SCALAR, NEON, SVE, ...): one group of lanes at a time, in plane
// order, with walking row and plane pointers.
#if defined(VANTOR_KERNEL_PLANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VANTOR_KERNEL_PLANES_INL_H_
#undef VANTOR_KERNEL_PLANES_INL_H_
#else
#define VANTOR_KERNEL_PLANES_INL_H_
#endif

#include <hwy/highway.h>

#include "kernel_shared-inl.h"
#include "geometry.h"
#include "vantor.h"

#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace vantor_kernel {
namespace HWY_NAMESPACE {
#if !VANTOR_COLUMNS

HWY_INLINE int group_points()
{
    return static_cast<int>(hn::Lanes(D()));
}

// The whole groups of a block's lines; every neighbour is its own load.
HWY_INLINE void update_groups(float* ptr_next_base, const float* ptr_prev_base,
                              const float* ptr_vel_base, const Geometry& g, const Box& b, int whole,
                              const float* c)
{
    const std::ptrdiff_t row = g.n1, dimn1n2 = g.dimn1n2;
    const D d;
    const int N = static_cast<int>(hn::Lanes(d));
    const V two = hn::Set(d, 2.0f), one = hn::Set(d, 1.0f);
    for (int iz = b.z0; iz < b.z1; iz++)
        for (int iy = b.y0; iy < b.y1; iy++) {
            const std::ptrdiff_t line = iz * dimn1n2 + iy * row + b.x0;
            float* next = ptr_next_base + line;
            const float* prev = ptr_prev_base + line;
            const float* vel = ptr_vel_base + line;
            for (int ix = 0; ix < whole; ix += N) {
                const float* p = prev + ix;
                // Walking pointers: four additions per order instead of 32
                // offsets live at once.
                const float *up = p, *down = p, *front = p, *back = p;
                const V p0 = hn::LoadU(d, p);
                V value = hn::Mul(hn::Set(d, c[0]), p0);
                for (int k = 1; k <= HALF_LENGTH; k++) {
                    up += row;
                    down -= row;
                    front += dimn1n2;
                    back -= dimn1n2;
                    value = add_order(value, hn::Set(d, c[k]), hn::LoadU(d, p + k),
                                      hn::LoadU(d, p - k), hn::LoadU(d, up), hn::LoadU(d, down),
                                      hn::LoadU(d, front), hn::LoadU(d, back), one);
                }
                hn::StoreU(
                    leapfrog(p0, hn::LoadU(d, next + ix), value, hn::LoadU(d, vel + ix), two), d,
                    next + ix);
            }
        }
}

#endif  // !VANTOR_COLUMNS
}  // namespace HWY_NAMESPACE
}  // namespace vantor_kernel
HWY_AFTER_NAMESPACE();

#endif  // VANTOR_KERNEL_PLANES_INL_H_
