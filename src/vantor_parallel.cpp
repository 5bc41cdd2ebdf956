// The kernel: time-step driver, blocked sweep with one task per block, and
// the block stencil update.
#include "vantor.h"

#include <algorithm>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace {

#if defined(__AVX512F__)

// One group of up to 16 points of a line; lanes outside `mask` are neither
// loaded nor stored. Operation order is the reference order: neighbours are
// paired x, y, then z, and the weighted terms are accumulated c0 first.
inline void update_group(float* next, const float* prev, const float* vel, std::ptrdiff_t n1,
                         std::ptrdiff_t dimn1n2, const __m512* c, __mmask16 mask)
{
    const __m512 p0 = _mm512_maskz_loadu_ps(mask, prev);
    __m512 value = _mm512_mul_ps(c[0], p0);
    for (int k = 1; k <= HALF_LENGTH; k++) {
        const std::ptrdiff_t v = k * n1, f = k * dimn1n2;
        const __m512 sx = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, prev + k),
                                        _mm512_maskz_loadu_ps(mask, prev - k));
        const __m512 sy = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, prev + v),
                                        _mm512_maskz_loadu_ps(mask, prev - v));
        const __m512 sz = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, prev + f),
                                        _mm512_maskz_loadu_ps(mask, prev - f));
        value = _mm512_add_ps(value, _mm512_mul_ps(c[k], _mm512_add_ps(_mm512_add_ps(sx, sy), sz)));
    }
    const __m512 old = _mm512_maskz_loadu_ps(mask, next);
    const __m512 lap = _mm512_mul_ps(value, _mm512_maskz_loadu_ps(mask, vel));
    const __m512 res = _mm512_add_ps(_mm512_sub_ps(_mm512_add_ps(p0, p0), old), lap);
    _mm512_mask_storeu_ps(next, mask, res);
}

inline void update_line(float* next, const float* prev, const float* vel, int ixEnd,
                        std::ptrdiff_t n1, std::ptrdiff_t dimn1n2, const __m512* c)
{
    int ix = 0;
    for (; ix + 16 <= ixEnd; ix += 16)
        update_group(next + ix, prev + ix, vel + ix, n1, dimn1n2, c, 0xFFFF);
    if (ix < ixEnd) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (ixEnd - ix)) - 1u);
        update_group(next + ix, prev + ix, vel + ix, n1, dimn1n2, c, tail);
    }
}

#else

// Portable path: the same operations per point; the compiler may vectorise
// it at any width, which cannot change a point's result.
inline void update_line(float* __restrict next, const float* __restrict prev,
                        const float* __restrict vel, int ixEnd, std::ptrdiff_t n1,
                        std::ptrdiff_t dimn1n2, const float* c)
{
#pragma omp simd
    for (int ix = 0; ix < ixEnd; ix++) {
        const float* p = prev + ix;
        float value = c[0] * p[0];
        for (int k = 1; k <= HALF_LENGTH; k++) {
            const std::ptrdiff_t v = k * n1, f = k * dimn1n2;
            value = value + c[k] * (((p[k] + p[-k]) + (p[v] + p[-v])) + (p[f] + p[-f]));
        }
        next[ix] = ((2.0f * p[0]) - next[ix]) + value * vel[ix];
    }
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
#if defined(__AVX512F__)
    __m512 cv[HALF_LENGTH + 1];
    for (int k = 0; k <= HALF_LENGTH; k++) cv[k] = _mm512_set1_ps(c[k]);
#else
    const float* cv = c;
#endif
    for (int iz = bz; iz < izEnd; iz++)
        for (int iy = by; iy < iyEnd; iy++) {
            const std::ptrdiff_t line = iz * dimn1n2 + static_cast<std::ptrdiff_t>(iy) * n1 + bx;
            update_line(ptr_next_base + line, ptr_prev_base + line, ptr_vel_base + line, ixEnd,
                        n1, dimn1n2, cv);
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
