// The block update of the x86 targets: 16-point columns marched along z,
// a block visited in z-chunks whose rows go y-first. AVX-512 keeps each
// column's z-window in registers, AVX2 in a ring on the stack.
#if defined(VANTOR_KERNEL_COLUMNS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef VANTOR_KERNEL_COLUMNS_INL_H_
#undef VANTOR_KERNEL_COLUMNS_INL_H_
#else
#define VANTOR_KERNEL_COLUMNS_INL_H_
#endif

#include <hwy/highway.h>

#include "kernel_shared-inl.h"
#include "kernel_walk-inl.h"
#include "geometry.h"
#include "vantor.h"

#include <algorithm>
#include <cstddef>

HWY_BEFORE_NAMESPACE();
namespace vantor_kernel {
namespace HWY_NAMESPACE {
#if VANTOR_COLUMNS

// The next column into L2 while this one runs, since no hardware prefetcher
// follows a stride of a whole plane (its rows share four L1 sets, so L1
// cannot keep them). A column of a chunk's first row (fresh) needs all of
// its y-neighbours: every other row, measured faster than all 17 or only the
// newest. Any later column shares 16 of its 17 rows with the one above it,
// marched a row ago and still in L2, so only row +8 is new. Both get the
// planes 8 below and 8 above this step, which together cover the z-window
// from first to last, and the next and vel lines.
// With walking_rows the rows go through one pinned pointer: otherwise AVX2
// keeps nine offsets on the stack and reloads them, and loads are what it
// runs short of (AVX-512 has the registers to spare).
template <bool fresh, bool walking_rows>
HWY_INLINE void prefetch_column(const float* next, const float* prev, const float* vel,
                                std::ptrdiff_t n1, std::ptrdiff_t dimn1n2)
{
    if (!fresh) {
        _mm_prefetch(reinterpret_cast<const char*>(prev + HALF_LENGTH * n1), _MM_HINT_T1);
    } else if (walking_rows) {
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

#if VANTOR_AVX512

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
template <bool fresh>
HWY_INLINE void march_column(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                             std::ptrdiff_t dimn1n2, int nz, const float* c, std::ptrdiff_t ahead)
{
    const D d;
    constexpr int last = 2 * HALF_LENGTH;  // the plane 8 ahead
    V w[last + 1];
    for (int k = 0; k < last; k++) w[k] = hn::LoadU(d, prev + (k - HALF_LENGTH) * dimn1n2);
    // Pinned, or the compiler turns 2 p0 back into p0 + p0 and a * 1 + b into an add.
    V two = hn::Set(d, 2.0f), one = hn::Set(d, 1.0f);
    VANTOR_PIN(two.raw);
    VANTOR_PIN(one.raw);
    for (int iz = 0; iz < nz; iz++) {
        w[last] = hn::LoadU(d, prev + HALF_LENGTH * dimn1n2);
        prefetch_column<fresh, false>(next + ahead, prev + ahead, vel + ahead, n1, dimn1n2);
        V p0 = w[HALF_LENGTH];
        // Only lanes 8..15 of the left and 0..7 of the right vector are used;
        // the masks keep the loads inside the row's neighbourhood.
        const __m512 left = _mm512_maskz_loadu_ps(0xFF00, prev - 16);
        const __m512 right = _mm512_maskz_loadu_ps(0x00FF, prev + 16);
        const float* up = prev;
        const float* down = prev;
        V value = hn::Mul(hn::Set(d, c[0]), p0);
// The eight orders unrolled, laid out by hand.
// clang-format off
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
        // clang-format on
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
    const V ml = hn::LoadU(d, prev - 4), mr = hn::LoadU(d, prev + 12);
    V mab = hn::LoadU(d, prev + 4);
    const float *up = prev, *down = prev;
    V va = hn::Mul(hn::Set(d, c[0]), a0);
    V vb = hn::Mul(hn::Set(d, c[0]), b0);
    // The pin keeps each order's loads next to their use and the row pointers
    // walking, instead of sixteen offsets spilled and reloaded. Pinning mab
    // too keeps order k's shift of a from being reused as order 8 - k's of b:
    // held that long, it spills, and a spill is a load.
// The eight orders unrolled, laid out by hand.
// clang-format off
#define VANTOR_PAIR_ORDER(k)                                                                     \
    {                                                                                            \
        up += n1;                                                                                \
        down -= n1;                                                                              \
        asm volatile("" : "+x"(va.raw), "+x"(vb.raw), "+x"(mab.raw), "+r"(up), "+r"(down));      \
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
    // clang-format on
    hn::StoreU(leapfrog(b0, hn::LoadU(d, next + 8), vb, hn::LoadU(d, vel + 8), two), d, next + 8);
}

// S columns of 16 points side by side, marched along z together, x first at
// each plane. 16 registers cannot hold a column's 17-plane z-window, and in
// the field those planes share one L1 set whenever a plane is a multiple of
// 4 KiB (the default grid's is), so they would come from L2 at every use.
// Each column's window lives instead in a ring on the stack, twice over so
// that it is contiguous from any start: each step copies in the plane 8
// ahead, once. S > 1 where rows are a multiple of 1 KiB (segment_limit).
template <int S, bool fresh>
HWY_INLINE void march_segment(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                              std::ptrdiff_t dimn1n2, int nz, const float* c, std::ptrdiff_t ahead,
                              int next_columns)
{
    const D d;
    const V one = hn::Set(d, 1.0f), two = hn::Set(d, 2.0f);
    alignas(64) float ring[S][2 * WINDOW * COLUMN];
    auto put = [&](int col, std::ptrdiff_t plane, const float* from) {
        float* slot = ring[col] + (plane % WINDOW) * COLUMN;
        const V lo = hn::LoadU(d, from), hi = hn::LoadU(d, from + 8);
        hn::Store(lo, d, slot);
        hn::Store(hi, d, slot + 8);
        hn::Store(lo, d, slot + WINDOW * COLUMN);
        hn::Store(hi, d, slot + WINDOW * COLUMN + 8);
    };
    for (int col = 0; col < S; col++)
        for (std::ptrdiff_t k = 0; k < WINDOW - 1; k++)
            put(col, k, prev + col * COLUMN + (k - HALF_LENGTH) * dimn1n2);
    std::ptrdiff_t start = 0;
    for (int iz = 0; iz < nz; iz++) {
        for (int col = 0; col < S; col++) {
            const std::ptrdiff_t x = col * COLUMN;
            put(col, start + WINDOW - 1, prev + x + HALF_LENGTH * dimn1n2);
            // One column's prefetch as it was before segments: a loop here
            // costs the one-column march spills.
            if (S == 1)
                prefetch_column<fresh, true>(next + ahead, prev + ahead, vel + ahead, n1, dimn1n2);
            else if (col == 0)
                for (int to = 0; to < next_columns; to++) {
                    const std::ptrdiff_t at = ahead + to * COLUMN;
                    prefetch_column<fresh, true>(next + at, prev + at, vel + at, n1, dimn1n2);
                }
            update_pair(next + x, prev + x, vel + x, n1, ring[col] + start * COLUMN, c, one, two);
        }
        start = start + 1 == WINDOW ? 0 : start + 1;
        prev += dimn1n2;
        next += dimn1n2;
        vel += dimn1n2;
    }
}

// Each width out of line, so that each march has the registers to itself:
// inlined together, the one-column march spilled two vectors a step (one-row
// blocks 4 % slower).
template <int S, bool fresh>
HWY_NOINLINE void march_wide(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                             std::ptrdiff_t dimn1n2, int nz, const float* c, std::ptrdiff_t ahead,
                             int next_columns)
{
    march_segment<S, fresh>(next, prev, vel, n1, dimn1n2, nz, c, ahead, next_columns);
}
#endif

// The whole groups of 16 points of a block's lines in the walk's segments,
// each marched along z over one chunk of planes with the next segment
// prefetched meanwhile.
HWY_INLINE void update_groups(float* ptr_next_base, const float* ptr_prev_base,
                              const float* ptr_vel_base, const Geometry& g, const Box& b, int whole,
                              const float* c)
{
    // A block one row tall shares no rows between its columns: chunks would
    // only refill the z-window.
    const int chunk = b.y1 - b.y0 > 1 ? chunk_planes(whole) : b.z1 - b.z0;
    const std::ptrdiff_t row = g.n1, plane = g.dimn1n2;
    walk_columns(g, b, whole, chunk, segment_limit(g, b),
                 [&](const ColumnStep& s) VANTOR_COLUMN_BODY {
                     float* next = ptr_next_base + s.at;
                     const float* prev = ptr_prev_base + s.at;
                     const float* vel = ptr_vel_base + s.at;
#if HWY_TARGET == HWY_AVX2
#define VANTOR_SEGMENT(S)                                                                         \
    case S:                                                                                       \
        if (s.fresh)                                                                              \
            march_wide<S, true>(next, prev, vel, row, plane, s.nz, c, s.ahead, s.next_columns);   \
        else march_wide<S, false>(next, prev, vel, row, plane, s.nz, c, s.ahead, s.next_columns); \
        break;
                     switch (s.columns) {
                         VANTOR_SEGMENT(2)
                         VANTOR_SEGMENT(3)
                         VANTOR_SEGMENT(4)
                         VANTOR_SEGMENT(5)
                     default: VANTOR_SEGMENT(1)
                     }
#undef VANTOR_SEGMENT
#else
                     if (s.fresh)
                         march_column<true>(next, prev, vel, row, plane, s.nz, c, s.ahead);
                     else march_column<false>(next, prev, vel, row, plane, s.nz, c, s.ahead);
#endif
                 });
}

// Points of the whole groups that update_groups takes.
HWY_INLINE int group_points()
{
    return COLUMN_POINTS;
}

#endif  // VANTOR_COLUMNS
}  // namespace HWY_NAMESPACE
}  // namespace vantor_kernel
HWY_AFTER_NAMESPACE();

#endif  // VANTOR_KERNEL_COLUMNS_INL_H_
