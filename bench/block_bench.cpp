// Micro-benchmarks of the block update alone, with the data in L1/L2, in L3
// and in memory, of one whole sweep with several threads, and of the bound
// that the vector units set.
#include "context.h"
#include "driver.h"
#include "omp_env.h"
#include "run_options.h"
#include "output_file.h"
#include "ports.h"
#include "text.h"
#include "kernel.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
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
        if (!reserve_fields(&p, &prev_base, &next_base, &vel_base, &nbytes)) {
            (void)std::fprintf(
                stderr, "vantor-block-bench: cannot allocate the fields (3 x %zu bytes)\n", nbytes);
            // From inside a benchmark: no destructor runs, so the output's
            // temporary goes here.
            remove_temporaries();
            std::exit(255);
        }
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
    const Geometry g =
        make_geometry(f.n1, f.n2, f.n3, f.n1, static_cast<int>(state.range(3)), f.n3);
    const Box whole = g.region;
    for (auto _ : state) {
        vantor_block(f.p.next, f.p.prev, f.p.vel, &g, block_box(g, whole.x0, whole.y0, whole.z0),
                     f.coeff);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(f.n1 - INTERIOR_MARGIN) *
                            (f.n2 - INTERIOR_MARGIN) * (f.n3 - INTERIOR_MARGIN));
}

void BM_Sweep(benchmark::State& state)
{
    static Fields f(256, 300, 300);
    const int threads = int(state.range(0));
    for (auto _ : state)
        vantor(f.p.next, f.p.prev, f.p.vel, f.coeff, 256, 300, 300, threads, 2, 256, 8, 32);
    state.SetItemsProcessed(state.iterations() * 2 * std::int64_t(240) * 284 * 284);
}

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
// Registered from main, once the environment has been checked: the thread
// counts ask the OpenMP runtime.
void register_benchmarks()
{
    // L2: 0.42 MiB in all, inside 512 KiB; L3: 12 MiB; memory: 276 MiB.
    benchmark::RegisterBenchmark("block/L2", BM_BlockUpdate)->Args({32, 24, 48, 1 << 20});
    benchmark::RegisterBenchmark("block/L3", BM_BlockUpdate)->Args({128, 128, 64, 1 << 20});
    benchmark::RegisterBenchmark("block/memory", BM_BlockUpdate)
        ->Args({256, 300, 300, 1 << 20})
        ->Iterations(5);
    // One full sweep of the default grid with blocks 256 x 8 x 32.
    benchmark::RegisterBenchmark("sweep/threads", BM_Sweep)
        ->Arg(1)
        ->Arg(2)
        ->Arg(default_threads())
        ->UseRealTime();
    benchmark::RegisterBenchmark("ports/kernel-mix", BM_PortBound<true>);
    benchmark::RegisterBenchmark("ports/without-shifts", BM_PortBound<false>);
}

// Google Benchmark takes --NAME=VALUE; some values it cannot use end in an
// exception (--benchmark_repetitions=-3: std::length_error) or a run without
// end (--benchmark_min_time=nan), others in its usage text with status 0.
// Every flag is checked here first, in the companions' message form.
// Returns the value of --benchmark_out, its temporary opened in *out.
void check_library_flags(int argc, char** argv, OutputFile* out)
{
    const char* const booleans[] = {
        "--benchmark_list_tests", "--benchmark_enable_random_interleaving",
        "--benchmark_report_aggregates_only", "--benchmark_display_aggregates_only",
        "--benchmark_counters_tabular"};
    std::set<std::string> given;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const bool has_value = eq != std::string::npos;
        const std::string value = has_value ? arg.substr(eq + 1) : "";
        const std::string what = name + " " + quoted(value);
        if (!given.insert(name).second) option_error(name + " given twice");
        auto one_of = [&](std::initializer_list<const char*> words, const char* text) {
            for (const char* w : words)
                if (value == w) return;
            option_error(what + " is not " + text);
        };
        bool boolean = false;
        for (const char* b : booleans) boolean = boolean || name == b;
        if (boolean) {
            if (has_value) one_of({"true", "false"}, "true or false");
            continue;
        }
        static const std::set<std::string> valued = {"--benchmark_filter",
                                                     "--benchmark_min_time",
                                                     "--benchmark_min_warmup_time",
                                                     "--benchmark_repetitions",
                                                     "--benchmark_format",
                                                     "--benchmark_out",
                                                     "--benchmark_out_format",
                                                     "--benchmark_color",
                                                     "--benchmark_context",
                                                     "--benchmark_time_unit",
                                                     "--v"};
        if (valued.count(name) == 0) option_error("unknown option " + quoted(arg));
        if (!has_value) option_error(name + " needs a value");
        if (name == "--benchmark_min_time" || name == "--benchmark_min_warmup_time") {
            (void)seconds(name, value, 1e7);
        } else if (name == "--benchmark_repetitions") {
            (void)whole_number(name, value, 1, 1000);
        } else if (name == "--v") {
            (void)whole_number(name, value, 0, 2147483647);
        } else if (name == "--benchmark_format" || name == "--benchmark_out_format") {
            one_of({"console", "json", "csv"}, "console, json or csv");
        } else if (name == "--benchmark_color") {
            one_of({"auto", "true", "false"}, "auto, true or false");
        } else if (name == "--benchmark_time_unit") {
            one_of({"ns", "us", "ms", "s"}, "ns, us, ms or s");
        } else if (name == "--benchmark_out") {
            if (value.empty()) option_error(name + " needs a file name");
            out->name = value;
        } else if (name == "--benchmark_context") {
            for (const std::string& pair : split(value, ','))
                if (pair.find('=') == std::string::npos || pair[0] == '=')
                    option_error(what + " is not KEY=VALUE pairs separated by commas");
        } else {
            // The library's own regular expressions are POSIX extended ones;
            // a leading '-' negates.
            regex_t re;
            const std::string pattern = value.rfind('-', 0) == 0 ? value.substr(1) : value;
            if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
                option_error(what + " is not a regular expression");
            regfree(&re);
        }
    }
    // Last, once nothing else can refuse the run.
    if (!out->name.empty() && !open_output(out).empty())
        option_error("--benchmark_out " + quoted(out->name) + ": " + std::strerror(errno));
}

