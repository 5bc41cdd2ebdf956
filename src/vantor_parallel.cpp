// The kernel: time-step driver, blocked sweep with one task per block, and
// the block stencil update.
#include "vantor.h"

#include <algorithm>
#include <cmath>

#if defined(__AVX512F__)
#include <immintrin.h>
// g++ 12 warns about the deliberately undefined pass-through operand inside
// its own _mm512_alignr_epi32.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace {

// Scalar update of one point, for the portable path and for the single
// leftover point of the relaxed configuration.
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

#if defined(__AVX512F__)

// a + b on the multiply-add units, as a * 1 + b: the product by one is exact,
// so this is the same correctly rounded sum as an add, bit for bit. It lets
// the 50 additions per vector use both kinds of floating-point port.
inline __m512 add_on_fma(__m512 a, __m512 b, __m512 one)
{
    return _mm512_fmadd_ps(a, one, b);
}

// value + ck * S for one order k; the neighbours are paired x, y, z in the
// exact configuration and chained left to right in the relaxed one.
inline __m512 add_order(__m512 value, float ck, __m512 xp, __m512 xm, __m512 yp, __m512 ym,
                        __m512 zp, __m512 zm, __m512 one)
{
#ifdef MODEL_CPU
    (void)one;
    const __m512 s = _mm512_add_ps(
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(xp, xm), yp), ym), zp), zm);
    return _mm512_fmadd_ps(_mm512_set1_ps(ck), s, value);
#else
    // Pairs and the running sum alternate between the add and the multiply-add
    // ports; the association is unchanged.
    const __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(xp, xm), _mm512_add_ps(yp, ym)),
                                   add_on_fma(zp, zm, one));
    return add_on_fma(value, _mm512_mul_ps(_mm512_set1_ps(ck), s), one);
#endif
}

// 2 p0 - older + value vel. 2 p0 is exact; as a multiply it stays off the
// busier add port.
inline __m512 leapfrog(__m512 p0, __m512 older, __m512 value, __m512 vel, __m512 two)
{
    const __m512 twice = _mm512_mul_ps(two, p0);
#ifdef MODEL_CPU
    return _mm512_fmadd_ps(value, vel, _mm512_sub_ps(twice, older));
#else
    return _mm512_add_ps(_mm512_sub_ps(twice, older), _mm512_mul_ps(value, vel));
#endif
}

// Hides values from the optimiser so that they are neither folded nor moved
// across this point. Tied to the running sum, it keeps each order's lane
// shifts and row pointers next to their use instead of sixteen of each live
// at once, which spills.
#define VANTOR_PIN(x) asm volatile("" : "+v"(x))
#define VANTOR_PIN_ORDER(p0, value, up, down) \
    asm volatile("" : "+v"(p0), "+v"(value), "+r"(up), "+r"(down))

// One column of 16 whole points marched along z: the 17 z-neighbours stay in
// registers and each step loads one new plane; x-neighbours are lane shifts
// of the centre vector and its two half-neighbours. The next column's lines
// are prefetched while this one runs, since no hardware prefetcher follows a
// stride of a whole plane.
inline void march_column(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                         std::ptrdiff_t dimn1n2, int nz, const float* c, std::ptrdiff_t ahead)
{
    constexpr int last = 2 * HALF_LENGTH;   // the plane 8 ahead
    __m512 w[last + 1];
    for (int k = 0; k < last; k++)
        w[k] = _mm512_loadu_ps(prev + (k - HALF_LENGTH) * dimn1n2);
    // Pinned, or the compiler turns 2 p0 back into p0 + p0 and a * 1 + b into an add.
    __m512 two = _mm512_set1_ps(2.0f), one = _mm512_set1_ps(1.0f);
    VANTOR_PIN(two);
    VANTOR_PIN(one);
    for (int iz = 0; iz < nz; iz++) {
        w[last] = _mm512_loadu_ps(prev + HALF_LENGTH * dimn1n2);
        // The next column into L2 (its rows share four L1 sets, so L1 cannot
        // keep them): every other row of its y-neighbours, measured faster
        // than all 17 or only the newest; the planes 8 below and 8 above
        // this step, which together cover its z-window from first to last;
        // and its next and vel lines.
        for (int k = -HALF_LENGTH; k <= HALF_LENGTH; k += 2)
            _mm_prefetch(reinterpret_cast<const char*>(prev + ahead + k * n1), _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(prev + ahead - HALF_LENGTH * dimn1n2),
                     _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(prev + ahead + HALF_LENGTH * dimn1n2),
                     _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(next + ahead), _MM_HINT_T1);
        _mm_prefetch(reinterpret_cast<const char*>(vel + ahead), _MM_HINT_T1);
        __m512 p0 = w[HALF_LENGTH];
        // Only lanes 8..15 of the left and 0..7 of the right vector are used;
        // the masks keep the loads inside the row's neighbourhood.
        const __m512 left = _mm512_maskz_loadu_ps(0xFF00, prev - 16);
        const __m512 right = _mm512_maskz_loadu_ps(0x00FF, prev + 16);
        const float* up = prev;
        const float* down = prev;
        __m512 value = _mm512_mul_ps(_mm512_set1_ps(c[0]), p0);
#define VANTOR_XP(k) \
    _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(right), _mm512_castps_si512(p0), k))
