// The kernel: time-step driver, blocked sweep with one task per block, and
// the block stencil update, compiled once per vector target. The target is
// chosen once per run; every target gives the same bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "vantor_parallel.cpp"
#include <hwy/foreach_target.h>   // re-includes this file once per target
#include <hwy/highway.h>

#ifndef VANTOR_PARALLEL_SHARED
#define VANTOR_PARALLEL_SHARED

#include "vantor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// g++ 12 warns about the deliberately undefined pass-through operand inside
// its own _mm512_alignr_epi32.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

using BlockUpdate = void (*)(float*, const float*, const float*, int, int, int, int, int, int,
                             int, std::ptrdiff_t, int, int, int, const float*);

// One compiled target: its Highway bit and its block update.
struct KernelTarget {
    std::int64_t target;
    BlockUpdate block;
};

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

// The x86 targets march 16-point columns along z; the others go vector by
// vector in plane order. Evaluated anew for each target.
#define VANTOR_COLUMNS (HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX2)

#endif  // VANTOR_PARALLEL_SHARED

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
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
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

#if VANTOR_COLUMNS

// The next column into L2 while this one runs, since no hardware prefetcher
// follows a stride of a whole plane (its rows share four L1 sets, so L1
// cannot keep them): every other row of its y-neighbours, measured faster
// than all 17 or only the newest; the planes 8 below and 8 above this step,
// which together cover its z-window from first to last; and its next and vel
// lines.
// With walking_rows the rows go through one pinned pointer: otherwise AVX2
// keeps nine offsets on the stack and reloads them, and loads are what it
// runs short of (AVX-512 has the registers to spare).
template <bool walking_rows>
HWY_INLINE void prefetch_column(const float* next, const float* prev, const float* vel,
                                std::ptrdiff_t n1, std::ptrdiff_t dimn1n2)
{
    if (walking_rows) {
        const float* row = prev - HALF_LENGTH * n1;
        for (int k = -HALF_LENGTH; k <= HALF_LENGTH; k += 2) {
            _mm_prefetch(reinterpret_cast<const char*>(row), _MM_HINT_T1);
            row += 2 * n1;
            asm volatile("" : "+r"(row));
        }
    } else {
        for (int k = -HALF_LENGTH; k <= HALF_LENGTH; k += 2)
            _mm_prefetch(reinterpret_cast<const char*>(prev + k * n1), _MM_HINT_T1);
    }
    _mm_prefetch(reinterpret_cast<const char*>(prev - HALF_LENGTH * dimn1n2), _MM_HINT_T1);
    _mm_prefetch(reinterpret_cast<const char*>(prev + HALF_LENGTH * dimn1n2), _MM_HINT_T1);
    _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T1);
    _mm_prefetch(reinterpret_cast<const char*>(vel), _MM_HINT_T1);
}

// The whole groups of 16 points of a block's lines, column by column: each
// column is marched along z, and the next one prefetched meanwhile.
template <class March>
HWY_INLINE void update_columns(float* ptr_next_base, const float* ptr_prev_base,
                               const float* ptr_vel_base, int bx, int by, int bz, int iyEnd,
                               int izEnd, int whole, std::ptrdiff_t row, std::ptrdiff_t dimn1n2,
                               const float* c, March march)
{
    const int nz = izEnd - bz;
    for (int iy = by; iy < iyEnd; iy++) {
        const std::ptrdiff_t line = bz * dimn1n2 + iy * row + bx;
        for (int ix = 0; ix < whole; ix += 16) {
            // The next column: 16 points on, or the start of the next row;
            // none after the block's last, so that no address leaves the field.
            const std::ptrdiff_t ahead = ix + 16 < whole ? 16 : iy + 1 < iyEnd ? row - ix : 0;
            march(ptr_next_base + line + ix, ptr_prev_base + line + ix, ptr_vel_base + line + ix,
                  row, dimn1n2, nz, c, ahead);
        }
    }
}

#endif

#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL

// Hides values from the optimiser so that they are neither folded nor moved
// across this point. Tied to the running sum, it keeps each order's lane
// shifts and row pointers next to their use instead of sixteen of each live
// at once, which spills.
#define VANTOR_PIN(x) asm volatile("" : "+v"(x))
#define VANTOR_PIN_ORDER(p0, value, up, down) \
    asm volatile("" : "+v"(p0), "+v"(value), "+r"(up), "+r"(down))

