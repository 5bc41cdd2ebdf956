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
#include "kernel_walk-inl.h"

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
constexpr int COLUMN = vantor_kernel::HWY_NAMESPACE::COLUMN_POINTS;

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

// One segment of the kernel's walk: its columns side by side, x first at
// each plane, the next segment's lines asked for meanwhile.
void march_segment(float* next, const float* prev, const float* vel, std::ptrdiff_t row,
                   std::ptrdiff_t plane, const vantor_kernel::HWY_NAMESPACE::ColumnStep& s)
{
    const D d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int width = s.columns * COLUMN;
    auto window = hn::Zero(d);
    for (int x = 0; x < width; x += lanes)
        for (int k = -HALF_LENGTH; k < HALF_LENGTH; k++)
            window = hn::Xor(window, hn::LoadU(d, prev + x + k * plane));
    for (int iz = 0; iz < s.nz; iz++) {
        for (int col = 0; col < s.next_columns; col++) {
            const std::ptrdiff_t to = s.ahead + std::ptrdiff_t{col} * COLUMN;
            prefetch_column(s.fresh, next + to, prev + to, vel + to, row, plane);
        }
        for (int x = 0; x < width; x += lanes) {
            const float* p = prev + x;
            auto m = hn::Xor(window, hn::LoadU(d, p + HALF_LENGTH * plane));
            m = hn::Xor(m, hn::LoadU(d, p + HALF_LENGTH * row));
            if (s.first_row)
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

// The kernel's own walk of the block, each segment's lines loaded once.
void block_pattern(float* next, const float* prev, const float* vel, const Geometry& g,
                   const Box& b)
{
    namespace k = vantor_kernel::HWY_NAMESPACE;
    const int whole = (b.x1 - b.x0) / COLUMN * COLUMN;
    if (empty(b) || whole <= 0) return;
    const int chunk = b.y1 - b.y0 > 1 ? chunk_planes(whole) : b.z1 - b.z0;
    k::walk_columns(g, b, whole, chunk, k::segment_limit(g, b),
                    [&](const k::ColumnStep& s) VANTOR_COLUMN_BODY {
                        march_segment(next + s.at, prev + s.at, vel + s.at, g.n1, g.dimn1n2, s);
                    });
}

void sweep(float* next, float* prev, const float* vel, int n1, int n2, int n3, int threads,
           int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    const Geometry g = make_geometry(n1, n2, n3, n1_Tblock, n2_Tblock, n3_Tblock);
    if (empty(g.region)) return;
#pragma omp parallel num_threads(threads)
    for (int it = 0; it < nreps; it++) {
        float* out = it % 2 == 0 ? next : prev;
        const float* in = it % 2 == 0 ? prev : next;
        sweep_blocks(g, [&](const Box& b) { block_pattern(out, in, vel, g, b); });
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