#define VANTOR_XM(k) \
    _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(p0), _mm512_castps_si512(left), 16 - (k)))
#define VANTOR_ORDER(k)                                                                          \
    {                                                                                            \
        up += n1;                                                                                \
        down -= n1;                                                                              \
        VANTOR_PIN_ORDER(p0, value, up, down);                                                   \
        const __m512 xp = VANTOR_XP(k);                                                          \
        const __m512 xm = VANTOR_XM(k);                                                          \
        value = add_order(value, c[k], xp, xm, _mm512_loadu_ps(up), _mm512_loadu_ps(down),       \
                          w[HALF_LENGTH + (k)], w[HALF_LENGTH - (k)], one);                      \
    }
        VANTOR_ORDER(1) VANTOR_ORDER(2) VANTOR_ORDER(3) VANTOR_ORDER(4)
        VANTOR_ORDER(5) VANTOR_ORDER(6) VANTOR_ORDER(7) VANTOR_ORDER(8)
#undef VANTOR_ORDER
#undef VANTOR_XP
#undef VANTOR_XM
        _mm512_storeu_ps(next, leapfrog(p0, _mm512_loadu_ps(next), value, _mm512_loadu_ps(vel),
                                        two));
        for (int k = 0; k < last; k++) w[k] = w[k + 1];
        prev += dimn1n2;
        next += dimn1n2;
        vel += dimn1n2;
    }
}

// A partial group of a line: lanes outside `mask` are neither loaded nor
// stored, so every neighbour comes from its own masked load.
inline void update_partial(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                           std::ptrdiff_t dimn1n2, const float* c, __mmask16 mask)
{
    auto at = [&](std::ptrdiff_t d) { return _mm512_maskz_loadu_ps(mask, prev + d); };
    const __m512 p0 = at(0);
    __m512 value = _mm512_mul_ps(_mm512_set1_ps(c[0]), p0);
    for (int k = 1; k <= HALF_LENGTH; k++)
        value = add_order(value, c[k], at(k), at(-k), at(k * n1), at(-k * n1), at(k * dimn1n2),
                          at(-k * dimn1n2), _mm512_set1_ps(1.0f));
    const __m512 res = leapfrog(p0, _mm512_maskz_loadu_ps(mask, next), value,
                                _mm512_maskz_loadu_ps(mask, vel), _mm512_set1_ps(2.0f));
    _mm512_mask_storeu_ps(next, mask, res);
}

#endif

}  // namespace

void vantor_block(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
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
#if defined(__AVX512F__)
    const int whole = ixEnd & ~15;
    const int nz = izEnd - bz;
    for (int iy = by; iy < iyEnd; iy++) {
        const std::ptrdiff_t line = bz * dimn1n2 + iy * row + bx;
        for (int ix = 0; ix < whole; ix += 16) {
            // The next column: 16 points on, or the start of the next row;
            // none after the block's last, so that no address leaves the field.
            const std::ptrdiff_t ahead = ix + 16 < whole ? 16 : iy + 1 < iyEnd ? row - ix : 0;
            march_column(ptr_next_base + line + ix, ptr_prev_base + line + ix,
                         ptr_vel_base + line + ix, row, dimn1n2, nz, c, ahead);
        }
    }
    if (whole == ixEnd) return;
    const int rest = ixEnd - whole;
#endif
    for (int iz = bz; iz < izEnd; iz++)
        for (int iy = by; iy < iyEnd; iy++) {
            const std::ptrdiff_t line = iz * dimn1n2 + iy * row + bx;
            float* next = ptr_next_base + line;
            const float* prev = ptr_prev_base + line;
            const float* vel = ptr_vel_base + line;
#if defined(__AVX512F__)
#ifdef MODEL_CPU
            if (rest == 1) {
                next[whole] = update_point(prev + whole, next[whole], vel[whole], row, dimn1n2, c);
                continue;
            }
#endif
            update_partial(next + whole, prev + whole, vel + whole, row, dimn1n2, c,
                           static_cast<__mmask16>((1u << rest) - 1u));
#else
            for (int ix = 0; ix < ixEnd; ix++)
                next[ix] = update_point(prev + ix, next[ix], vel[ix], row, dimn1n2, c);
#endif
        }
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
                 shared(n1, n1_Tblock, n2_Tblock, n3_Tblock, c)
                vantor_block(ptr_next_base, ptr_prev_base, ptr_vel_base, bx, by, bz, n1End, n2End,
                             n3End, n1, dimn1n2, n1_Tblock, n2_Tblock, n3_Tblock, c);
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