// One column of 16 whole points marched along z: the 17 z-neighbours stay in
// registers (there are 32) and each step loads one new plane; x-neighbours
// are lane shifts of the centre vector and its two half-neighbours.
HWY_INLINE void march_column(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                             std::ptrdiff_t dimn1n2, int nz, const float* c, std::ptrdiff_t ahead)
{
    const D d;
    constexpr int last = 2 * HALF_LENGTH;   // the plane 8 ahead
    V w[last + 1];
    for (int k = 0; k < last; k++) w[k] = hn::LoadU(d, prev + (k - HALF_LENGTH) * dimn1n2);
    // Pinned, or the compiler turns 2 p0 back into p0 + p0 and a * 1 + b into an add.
    V two = hn::Set(d, 2.0f), one = hn::Set(d, 1.0f);
    VANTOR_PIN(two.raw);
    VANTOR_PIN(one.raw);
    for (int iz = 0; iz < nz; iz++) {
        w[last] = hn::LoadU(d, prev + HALF_LENGTH * dimn1n2);
        prefetch_column<false>(next + ahead, prev + ahead, vel + ahead, n1, dimn1n2);
        V p0 = w[HALF_LENGTH];
        // Only lanes 8..15 of the left and 0..7 of the right vector are used;
        // the masks keep the loads inside the row's neighbourhood.
        const __m512 left = _mm512_maskz_loadu_ps(0xFF00, prev - 16);
        const __m512 right = _mm512_maskz_loadu_ps(0x00FF, prev + 16);
        const float* up = prev;
        const float* down = prev;
        V value = hn::Mul(hn::Set(d, c[0]), p0);
#define VANTOR_XP(k)                                                                  \
    V{_mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(right),             \
                                              _mm512_castps_si512(p0.raw), k))}
#define VANTOR_XM(k)                                                                  \
    V{_mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(p0.raw),            \
                                              _mm512_castps_si512(left), 16 - (k)))}
#define VANTOR_ORDER(k)                                                                  \
    {                                                                                    \
        up += n1;                                                                        \
        down -= n1;                                                                      \
        VANTOR_PIN_ORDER(p0.raw, value.raw, up, down);                                   \
        const V xp = VANTOR_XP(k);                                                       \
        const V xm = VANTOR_XM(k);                                                       \
        value = add_order(value, hn::Set(d, c[k]), xp, xm, hn::LoadU(d, up),             \
                          hn::LoadU(d, down), w[HALF_LENGTH + (k)], w[HALF_LENGTH - (k)], \
                          one);                                                          \
    }
        VANTOR_ORDER(1) VANTOR_ORDER(2) VANTOR_ORDER(3) VANTOR_ORDER(4)
        VANTOR_ORDER(5) VANTOR_ORDER(6) VANTOR_ORDER(7) VANTOR_ORDER(8)
#undef VANTOR_ORDER
#undef VANTOR_XP
#undef VANTOR_XM
        hn::StoreU(leapfrog(p0, hn::LoadU(d, next), value, hn::LoadU(d, vel), two), d, next);
        for (int k = 0; k < last; k++) w[k] = w[k + 1];
        prev += dimn1n2;
        next += dimn1n2;
        vel += dimn1n2;
    }
}
#undef VANTOR_PIN
#undef VANTOR_PIN_ORDER

#elif HWY_TARGET == HWY_AVX2

// x-neighbours of one 8-lane vector c from its aligned neighbours l and r (8
// points before and after) and the half-shifted mr = [c.hi, r.lo] and
// ml = [l.hi, c.lo]: in-lane byte shifts (vpalignr) instead of 16 unaligned
// loads, half of which would cross a cache line.
template <int k>
HWY_INLINE V x_plus(V c, V mr, V r)
{
    const D d;
    if constexpr (k < 4) return hn::CombineShiftRightBytes<4 * k>(d, mr, c);
    else if constexpr (k == 4) return mr;
    else if constexpr (k < 8) return hn::CombineShiftRightBytes<4 * (k - 4)>(d, r, mr);
    else return r;
}
template <int k>
HWY_INLINE V x_minus(V l, V ml, V c)
{
    const D d;
    if constexpr (k < 4) return hn::CombineShiftRightBytes<16 - 4 * k>(d, c, ml);
    else if constexpr (k == 4) return ml;
    else if constexpr (k < 8) return hn::CombineShiftRightBytes<32 - 4 * k>(d, ml, l);
    else return l;
}

