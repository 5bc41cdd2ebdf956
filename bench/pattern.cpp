// The traversal mirrors the kernel's: one task per block under the run-time
// schedule, a block in z-chunks of chunk_planes (whole when one row tall),
// rows y-first, 16-point columns marched along z, with the kernel's
// prefetches of the next column. It loads the lines that the kernel brings
// into the core, once each: a column's z-window of 16 planes, then at each
// step the plane 8 ahead, the row 8 ahead (all 17 rows in a chunk's first
// row), next and vel, and it stores next. The kernel's other loads of the
// same lines find them in L1 or L2, which is the cores' cost, not memory's.
// Loads are combined by XOR, which keeps them without costing the
// arithmetic units.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "bench/pattern.cpp"
#include <hwy/foreach_target.h>  // re-includes this file once per target
#include <hwy/highway.h>

#include "driver.h"
#include "pattern.h"
#include "kernel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef VANTOR_PATTERN_SHARED
#define VANTOR_PATTERN_SHARED
namespace vantor_pattern {

using Sweep = void (*)(float*, float*, const float*, int, int, int, int, int, int, int, int);

struct PatternTarget {
    std::int64_t target;
    Sweep sweep;
};

}  // namespace vantor_pattern
#endif

HWY_BEFORE_NAMESPACE();
namespace vantor_pattern {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::CappedTag<float, 16>;
constexpr int COLUMN = 16;

// The next column into L2 as the kernel's x86 targets bring it: a chunk's
// first row all its y-neighbours (every other row), a later one only the
// row 8 ahead; both the planes 8 below and above, next and vel.
HWY_INLINE void prefetch_column(bool fresh, const float* next, const float* prev, const float* vel,
                                std::ptrdiff_t row, std::ptrdiff_t plane)
{
#if HWY_ARCH_X86
    auto fetch = [](const float* a) {
        _mm_prefetch(reinterpret_cast<const char*>(a), _MM_HINT_T1);
    };
    if (fresh)
        for (int k = -HALF_LENGTH; k <= HALF_LENGTH; k += 2) fetch(prev + k * row);
    else fetch(prev + HALF_LENGTH * row);
    fetch(prev - HALF_LENGTH * plane);
    fetch(prev + HALF_LENGTH * plane);
    fetch(next);
    fetch(vel);
#else
    (void)fresh, (void)next, (void)prev, (void)vel, (void)row, (void)plane;
#endif
}

void march_column(float* next, const float* prev, const float* vel, std::ptrdiff_t row,
                  std::ptrdiff_t plane, int nz, bool first_row, bool fresh, std::ptrdiff_t ahead)
{
    const D d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    auto window = hn::Zero(d);
    for (int x = 0; x < COLUMN; x += lanes)
        for (int k = -HALF_LENGTH; k < HALF_LENGTH; k++)
            window = hn::Xor(window, hn::LoadU(d, prev + x + k * plane));
    for (int iz = 0; iz < nz; iz++) {
        if (ahead != 0) prefetch_column(fresh, next + ahead, prev + ahead, vel + ahead, row, plane);
        for (int x = 0; x < COLUMN; x += lanes) {
            const float* p = prev + x;
            auto m = hn::Xor(window, hn::LoadU(d, p + HALF_LENGTH * plane));
            m = hn::Xor(m, hn::LoadU(d, p + HALF_LENGTH * row));
            if (first_row)
                for (int k = -HALF_LENGTH; k < HALF_LENGTH; k++)
                    m = hn::Xor(m, hn::LoadU(d, p + k * row));
            m = hn::Xor(m, hn::Xor(hn::LoadU(d, next + x), hn::LoadU(d, vel + x)));
            hn::StoreU(m, d, next + x);
        }
        prev += plane;
        next += plane;
        vel += plane;
    }
}

void block_pattern(float* next, const float* prev, const float* vel, int bx, int by, int bz,
                   int n1End, int n2End, int n3End, int n1, std::ptrdiff_t plane, int n1_Tblock,
                   int n2_Tblock, int n3_Tblock)
{
    const int izEnd = bz + std::min(n3_Tblock, n3End - bz);
    const int iyEnd = by + std::min(n2_Tblock, n2End - by);
    const int whole = std::min(n1_Tblock, n1End - bx) / COLUMN * COLUMN;
    if (izEnd <= bz || iyEnd <= by || whole <= 0) return;
    const std::ptrdiff_t row = n1;
    const int chunk = iyEnd - by > 1 ? chunk_planes(whole) : izEnd - bz;
    for (int z0 = bz; z0 < izEnd; z0 += chunk) {
        const int nz = std::min(chunk, izEnd - z0);
        const bool last = nz == izEnd - z0;
        for (int iy = by; iy < iyEnd; iy++)
            for (int ix = 0; ix < whole; ix += COLUMN) {
                // The next column: 16 points on, the next row's first or the
                // next chunk's; none after the block's last.
                std::ptrdiff_t ahead = COLUMN;
                bool fresh = iy == by;
                if (ix + COLUMN >= whole) {
                    fresh = iy + 1 == iyEnd && !last;
                    ahead = iy + 1 < iyEnd ? row - ix
                            : last         ? 0
                                           : nz * plane - (iy - by) * row - ix;
                }
                const std::ptrdiff_t at = z0 * plane + iy * row + bx + ix;
                march_column(next + at, prev + at, vel + at, row, plane, nz, iy == by, fresh,
                             ahead);
            }
    }
}

void sweep(float* next, float* prev, const float* vel, int n1, int n2, int n3, int threads,
           int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    const std::ptrdiff_t plane = std::ptrdiff_t(n1) * n2;
    const int n1End = n1 - HALF_LENGTH, n2End = n2 - HALF_LENGTH, n3End = n3 - HALF_LENGTH;
    if (n3End <= HALF_LENGTH || n2End <= HALF_LENGTH || n1End <= HALF_LENGTH) return;
    const long long nbz = (n3 - 17) / n3_Tblock + 1;
    const long long nby = (n2 - 17) / n2_Tblock + 1;
    const long long nbx = (n1 - 17) / n1_Tblock + 1;
#pragma omp parallel num_threads(threads)
    for (int it = 0; it < nreps; it++) {
        float* out = it % 2 == 0 ? next : prev;
        const float* in = it % 2 == 0 ? prev : next;
#pragma omp for collapse(3) schedule(runtime)
        for (long long kz = 0; kz < nbz; kz++)
            for (long long ky = 0; ky < nby; ky++)
                for (long long kx = 0; kx < nbx; kx++) {
                    const int bz = static_cast<int>(HALF_LENGTH + kz * n3_Tblock);
                    const int by = static_cast<int>(HALF_LENGTH + ky * n2_Tblock);
                    const int bx = static_cast<int>(HALF_LENGTH + kx * n1_Tblock);
#pragma omp task firstprivate(bz, by, bx, out, in)
                    block_pattern(out, in, vel, bx, by, bz, n1End, n2End, n3End, n1, plane,
                                  n1_Tblock, n2_Tblock, n3_Tblock);
                }
    }
}

PatternTarget describe()
{
    return PatternTarget{HWY_TARGET, &sweep};
}

}  // namespace HWY_NAMESPACE
}  // namespace vantor_pattern
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vantor_pattern {
HWY_EXPORT(describe);

// The kernel's own target, so that the loads are as wide as its; the best
// one this CPU runs where the kernel's has no pattern.
Sweep chosen()
{
    Sweep sweep = HWY_DYNAMIC_DISPATCH(describe)().sweep;
    for (auto* entry : HWY_DISPATCH_TABLE(describe)) {
        if (entry == nullptr) continue;
        const PatternTarget t = entry();
        if (std::strcmp(hwy::TargetName(t.target), kernel_target()) == 0) sweep = t.sweep;
    }
    return sweep;
}

}  // namespace vantor_pattern

void pattern_run(float* next, float* prev, const float* vel, int n1, int n2, int n3, int threads,
                 int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    vantor_pattern::chosen()(next, prev, vel, n1, n2, n3, threads, even_steps(nreps), n1_Tblock,
                             n2_Tblock, n3_Tblock);
}
#endif
