// Micro-benchmarks of the block update alone, with the data in L1/L2, in L3
// and in memory, of one whole sweep with several threads, and of the bound
// that the vector units set.
#include "driver.h"
#include "vantor.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdlib>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace {

// The benchmark's own fields: same alignment, offsets and page hint.
struct Fields {
    int n1, n2, n3;
    Parameters p{};
    float *prev_base = nullptr, *next_base = nullptr, *vel_base = nullptr;
    float coeff[HALF_LENGTH + 1];
    Fields(int a, int b, int c) : n1(a), n2(b), n3(c)
    {
        p.n1 = a;
        p.n2 = b;
        p.n3 = c;
        std::size_t nbytes;
        if (!reserve_fields(&p, &prev_base, &next_base, &vel_base, &nbytes)) std::abort();
        initialize(p.prev, p.next, p.vel, &p, nbytes);
        build_coefficients(coeff);
    }
    ~Fields() { release_fields(prev_base, next_base, vel_base); }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;
};

// One block covering the whole interior of a grid of the given size.
void BM_BlockUpdate(benchmark::State& state)
{
    Fields f(int(state.range(0)), int(state.range(1)), int(state.range(2)));
    const int n1End = f.n1 - 8, n2End = f.n2 - 8, n3End = f.n3 - 8;
    const std::ptrdiff_t dimn1n2 = std::ptrdiff_t(f.n1) * f.n2;
    for (auto _ : state) {
        vantor_block(f.p.next, f.p.prev, f.p.vel, 8, 8, 8, n1End, n2End, n3End,
                     f.n1, dimn1n2, f.n1 - 16, int(state.range(3)), f.n3 - 16, f.coeff);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(f.n1 - 16) * (f.n2 - 16) *
                            (f.n3 - 16));
}
// L1/L2: 0.75 MiB in all; L3: 12 MiB; memory: 276 MiB.
BENCHMARK(BM_BlockUpdate)->Name("block/L2")->Args({64, 32, 32, 1 << 20});
BENCHMARK(BM_BlockUpdate)->Name("block/L3")->Args({128, 128, 64, 1 << 20});
BENCHMARK(BM_BlockUpdate)->Name("block/memory")->Args({256, 300, 300, 1 << 20})->Iterations(5);

// One full sweep of the default grid with blocks 256 x 8 x 32.
void BM_Sweep(benchmark::State& state)
{
    static Fields f(256, 300, 300);
    const int threads = int(state.range(0));
    for (auto _ : state)
        vantor(f.p.next, f.p.prev, f.p.vel, f.coeff, 256, 300, 300, threads, 2, 256, 8, 32);
    state.SetItemsProcessed(state.iterations() * 2 * std::int64_t(240) * 284 * 284);
}
BENCHMARK(BM_Sweep)->Name("sweep/threads")->Arg(1)->Arg(2)->Arg(omp_get_num_procs())->UseRealTime();

#if defined(__AVX512F__)
// What the vector units allow: the block update's floating-point work per 16
// points with no memory access at all, on twelve independent registers in the
// kernel's order: per order k two lane shifts, four adds and three operations
// on the multiply-add ports; then the c0 product and the leapfrog's two
// products, subtraction and add. Without the shifts it shows what forming the
// x-neighbours costs.
template <bool shifts>
void BM_PortBound(benchmark::State& state)
{
    __m512 r[12];
    for (int i = 0; i < 12; i++) r[i] = _mm512_set1_ps(1.0f + float(i));
    __m512 tiny = _mm512_set1_ps(1e-9f), one = _mm512_set1_ps(1.0f);
    asm volatile("" : "+v"(tiny), "+v"(one));
    for (auto _ : state) {
        int q = 0;
        auto add = [&] { r[q] = _mm512_add_ps(r[q], tiny); q = (q + 1) % 12; };
        auto fma = [&] { r[q] = _mm512_fmadd_ps(r[q], one, tiny); q = (q + 1) % 12; };
        auto shift = [&] {
            if (shifts)
                r[q] = _mm512_castsi512_ps(
                    _mm512_alignr_epi32(_mm512_castps_si512(r[q]), _mm512_castps_si512(tiny), 3));
            q = (q + 1) % 12;
        };
        fma();
        // Unrolled, so that every register index is a constant.
#pragma GCC unroll 8
        for (int k = 1; k <= HALF_LENGTH; k++) {
            shift(); shift();
            add(); add(); add(); add();
            fma(); fma(); fma();
        }
        fma(); fma(); add(); add();
        asm volatile("" : "+v"(r[0]), "+v"(r[1]), "+v"(r[2]), "+v"(r[3]), "+v"(r[4]), "+v"(r[5]),
                     "+v"(r[6]), "+v"(r[7]), "+v"(r[8]), "+v"(r[9]), "+v"(r[10]), "+v"(r[11]));
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_PortBound<true>)->Name("ports/kernel-mix");
BENCHMARK(BM_PortBound<false>)->Name("ports/without-shifts");
#endif

}  // namespace

BENCHMARK_MAIN();