// Planes of a column's z-window, and the floats of one plane of it.
constexpr std::ptrdiff_t WINDOW = 2 * HALF_LENGTH + 1;
constexpr std::ptrdiff_t COLUMN = 16;

// Both vectors of a 16-point column step at once, their orders interleaved
// so that the two running sums overlap and share each coefficient; b's left
// neighbours are a's centre and the half between. window points at the
// column's first plane of the z-window.
HWY_INLINE void update_pair(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                            const float* window, const float* c, V one, V two)
{
    const D d;
    const V a0 = hn::Load(d, window + HALF_LENGTH * COLUMN);
    const V b0 = hn::Load(d, window + HALF_LENGTH * COLUMN + 8);
    // Aligned on the benchmark's fields but for the three half-shifted ones;
    // nothing requires it.
    const V l = hn::LoadU(d, prev - 8), r = hn::LoadU(d, prev + 16);
    const V ml = hn::LoadU(d, prev - 4), mab = hn::LoadU(d, prev + 4), mr = hn::LoadU(d, prev + 12);
    const float *up = prev, *down = prev;
    V va = hn::Mul(hn::Set(d, c[0]), a0);
    V vb = hn::Mul(hn::Set(d, c[0]), b0);
    // The pin keeps each order's loads next to their use and the row pointers
    // walking, instead of sixteen offsets spilled and reloaded.
#define VANTOR_PAIR_ORDER(k)                                                                     \
    {                                                                                            \
        up += n1;                                                                                \
        down -= n1;                                                                              \
        asm volatile("" : "+x"(va.raw), "+x"(vb.raw), "+r"(up), "+r"(down));                     \
        const V ck = hn::Set(d, c[k]);                                                           \
        const float* zp = window + (HALF_LENGTH + (k)) * COLUMN;                                 \
        const float* zm = window + (HALF_LENGTH - (k)) * COLUMN;                                 \
        va = add_order(va, ck, x_plus<k>(a0, mab, b0), x_minus<k>(l, ml, a0), hn::LoadU(d, up),  \
                       hn::LoadU(d, down), hn::Load(d, zp), hn::Load(d, zm), one);               \
        vb = add_order(vb, ck, x_plus<k>(b0, mr, r), x_minus<k>(a0, mab, b0),                    \
                       hn::LoadU(d, up + 8), hn::LoadU(d, down + 8), hn::Load(d, zp + 8),        \
                       hn::Load(d, zm + 8), one);                                                \
    }
    VANTOR_PAIR_ORDER(1) VANTOR_PAIR_ORDER(2) VANTOR_PAIR_ORDER(3) VANTOR_PAIR_ORDER(4)
    VANTOR_PAIR_ORDER(5) VANTOR_PAIR_ORDER(6) VANTOR_PAIR_ORDER(7) VANTOR_PAIR_ORDER(8)
#undef VANTOR_PAIR_ORDER
    hn::StoreU(leapfrog(a0, hn::LoadU(d, next), va, hn::LoadU(d, vel), two), d, next);
    hn::StoreU(leapfrog(b0, hn::LoadU(d, next + 8), vb, hn::LoadU(d, vel + 8), two), d, next + 8);
}

// One column of 16 points marched along z. 16 registers cannot hold its
// 17-plane z-window, and in the field those planes share one L1 set whenever
// a plane is a multiple of 4 KiB (the default grid's is), so they would come
// from L2 at every use. The window lives instead in a ring on the stack,
// twice over so that it is contiguous from any start: each step copies in
// the plane 8 ahead, once.
HWY_INLINE void march_column(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                           std::ptrdiff_t dimn1n2, int nz, const float* c, std::ptrdiff_t ahead)
{
    const D d;
    const V one = hn::Set(d, 1.0f), two = hn::Set(d, 2.0f);
    alignas(64) float ring[2 * WINDOW * COLUMN];
    auto put = [&](std::ptrdiff_t plane, const float* from) {
        float* slot = ring + (plane % WINDOW) * COLUMN;
        const V lo = hn::LoadU(d, from), hi = hn::LoadU(d, from + 8);
        hn::Store(lo, d, slot);
        hn::Store(hi, d, slot + 8);
        hn::Store(lo, d, slot + WINDOW * COLUMN);
        hn::Store(hi, d, slot + WINDOW * COLUMN + 8);
    };
    for (std::ptrdiff_t k = 0; k < WINDOW - 1; k++) put(k, prev + (k - HALF_LENGTH) * dimn1n2);
    std::ptrdiff_t start = 0;
    for (int iz = 0; iz < nz; iz++) {
        put(start + WINDOW - 1, prev + HALF_LENGTH * dimn1n2);
        prefetch_column<true>(next + ahead, prev + ahead, vel + ahead, n1, dimn1n2);
        update_pair(next, prev, vel, n1, ring + start * COLUMN, c, one, two);
        start = start + 1 == WINDOW ? 0 : start + 1;
        prev += dimn1n2;
        next += dimn1n2;
        vel += dimn1n2;
    }
}

