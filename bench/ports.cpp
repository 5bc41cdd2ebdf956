// What the vector units allow, per target: the block update's floating-point
// work for one vector of points with no memory access at all, on twelve
// independent registers, in the kernel's mix for that target.
// SVE vectors are sizeless and cannot be array elements, as the twelve
// registers below are: no mix for the SVE targets, and the bench says so.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/ports.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>

#include "kernel_shared-inl.h"  // the kernel's target predicates
#include "ports.h"
#include "vantor.h"

#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace vantor_ports {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::CappedTag<float, 16>;
using V = hn::Vec<D>;

// Keeps a vector in a register, unseen by the optimiser.
#if VANTOR_AVX512
#define VANTOR_OPAQUE(v) asm volatile("" : "+v"((v).raw))
#elif HWY_ARCH_X86 && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR
#define VANTOR_OPAQUE(v) asm volatile("" : "+x"((v).raw))
#else
#define VANTOR_OPAQUE(v) asm volatile("" : "+m"(v))
#endif

// Per order k: the two x-neighbour shifts where the kernel forms them (none
// at k = 4 and 8 on AVX2, which has them as whole vectors), the five adds of
// the order's sum, its product and its add into the running sum; then the c0
// product and the leapfrog's doubling, subtraction, product and add. On
// AVX-512 the kernel moves 27 of the adds to the multiply-add units as
// a * 1 + b, and so does this.
template <bool shifts>
double port_mix(long iterations)
{
    const D d;
    V r[12];
    for (int i = 0; i < 12; i++) r[i] = hn::Set(d, 1.0f + float(i));
    V tiny = hn::Set(d, 1e-9f), one = hn::Set(d, 1.0f);
    VANTOR_OPAQUE(tiny);
    VANTOR_OPAQUE(one);
#if VANTOR_AVX512
    constexpr bool fma_adds = true;
    constexpr int shifts_per_order[9] = {0, 2, 2, 2, 2, 2, 2, 2, 2};
#elif HWY_TARGET == HWY_AVX2
    constexpr bool fma_adds = false;
    constexpr int shifts_per_order[9] = {0, 2, 2, 2, 0, 2, 2, 2, 0};
#else
    constexpr bool fma_adds = false;
    constexpr int shifts_per_order[9] = {};
#endif
    for (long it = 0; it < iterations; it++) {
        int q = 0;
        // The mix laid out by hand, a line per group of the kernel.
        // clang-format off
        auto add = [&] { r[q] = hn::Add(r[q], tiny); q = (q + 1) % 12; };
        auto mul = [&] { r[q] = hn::Mul(r[q], tiny); q = (q + 1) % 12; };
        auto fma = [&] { r[q] = hn::MulAdd(r[q], one, tiny); q = (q + 1) % 12; };
        auto shift = [&] {
#if VANTOR_COLUMNS
            if (shifts) r[q] = hn::CombineShiftRightBytes<4>(d, r[q], tiny);
#endif
            q = (q + 1) % 12;
        };
        mul();
#pragma GCC unroll 8
        for (int k = 1; k <= HALF_LENGTH; k++) {
            for (int s = 0; s < shifts_per_order[k]; s++) shift();
            add(); add(); add(); add();
            if (fma_adds) { fma(); fma(); mul(); }
            else { add(); add(); mul(); }
        }
        mul(); mul(); add(); add();
        VANTOR_OPAQUE(r[0]); VANTOR_OPAQUE(r[1]); VANTOR_OPAQUE(r[2]); VANTOR_OPAQUE(r[3]);
        VANTOR_OPAQUE(r[4]); VANTOR_OPAQUE(r[5]); VANTOR_OPAQUE(r[6]); VANTOR_OPAQUE(r[7]);
        VANTOR_OPAQUE(r[8]); VANTOR_OPAQUE(r[9]); VANTOR_OPAQUE(r[10]); VANTOR_OPAQUE(r[11]);
        // clang-format on
    }
    return double(iterations) * double(hn::Lanes(d));
}

PortMix describe()
{
    return PortMix{HWY_TARGET, &port_mix<true>, &port_mix<false>};
}

#undef VANTOR_OPAQUE

}  // namespace HWY_NAMESPACE
}  // namespace vantor_ports
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vantor_ports {
HWY_EXPORT(describe);
}

PortMix port_mix_for(const char* target)
{
    for (auto* entry : vantor_ports::HWY_DISPATCH_TABLE(describe)) {
        if (entry == nullptr) continue;
        const PortMix m = entry();
        if (std::strcmp(hwy::TargetName(m.target), target) == 0) return m;
    }
    return PortMix{0, nullptr, nullptr};
}
#endif
