// The per-target pieces that every kernel target shares: the vector type,
// the association order of one order's sum and the leapfrog update. Included
// once per target by the kernel's -inl.h files.

// Highway numbers better targets lower, and gives x86 the lowest bits: every
// AVX-512 target, those a later Highway adds (AVX3_ZEN4, AVX3_SPR) too, is at
// or below HWY_AVX3, and AVX2 or better at or below HWY_AVX2. Evaluated anew
// for each target.
#define VANTOR_AVX512 (HWY_TARGET <= HWY_AVX3)

// The x86 targets march 16-point columns along z; the others go vector by
// vector in plane order.
#ifndef VANTOR_COLUMNS
#define VANTOR_COLUMNS (HWY_TARGET <= HWY_AVX2)
#endif

#if defined(VANTOR_KERNEL_SHARED_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VANTOR_KERNEL_SHARED_INL_H_
#undef VANTOR_KERNEL_SHARED_INL_H_
#else
#define VANTOR_KERNEL_SHARED_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vantor_kernel {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// At most 16 lanes: the block's x extent is a multiple of 16, so wider
// vectors (long SVE) would leave every line a leftover.
using D = hn::CappedTag<float, 16>;
using V = hn::Vec<D>;

// Whether a + b goes to the multiply-add units as a * 1 + b. The product by
// one is exact, so this is the same correctly rounded sum, bit for bit; it
// balances the 50 additions of a point against the 11 products where the
// add units are the narrower kind.
#if VANTOR_AVX512
constexpr bool kAddOnFma = true;
#else
constexpr bool kAddOnFma = false;
#endif

HWY_INLINE V add_pair(V a, V b, V one)
{
    if (kAddOnFma) return hn::MulAdd(a, one, b);
    (void)one;
    return hn::Add(a, b);
}

// value + ck * S for one order k: the neighbours paired x, y, z in the exact
// configuration and chained left to right in the relaxed one.
HWY_INLINE V add_order(V value, V ck, V xp, V xm, V yp, V ym, V zp, V zm, V one)
{
#ifdef MODEL_CPU
    (void)one;
    const V s = hn::Add(hn::Add(hn::Add(hn::Add(hn::Add(xp, xm), yp), ym), zp), zm);
    return hn::MulAdd(ck, s, value);
#else
    const V s = hn::Add(hn::Add(hn::Add(xp, xm), hn::Add(yp, ym)), add_pair(zp, zm, one));
    return add_pair(value, hn::Mul(ck, s), one);
#endif
}

// 2 p0 - older + value vel. 2 p0 is exact; as a product it stays off the
// busier add units.
HWY_INLINE V leapfrog(V p0, V older, V value, V vel, V two)
{
    const V twice = hn::Mul(two, p0);
#ifdef MODEL_CPU
    return hn::MulAdd(value, vel, hn::Sub(twice, older));
#else
    return hn::Add(hn::Sub(twice, older), hn::Mul(value, vel));
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace vantor_kernel
HWY_AFTER_NAMESPACE();

#endif  // VANTOR_KERNEL_SHARED_INL_H_