#endif

#if VANTOR_COLUMNS

HWY_INLINE void update_groups(float* ptr_next_base, const float* ptr_prev_base,
                              const float* ptr_vel_base, int bx, int by, int bz, int iyEnd,
                              int izEnd, int whole, std::ptrdiff_t row, std::ptrdiff_t dimn1n2,
                              const float* c)
{
    update_columns(ptr_next_base, ptr_prev_base, ptr_vel_base, bx, by, bz, iyEnd, izEnd, whole,
                   row, dimn1n2, c, march_column);
}

// Points of the whole groups that update_groups takes.
HWY_INLINE int group_points()
{
    return 16;
}

#else  // every other target: one group of lanes at a time, in plane order

HWY_INLINE int group_points()
{
    return static_cast<int>(hn::Lanes(D()));
}

// The whole groups of a block's lines; every neighbour is its own load.
HWY_INLINE void update_groups(float* ptr_next_base, const float* ptr_prev_base,
                              const float* ptr_vel_base, int bx, int by, int bz, int iyEnd,
                              int izEnd, int whole, std::ptrdiff_t row, std::ptrdiff_t dimn1n2,
                              const float* c)
{
    const D d;
    const int N = static_cast<int>(hn::Lanes(d));
    const V two = hn::Set(d, 2.0f), one = hn::Set(d, 1.0f);
    for (int iz = bz; iz < izEnd; iz++)
        for (int iy = by; iy < iyEnd; iy++) {
            const std::ptrdiff_t line = iz * dimn1n2 + iy * row + bx;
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
                hn::StoreU(leapfrog(p0, hn::LoadU(d, next + ix), value, hn::LoadU(d, vel + ix),
                                    two),
                           d, next + ix);
            }
        }
}

#endif