// The library's reporter of --benchmark_out_format, writing to a stream of
// this program's own: the library's file stream hides a failed write. The
// library still opens a file of its own, /dev/null.
class OwnFileReporter : public benchmark::BenchmarkReporter {
public:
    OwnFileReporter(const std::string& format, std::ostream* out)
    {
// The library still offers CSV, deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (format == "console")
            inner_ =
                std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
        else if (format == "csv") inner_ = std::make_unique<benchmark::CSVReporter>();
        else inner_ = std::make_unique<benchmark::JSONReporter>();
#pragma GCC diagnostic pop
        inner_->SetOutputStream(out);
        inner_->SetErrorStream(out);
    }
    bool ReportContext(const Context& c) override
    {
        return inner_->ReportContext(c);
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        inner_->ReportRuns(runs);
    }
    void Finalize() override
    {
        inner_->Finalize();
    }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

// Runs the benchmarks; with --benchmark_out, the file under the rule of
// every written file. 0, or 1 after a message.
int run_benchmarks(const std::string& format, OutputFile* out)
{
    if (out->name.empty()) {
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    }
    // Written through the descriptor opened at the start: a FIFO reopened
    // would have shown its reader an end.
    std::ostringstream stream;
    OwnFileReporter reporter(format, &stream);
    benchmark::RunSpecifiedBenchmarks(nullptr, &reporter);
    std::string why = write_all(out, stream.str());
    if (why.empty()) why = commit_output(out);
    if (why.empty()) return 0;
    discard_output(out);
    (void)std::fprintf(stderr, "vantor-block-bench: %s\n", why.c_str());
    return 1;
}

int block_bench_main(int argc, char** argv)
{
    // Help whatever the environment: this program's lines, then the library's.
    if (wants_help(argc, argv)) {
        std::printf(
            "usage: vantor-block-bench [--benchmark_FLAG=VALUE ...]\n"
            "Google Benchmark runs of the block update (data in L2, L3, memory), one\n"
            "whole sweep (1, 2 and all cores' threads) and the vector units' bound.\n"
            "VANTOR_TARGET in the environment names the kernel's vector target.\n"
            "Flag values are checked as docs/options.md says. The library's flags:\n");
        (void)std::fflush(stdout);
        // The library prints its part and exits 0 itself: a failed write
        // to standard output is found on the way out.
        (void)std::atexit([] {
            if (finish_stdout("vantor-block-bench", 0) != 0) std::_Exit(1);
        });
        char* help_argv[] = {argv[0], const_cast<char*>("--help"), nullptr};
        int help_argc = 2;
        benchmark::Initialize(&help_argc, help_argv);  // prints them and exits 0
        return 0;
    }
    if (int status = check_omp_environment(stderr, "vantor-block-bench: ")) return status;
    if (int status = use_requested_target(stderr, "vantor-block-bench: ")) return status;
    OutputFile out;
    check_library_flags(argc, argv, &out);
    // The library opens its own file too: one that swallows its text.
    static char library_out[] = "--benchmark_out=/dev/null";
    std::string out_format = "json";
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) argv[i] = library_out;
        if (std::strncmp(argv[i], "--benchmark_out_format=", 23) == 0) out_format = argv[i] + 23;
    }
    register_benchmarks();
    benchmark::AddCustomContext("kernel", kernel_target());
    benchmark::AddCustomContext("chunk_budget", std::to_string(chunk_budget() >> 10) + " KiB");
    const RunContext context = collect_context();
    for (const auto& [key, value] : context_pairs(context)) benchmark::AddCustomContext(key, value);
    // Debian's library is a debug build, and its warning reads as if this
    // program were one.
    std::ostringstream basic;
    benchmark::BenchmarkReporter::PrintBasicContext(&basic,
                                                    benchmark::BenchmarkReporter::Context());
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
    const int status = run_benchmarks(out_format, &out);
    benchmark::Shutdown();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    return guarded_main("vantor-block-bench", stderr, block_bench_main, argc, argv);
}
