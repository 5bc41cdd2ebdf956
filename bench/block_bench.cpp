// Micro-benchmarks of the block update alone, with the data in L1/L2, in L3
// and in memory, of one whole sweep with several threads, and of the bound
// that the vector units set.
#include "context.h"
#include "driver.h"
#include "ports.h"
#include "vantor.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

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
// L2: 0.42 MiB in all, inside 512 KiB; L3: 12 MiB; memory: 276 MiB.
BENCHMARK(BM_BlockUpdate)->Name("block/L2")->Args({32, 24, 48, 1 << 20});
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

// What the vector units allow on the kernel's target: its floating-point
// work per vector with no memory access (bench/ports.cpp). Without the
// shifts it shows what forming the x-neighbours costs.
template <bool shifts>
void BM_PortBound(benchmark::State& state)
{
    const PortMix mix = port_mix_for(kernel_target());
    if (mix.with_shifts == nullptr) {
        state.SkipWithError("no port mix for this target");
        return;
    }
    double points = 0;
    for (auto _ : state) points += (shifts ? mix.with_shifts : mix.without_shifts)(1000);
    state.SetItemsProcessed(std::int64_t(points));
}
BENCHMARK(BM_PortBound<true>)->Name("ports/kernel-mix");
BENCHMARK(BM_PortBound<false>)->Name("ports/without-shifts");

}  // namespace

int main(int argc, char** argv)
{
    if (int status = use_requested_target(stderr, "vantor-block-bench: ")) return status;
    benchmark::AddCustomContext("kernel", kernel_target());
    benchmark::AddCustomContext("chunk_budget", std::to_string(chunk_budget() >> 10) + " KiB");
    const RunContext context = collect_context();
    for (const auto& [key, value] : context_pairs(context))
        benchmark::AddCustomContext(key, value);
    // Debian's library is a debug build, and its warning reads as if this
    // program were one.
    std::ostringstream basic;
    benchmark::BenchmarkReporter::PrintBasicContext(&basic, benchmark::BenchmarkReporter::Context());
    const bool debug_library = basic.str().find("Library was built as DEBUG") != std::string::npos;
    benchmark::AddCustomContext("benchmark_library_build", debug_library ? "debug" : "release");
    if (debug_library)
        (void)std::fprintf(stderr,
                           "vantor-block-bench: note: the ***WARNING*** below is about the Google "
                           "Benchmark library, which was built as DEBUG; the code measured here "
                           "is vantor's own %s build\n",
                           context.build_type.c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