void block_update(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                  int bx, int by, int bz, int n1End, int n2End, int n3End, int n1,
                  std::ptrdiff_t dimn1n2, int n1_Tblock, int n2_Tblock, int n3_Tblock,
                  const float* c)
{
    // Clipped in this form, no intermediate exceeds the interior end, so any
    // block size up to INT_MAX is safe.
    const int izEnd = bz + std::min(n3_Tblock, n3End - bz);
    const int iyEnd = by + std::min(n2_Tblock, n2End - by);
    const int ixEnd = std::min(n1_Tblock, n1End - bx);
    if (izEnd <= bz || iyEnd <= by || ixEnd <= 0) return;
    const std::ptrdiff_t row = n1;
    // Under the driver's checks every line is whole groups; the rest goes
    // point by point.
    const int whole = ixEnd - ixEnd % group_points();
    if (whole > 0)
        update_groups(ptr_next_base, ptr_prev_base, ptr_vel_base, bx, by, bz, iyEnd, izEnd,
                      whole, row, dimn1n2, c);
    if (whole == ixEnd) return;
    for (int iz = bz; iz < izEnd; iz++)
        for (int iy = by; iy < iyEnd; iy++) {
            const std::ptrdiff_t line = iz * dimn1n2 + iy * row + bx;
            update_points(ptr_next_base + line, ptr_prev_base + line, ptr_vel_base + line, row,
                          dimn1n2, c, whole, ixEnd);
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

namespace {

constexpr int MAX_TARGETS = 64;

// The compiled targets that this CPU runs, best first.
int supported_targets(KernelTarget* out) noexcept
{
    const std::int64_t cpu = hwy::SupportedTargets();
    int n = 0;
    for (auto* entry : vantor_kernel::HWY_DISPATCH_TABLE(describe)) {
        if (entry == nullptr) continue;
        const KernelTarget t = entry();
        if ((t.target & cpu) == 0) continue;
        bool seen = false;
        for (int i = 0; i < n; i++) seen = seen || out[i].target == t.target;
        if (!seen && n < MAX_TARGETS) out[n++] = t;
    }
    // Lower bits are better targets.
    std::sort(out, out + n,
              [](const KernelTarget& a, const KernelTarget& b) { return a.target < b.target; });
    return n;
}

KernelTarget best_target() noexcept
{
    KernelTarget all[MAX_TARGETS];
    supported_targets(all);
    return all[0];   // the baseline target is always compiled and supported
}

// Set before main runs and changed only by kernel_use, between runs.
KernelTarget chosen = best_target();

bool same_name(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}  // namespace

const char* kernel_target()
{
    return hwy::TargetName(chosen.target);
}

int kernel_targets(const char** names, int max)
{
    KernelTarget all[MAX_TARGETS];
    const int n = supported_targets(all);
    for (int i = 0; i < n && i < max; i++) names[i] = hwy::TargetName(all[i].target);
    return n;
}

bool kernel_use(const char* name)
{
    KernelTarget all[MAX_TARGETS];
    const int n = supported_targets(all);
    for (int i = 0; i < n; i++)
        if (same_name(name, hwy::TargetName(all[i].target))) {
            chosen = all[i];
            return true;
        }
    return false;
}

void vantor_block(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                  int bx, int by, int bz, int n1End, int n2End, int n3End, int n1,
                  std::ptrdiff_t dimn1n2, int n1_Tblock, int n2_Tblock, int n3_Tblock,
                  const float* c)
{
    chosen.block(ptr_next_base, ptr_prev_base, ptr_vel_base, bx, by, bz, n1End, n2End, n3End, n1,
                 dimn1n2, n1_Tblock, n2_Tblock, n3_Tblock, c);
}

void vantor_it(float* ptr_next_base, float* ptr_prev_base, float* ptr_vel_base, float* coeff,
               int n1, int n2, int n3, int n1_Tblock, int n2_Tblock, int n3_Tblock)
{
    const std::ptrdiff_t dimn1n2 = static_cast<std::ptrdiff_t>(n1) * n2;
    const int n1End = n1 - HALF_LENGTH;
    const int n2End = n2 - HALF_LENGTH;
    const int n3End = n3 - HALF_LENGTH;
    float c[HALF_LENGTH + 1];   // c[k] is ck
    for (int k = 0; k <= HALF_LENGTH; k++) c[k] = coeff[k];
    if (n3End <= HALF_LENGTH || n2End <= HALF_LENGTH || n1End <= HALF_LENGTH) return;
    const BlockUpdate block = chosen.block;

    // Blocks are counted per axis and addressed by index: a loop stepping by
    // the block size overflows the runtime's trip count for sizes near INT_MAX.
    const long long nbz = (n3 - 17) / n3_Tblock + 1;
    const long long nby = (n2 - 17) / n2_Tblock + 1;
    const long long nbx = (n1 - 17) / n1_Tblock + 1;
#pragma omp for collapse(3) schedule(runtime)
    for (long long kz = 0; kz < nbz; kz++)
        for (long long ky = 0; ky < nby; ky++)
            for (long long kx = 0; kx < nbx; kx++) {
                const int bz = static_cast<int>(HALF_LENGTH + kz * n3_Tblock);
                const int by = static_cast<int>(HALF_LENGTH + ky * n2_Tblock);
                const int bx = static_cast<int>(HALF_LENGTH + kx * n1_Tblock);
#pragma omp task firstprivate(bz, by, bx, n3End, n2End, n1End, dimn1n2, ptr_next_base, \
                              ptr_prev_base, ptr_vel_base) \
                 shared(n1, n1_Tblock, n2_Tblock, n3_Tblock, c, block)
                block(ptr_next_base, ptr_prev_base, ptr_vel_base, bx, by, bz, n1End, n2End, n3End,
                      n1, dimn1n2, n1_Tblock, n2_Tblock, n3_Tblock, c);
            }
}

void vantor(float* ptr_next, float* ptr_prev, float* ptr_vel, float* coeff, int n1, int n2,
            int n3, int num_threads, int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock)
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
