// vantor-bench: the kernel against the machine's memory roofline and a plain
// OpenMP loop, measured side by side in one process.
#include "baseline.h"
#include "binding.h"
#include "checks.h"
#include "context.h"
#include "driver.h"
#include "in_cache.h"
#include "noise.h"
#include "omp_env.h"
#include "run_options.h"
#include "pattern.h"
#include "peers.h"
#include "plot.h"
#include "progress.h"
#include "results.h"
#include "stream.h"
#include "text.h"
#include "clock.h"
#include "kernel.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const help =
    "usage: vantor-bench [options]\n"
    "\n"
    "Measures vantor's kernel on one grid against a plain OpenMP loop and the memory\n"
    "roofline (a stream triad): a sweep picks the best blocks, then each round times\n"
    "the stream, the in-cache ceiling, every variant and the subnormal runs once.\n"
    "\n"
    "options:\n"
    "  --grid N1xN2xN3     grid, also N1,N2,N3 (default 256x300x300; N1 a multiple of 16)\n"
    "  --threads N         threads for every variant (default: the machine's cores)\n"
    "  --steps N           timed steps per measurement (default 100)\n"
    "  --repeats N         rounds, each timing the stream, the ceilings and every variant\n"
    "                      once (default 3)\n"
    "  --sweep-steps N     steps per candidate of the block sweep (default 10)\n"
    "  --json FILE         context and figures as JSON (docs/json.md) to FILE; - for\n"
    "                      standard output, the text then on standard error\n"
    "  --plot FILE.png     each variant's median and spread beside the ceilings, drawn\n"
    "                      by gnuplot\n"
    "  --no-peers          leave out the other tools' loops (Polly, Halide) this build has\n"
    "  --help              this text\n"
    "\n"
    "environment: VANTOR_TARGET names the kernel's vector target (default: the best one);\n"
    "the OpenMP runtime's variables are checked before it starts (docs/options.md)\n"
    "\n"
    "exit status:\n"
    "  0                   done\n"
    "  1                   a rejected command line, an output file that cannot be\n"
    "                      written, or variants whose final fields differ\n"
    "  2                   gnuplot failed\n"
    "  255                 the fields do not fit in memory\n";

// Bit for bit; in the relaxed configuration the plain loop and the kernel
// reorder their sums differently, so there within the tolerance that
// vantor-verify allows it.
bool same_field(const float* expected, const float* actual, const Parameters* p)
{
#ifdef MODEL_CPU
    const float tolerance =
        MODEL_CPU_TOLERANCE * field_figures(expected, p->n1, p->n2, p->n3).max_abs;
#else
    const float tolerance = 0.0f;
#endif
    return compare_fields(expected, actual, p->n1, p->n2, p->n3, tolerance).differing == 0;
}

// Sets or clears flush-to-zero and denormals-are-zero on every thread of the
// team that the kernel will use, the runtime keeping its threads.
void flush_subnormals(int threads, bool on)
{
#pragma omp parallel num_threads(threads)
    set_flush_to_zero(on);
}

struct Options {
    long n1 = 256, n2 = 300, n3 = 300, threads = 0, steps = 100, repeats = 3, sweep_steps = 10;
    std::string json, plot;
    bool peers = true;
};

struct Variant {
    std::string name;
    bool baseline;
    int b1, b2, b3;
    bool round_robin;           // schedule static,1 instead of the environment's
    std::vector<double> rates;  // MPoints/s of each round
    std::vector<double>
        pattern;  // the pattern ceiling of its blocks, each round; none for the loop

    // A peer: another tool's loop instead of the plain one, and its fields
    // against the kernel's.
    const Peer* peer = nullptr;
    Comparison exactness{};
};

// The variants by role, in the order of the table.
enum VariantRole { PLAIN_LOOP, DEFAULT_BLOCKS, BEST_BLOCKS };

// Everything the measurements share: the fields, the team, the progress
// count and what has been measured so far.
struct Bench {
    Options o;
    int nthreads = 0, nreps = 0;
    Parameters p{};
    float *prev_base = nullptr, *next_base = nullptr, *vel_base = nullptr;
    std::size_t nbytes = 0, nsize = 0;
    float coeff[HALF_LENGTH + 1];
    std::uint64_t points = 0;
    omp_sched_t env_kind{};
    int env_chunk = 0;
    Progress progress;
    long measured = 0;
    int candidates = 0;

    std::vector<Variant> variants;            // the plain loop, default and best blocks
    std::vector<double> rooflines, in_cache;  // MPoints/s of each round
    std::vector<double> limits;               // the lower of the two, each round
    std::vector<StreamRate> grid_streams;     // the triad over the grid, each round
    StreamRate beyond;                        // the triad beyond the caches, once
    std::vector<double> flushed, unflushed;   // the default blocks, subnormals flushed or kept
    std::vector<PhaseNoise> noise;
    std::vector<float> check_prev, check_next;
    bool identical = true;
    std::size_t subnormal = 0;
    // The other tools' loops, as variants after the kernel's.
    std::vector<Peer> peers;

    Bench() = default;
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;
    ~Bench() { release_fields(prev_base, next_base, vel_base); }
};

Options parse_bench_options(int argc, char** argv)
{
    Options o;
    o.threads = default_threads();
    for (const auto& [name, values] : parse_options(argc, argv,
                                                    {{"--grid", true, false},
                                                     {"--threads", true, false},
                                                     {"--steps", true, false},
                                                     {"--repeats", true, false},
                                                     {"--sweep-steps", true, false},
                                                     {"--json", true, false},
                                                     {"--plot", true, false},
                                                     {"--no-peers", false, false}})) {
        const std::string& v = values.front();
        if (name == "--grid") {
            const Parameters g = parse_grid(name, v);
            o.n1 = static_cast<long>(g.n1);
            o.n2 = static_cast<long>(g.n2);
            o.n3 = static_cast<long>(g.n3);
        } else if (name == "--threads") {
            o.threads = thread_count(name, v);
        } else if (name == "--steps") {
            o.steps = whole_number(name, v, 1, 1000000);
        } else if (name == "--repeats") {
            o.repeats = whole_number(name, v, 1, 1000);
        } else if (name == "--json") {
            if (v.empty()) option_error("--json needs a file name (or - for standard output)");
            o.json = v;
        } else if (name == "--no-peers") {
            o.peers = false;
        } else if (name == "--plot") {
            if (v.empty()) option_error("--plot needs a file name");
            o.plot = v;
        } else {
            o.sweep_steps = whole_number(name, v, 1, 1000000);
        }
    }
    return o;
}

// The fields, the stream's three arrays and two copies of the fields must
// fit. Returns 0, or the exit status after the message.
int allocate(Bench* b)
{
    b->p.n1 = b->o.n1;
    b->p.n2 = b->o.n2;
    b->p.n3 = b->o.n3;
    (void)field_bytes(&b->p, &b->nbytes);
    if (exceeds_memory("vantor-bench", "the run needs", 8, b->nbytes)) return 255;
    if (allocate_fields(&b->p, &b->prev_base, &b->next_base, &b->vel_base, &b->nbytes) != 0)
        return 255;
    b->nsize = b->nbytes / sizeof(float);
    build_coefficients(b->coeff);
    b->points = interior_points(&b->p);
    // Same state, warm-up and clock as the benchmark; the rate by its formula.
    omp_get_schedule(&b->env_kind, &b->env_chunk);
    return 0;
}

// One block after another round the team: neighbouring blocks run at the
// same time and may share their halo in the L3.
void use_schedule(const Bench& b, const Variant& v)
{
    if (v.round_robin) omp_set_schedule(omp_sched_static, 1);
    else omp_set_schedule(b.env_kind, b.env_chunk);
}

double run_variant(Bench* b, const Variant& v, int reps)
{
    Parameters& p = b->p;
    const int i1 = int(p.n1), i2 = int(p.n2), i3 = int(p.n3);
    use_schedule(*b, v);
    initialize(p.prev, p.next, p.vel, &p, b->nbytes);
    float elapsed;
    if (v.baseline) {
        const LoopRun loop = v.peer != nullptr ? v.peer->run : baseline_run;
        loop(p.next, p.prev, p.vel, b->coeff, i1, i2, i3, b->nthreads, WARMUP_STEPS);
        const double t0 = walltime();
        loop(p.next, p.prev, p.vel, b->coeff, i1, i2, i3, b->nthreads, reps);
        elapsed = static_cast<float>(walltime() - t0);
    } else {
        vantor(p.next, p.prev, p.vel, b->coeff, i1, i2, i3, b->nthreads, WARMUP_STEPS, v.b1, v.b2,
               v.b3);
        elapsed = time_steps(p.next, p.prev, p.vel, b->coeff, i1, i2, i3, b->nthreads, reps, v.b1,
                             v.b2, v.b3);
    }
    return static_cast<double>(throughput_mpoints(elapsed, reps, b->points));
}

// The variant's traversal without arithmetic, counted as the benchmark's
// rate; the fields' values are lost.
double run_pattern(Bench* b, const Variant& v, int reps)
{
    Parameters& p = b->p;
    const int i1 = int(p.n1), i2 = int(p.n2), i3 = int(p.n3);
    use_schedule(*b, v);
    pattern_run(p.next, p.prev, p.vel, i1, i2, i3, b->nthreads, WARMUP_STEPS, v.b1, v.b2, v.b3);
    const double t0 = walltime();
    pattern_run(p.next, p.prev, p.vel, i1, i2, i3, b->nthreads, reps, v.b1, v.b2, v.b3);
    const float elapsed = static_cast<float>(walltime() - t0);
    return static_cast<double>(throughput_mpoints(elapsed, reps, b->points));
}

double measured(Bench* b, double rate)
{
    progress_update(&b->progress, ++b->measured);
    return rate;
}

void print_header(const Bench& b, const RunContext& context)
{
    // The schedule as the runtime took it, not as the environment spelt it.
    const std::string schedule =
        std::getenv("OMP_SCHEDULE") != nullptr ? schedule_text(current_schedule()) : "unset";
    std::printf("grid %ld x %ld x %ld, %d threads, %d steps, %s, OMP_SCHEDULE %s\n", b.o.n1, b.o.n2,
                b.o.n3, b.nthreads, b.nreps,
                counted(static_cast<int>(b.o.repeats), "round", "rounds").c_str(),
                schedule.c_str());
    std::printf("kernel: %s\n", kernel_target());
    print_machine(stdout, context);
    for (const Peer& peer : b.peers)
        if (peer.compile_seconds > 0)
            std::printf("%s: compiled at start in %.2f s, not timed\n", peer.name.c_str(),
                        peer.compile_seconds);
}

// The sweep: whole rows a few rows tall (those of 8 to 24 rows and about
// 48 planes gain most from the kernel's z-chunks), under both schedules.
const int sweep_b2[] = {1, 2, 4, 8, 16, 24};
constexpr int SWEEP_B3 = 6;  // 16, 32, 48, 64, 124 planes and the whole interior

Variant sweep_block_sizes(Bench* b)
{
    const int i1 = int(b->p.n1), i3 = int(b->p.n3);
    const int sweep_b3[SWEEP_B3] = {16, 32, 48, 64, DEFAULT_N3_TBLOCK, i3 - INTERIOR_MARGIN};
    Variant best{"vantor, best blocks", false, i1, DEFAULT_N2_TBLOCK,
                 DEFAULT_N3_TBLOCK,     false, {}, {}};
    double best_rate = 0;
    const CpuSample start = sample_cpu();
    for (bool rr : {false, true})
        for (int b2 : sweep_b2)
            for (int b3 : sweep_b3) {
                const Variant v{"", false, i1, b2, b3, rr, {}, {}};
                const double r = measured(b, run_variant(b, v, even_steps(int(b->o.sweep_steps))));
                b->candidates++;
                if (r > best_rate) {
                    best_rate = r;
                    best = Variant{best.name, false, i1, b2, b3, rr, {}, {}};
                }
            }
    b->noise.push_back(phase_noise("the sweep", start, sample_cpu(), sysconf(_SC_CLK_TCK)));
    progress_clear(&b->progress);
    std::printf(
        "sweep: %d candidates (block shapes, schedules) at %ld steps, best %d x %d x %d, "
        "%s\n",
        b->candidates, b->o.sweep_steps, best.b1, best.b2, best.b3,
        best.round_robin ? "static,1" : "the environment's schedule");
    return best;
}

// Where the fields of the last run differ from the first variant's.
Comparison peer_exactness(const Bench& b)
{
    const Parameters& p = b.p;
    Comparison c = compare_fields(b.check_prev.data(), p.prev, p.n1, p.n2, p.n3, 0.0f);
    const Comparison n = compare_fields(b.check_next.data(), p.next, p.n1, p.n2, p.n3, 0.0f);
    c.differing += n.differing;
    c.largest = std::max(c.largest, n.largest);
    return c;
}

// Once, in the first round: a triad the caches cannot serve, beside the
// fields the run holds.
void measure_beyond_caches(Bench* b)
{
    const std::uint64_t grid = 3 * std::uint64_t{b->nbytes};
    const std::size_t n = beyond_caches_floats(grid, grid, memory_bytes());
    if (n != 0) b->beyond = stream_rate(n, b->nthreads, BEYOND_CACHES_PASSES);
    b->beyond.floats = n;
    (void)measured(b, b->beyond.median);
}

// Each round measures the stream and the ceilings too, so that every ratio
// compares figures taken under the same load. Returns 0, or the exit status
// after the message.
int measure_rounds(Bench* b)
{
    // As many updates of the in-cache grid per thread as the variants make
    // points per thread; on a small grid enough for some milliseconds.
    const long updates = std::max<long>(
        1000, long(double(b->points) * b->nreps / b->nthreads / double(IN_CACHE_POINTS)));
    for (long r = 0; r < b->o.repeats; r++) {
        const CpuSample start = sample_cpu();
        const StreamRate grid = stream_rate(b->nsize, b->nthreads);
        (void)measured(b, grid.median);
        if (grid.passes.empty()) {
            (void)std::fprintf(stderr, "vantor-bench: cannot allocate the stream's three arrays\n");
            return 255;
        }
        b->grid_streams.push_back(grid);
        b->rooflines.push_back(grid.median / BYTES_PER_POINT / 1e6);
        if (r == 0) measure_beyond_caches(b);
        const double core = measured(b, in_cache_rate(b->nthreads, updates));
        if (core <= 0) {
            (void)std::fprintf(stderr, "vantor-bench: cannot allocate the in-cache grids\n");
            return 255;
        }
        b->in_cache.push_back(core);
        b->limits.push_back(std::min(b->rooflines.back(), core));
        for (Variant& v : b->variants) {
            v.rates.push_back(measured(b, run_variant(b, v, b->nreps)));
            if (r == 0) {
                // Every variant must have computed the same field.
                if (b->check_prev.empty()) {
                    b->check_prev.assign(b->p.prev, b->p.prev + b->nsize);
                    b->check_next.assign(b->p.next, b->p.next + b->nsize);
                } else if (v.peer != nullptr) {
                    // Against the kernel's fields, which the loop's equal
                    // when the run succeeds.
                    v.exactness = peer_exactness(*b);
                } else {
                    b->identical = b->identical &&
                                   same_field(b->check_prev.data(), b->p.prev, &b->p) &&
                                   same_field(b->check_next.data(), b->p.next, &b->p);
                }
            }
            if (!v.baseline) v.pattern.push_back(measured(b, run_pattern(b, v, b->nreps)));
        }
        b->noise.push_back(phase_noise("round " + std::to_string(r + 1), start, sample_cpu(),
                                       sysconf(_SC_CLK_TCK)));
    }
    return 0;
}

// Subnormals that the wave's tail leaves behind, and what keeping them costs.
void measure_subnormals(Bench* b)
{
    for (std::size_t i = 0; i < b->nsize; i++)
        b->subnormal += std::fpclassify(b->check_prev[i]) == FP_SUBNORMAL;
    const Variant& dflt = b->variants[DEFAULT_BLOCKS];
    const CpuSample start = sample_cpu();
    for (long r = 0; r < b->o.repeats; r++) {
        flush_subnormals(b->nthreads, true);
        b->flushed.push_back(measured(b, run_variant(b, dflt, b->nreps)));
        flush_subnormals(b->nthreads, false);
        b->unflushed.push_back(measured(b, run_variant(b, dflt, b->nreps)));
    }
    b->noise.push_back(
        phase_noise("the subnormal runs", start, sample_cpu(), sysconf(_SC_CLK_TCK)));
}

// The ratios are taken within each round, then the median over rounds.
double ratio(const std::vector<double>& num, const std::vector<double>& den)
{
    std::vector<double> q;
    for (std::size_t r = 0; r < num.size() && r < den.size(); r++) q.push_back(num[r] / den[r]);
    return median_of(q);
}

const char* schedule_name(const Variant& v, bool json)
{
    if (v.peer != nullptr) return v.peer->schedule.c_str();
    return v.baseline ? "static" : v.round_robin ? "static,1" : json ? "environment" : "env";
}

// A peer's fields against the kernel's, in the table's notes.
std::string exactness_text(const Variant& v, std::size_t nsize)
{
    if (v.exactness.differing == 0) return "its fields bit-identical to vantor's";
    char text[160];
    (void)std::snprintf(text, sizeof text,
                        "%llu of the %zu points of its two fields differ from vantor's, by at "
                        "most %g",
                        static_cast<unsigned long long>(v.exactness.differing), 2 * nsize,
                        static_cast<double>(v.exactness.largest));
    return text;
}

// Why no triad ran beyond the caches, or its figures.
void print_beyond_caches(const Bench& b)
{
    if (!b.beyond.passes.empty()) {
        std::printf(
            "stream beyond the caches, over %.0f MB: %.1f GB/s, roofline %.0f MPoints/s (median "
            "of %zu passes, round 1)\n",
            stream_megabytes(b.beyond.floats), b.beyond.median / 1e9,
            b.beyond.median / BYTES_PER_POINT / 1e6, b.beyond.passes.size());
    } else if (b.beyond.floats != 0) {
        std::printf(
            "stream beyond the caches, over %.0f MB: not measured, its arrays cannot be "
            "allocated\n",
            stream_megabytes(b.beyond.floats));
    } else {
        std::printf("stream beyond the caches: not measured, as %s\n",
                    no_room_beyond_caches().c_str());
    }
}

// The triad over the grid as the roofline takes it: the rounds' medians,
// their spread that of the rounds (of the passes for a single round).
StreamRate grid_stream(const Bench& b)
{
    if (b.grid_streams.size() == 1) return b.grid_streams[0];
    std::vector<double> medians;
    for (const StreamRate& s : b.grid_streams) medians.push_back(s.median);
    return stream_summary(b.nsize, medians);
}

// The triad over the grid against the one beyond the caches, where they
// differ by more than their spread.
void print_stream_note(const Bench& b)
{
    const StreamRate grid = grid_stream(b);
    if (!streams_differ(grid, b.beyond)) return;
    const double ratio = grid.median / b.beyond.median;
    std::printf(
        "note: the triad over the grid ran %.2fx the one beyond the caches, beyond their "
        "spread%s; the roofline column is the grid's\n",
        ratio, ratio > 1 ? ": the caches serve part of the grid" : "");
}

void print_report(const Bench& b)
{
    const double roofline = median_of(b.rooflines);
    std::printf(
        "stream n = (2p - n) + v*p over the grid's %.1f MB: %.1f GB/s, roofline %.0f MPoints/s "
        "at %d bytes per point (medians of %d passes, then of the rounds; roofline %.0f to "
        "%.0f)\n",
        stream_megabytes(b.nsize), roofline * BYTES_PER_POINT / 1e3, roofline, BYTES_PER_POINT,
        STREAM_PASSES, *std::min_element(b.rooflines.begin(), b.rooflines.end()),
        *std::max_element(b.rooflines.begin(), b.rooflines.end()));
    print_beyond_caches(b);
    const Variant& best = b.variants[BEST_BLOCKS];
    std::printf(
        "ceilings: in-cache %.0f MPoints/s (every thread on its own %d x %d x %d grid), "
        "pattern %.0f MPoints/s (the best blocks' traversal without arithmetic, %d bytes "
        "per point; medians of the rounds)\n",
        median_of(b.in_cache), IN_CACHE_N1, IN_CACHE_N2, IN_CACHE_N3, median_of(best.pattern),
        BYTES_PER_POINT);
    long in_cache_lower = 0;
    for (std::size_t r = 0; r < b.limits.size(); r++)
        in_cache_lower += b.in_cache[r] < b.rooflines[r];
    std::printf(
        "limit: %.0f MPoints/s, the lower of the roofline and the in-cache ceiling in "
        "each round: the in-cache ceiling in %ld of %zu (median of the rounds)\n",
        median_of(b.limits), in_cache_lower, b.limits.size());
    std::printf("%s\n", noise_line(b.noise).c_str());
    print_stream_note(b);
    for (const std::string& w : noise_warnings(b.noise, relative_spread(b.rooflines)))
        std::printf("warning: %s\n", w.c_str());
    const std::vector<double>& loop = b.variants[PLAIN_LOOP].rates;
    std::printf("\n%-24s %-16s %-9s %10s %10s %9s %9s %9s %9s %9s\n", "variant", "blocks",
                "schedule", "MPoints/s", "median", "roofline", "baseline", "pattern", "in-cache",
                "limit");
    for (const Variant& v : b.variants) {
        const double top = *std::max_element(v.rates.begin(), v.rates.end());
        char blocks[48] = "-", pattern[16] = "-";
        if (!v.baseline) {
            (void)std::snprintf(blocks, sizeof blocks, "%d x %d x %d", v.b1, v.b2, v.b3);
            (void)std::snprintf(pattern, sizeof pattern, "%.2f", ratio(v.rates, v.pattern));
        }
        std::printf("%-24s %-16s %-9s %10.1f %10.1f %9.2f %9.2f %9s %9.2f %9.2f\n", v.name.c_str(),
                    blocks, schedule_name(v, false), top, median_of(v.rates),
                    ratio(v.rates, b.rooflines), ratio(v.rates, loop), pattern,
                    ratio(v.rates, b.in_cache), ratio(v.rates, b.limits));
    }
    std::printf(
        "(roofline, baseline and limit: medians over the rounds of the ratios within a round)\n");
    std::printf(
        "(pattern: of the variant's own blocks and schedule; in-cache: of every thread "
        "on an L2-resident grid)\n");
    for (const Variant& v : b.variants)
        if (v.peer != nullptr)
            std::printf("(%s: %s; %s)\n", v.name.c_str(), v.peer->how.c_str(),
                        exactness_text(v, b.nsize).c_str());
    std::printf(
        "\nsubnormals: %.2f %% of the final field; flushing them would run the default "
        "blocks %.2fx as fast (%.1f MPoints/s)\n",
        100.0 * double(b.subnormal) / double(b.nsize), ratio(b.flushed, b.unflushed),
        *std::max_element(b.flushed.begin(), b.flushed.end()));
#ifdef MODEL_CPU
    std::printf(
        "fields identical across variants: %s (within %g of the largest value: relaxed "
        "arithmetic)\n",
        b.identical ? "yes" : "NO", static_cast<double>(MODEL_CPU_TOLERANCE));
#else
    std::printf("fields identical across variants: %s\n", b.identical ? "yes" : "NO");
#endif
}

nlohmann::ordered_json bench_document(const Bench& b, RunContext* context)
{
    finish_context(context);
    nlohmann::ordered_json doc = result_document("vantor-bench", *context);
    doc["parameters"] = parameters_json(b.p, b.nthreads, b.nreps);
    doc["parameters"].update({{"repeats", b.o.repeats},
                              {"sweep_steps", b.o.sweep_steps},
                              {"sweep_candidates", b.candidates}});
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    const std::vector<double>& loop = b.variants[PLAIN_LOOP].rates;
    for (const Variant& v : b.variants) {
        nlohmann::ordered_json row = {{"name", v.name}};
        if (!v.baseline) row["blocks"] = {v.b1, v.b2, v.b3};
        row["schedule"] = schedule_name(v, true);
        row.update(rate_figures(v.rates));
        if (!v.baseline) row["pattern"] = figure_json("MPoints/s", v.pattern);
        if (v.peer != nullptr)
            row["peer"] = {{"how", v.peer->how},
                           {"compile_seconds", v.peer->compile_seconds},
                           {"fields",
                            {{"bit_identical", v.exactness.differing == 0},
                             {"differing_points", v.exactness.differing},
                             {"largest_difference", double(v.exactness.largest)}}}};
        row["fraction_of"] = {
            {"roofline", ratio(v.rates, b.rooflines)},
            {"baseline", ratio(v.rates, loop)},
            {"pattern", v.baseline ? nlohmann::ordered_json(nullptr)
                                   : nlohmann::ordered_json(ratio(v.rates, v.pattern))},
            {"in_cache", ratio(v.rates, b.in_cache)},
            {"limit", ratio(v.rates, b.limits)}};
        rows.push_back(row);
    }
    const Variant& dflt = b.variants[DEFAULT_BLOCKS];
    nlohmann::ordered_json flushed_row = {{"name", "vantor, default blocks, subnormals flushed"},
                                          {"blocks", {dflt.b1, dflt.b2, dflt.b3}},
                                          {"schedule", "environment"}};
    flushed_row.update(rate_figures(b.flushed));
    rows.push_back(flushed_row);
    std::vector<double> gbytes;
    for (double r : b.rooflines) gbytes.push_back(r * BYTES_PER_POINT / 1e3);
    nlohmann::ordered_json memory = memory_json(b.p);
    memory["stream_bandwidth"] = figure_json("GB/s", gbytes);
    memory["roofline"] = figure_json("MPoints/s", b.rooflines);
    memory["bytes_per_point"] = BYTES_PER_POINT;
    memory["stream_passes"] = STREAM_PASSES;
    memory["beyond_caches"] = beyond_caches_json(grid_stream(b), b.beyond);
    doc["results"] = {
        {"variants", rows},
        {"memory", memory},
        {"subnormal_fraction", double(b.subnormal) / double(b.nsize)},
        {"fields_identical", b.identical},
        {"ceilings",
         {{"in_cache", figure_json("MPoints/s", b.in_cache)},
          {"in_cache_grid", {IN_CACHE_N1, IN_CACHE_N2, IN_CACHE_N3}},
          {"limit", figure_json("MPoints/s", b.limits)}}},
        {"noise", noise_json(b.noise, relative_spread(b.rooflines))},
    };
    return doc;
}

// Each variant's median as a bar with its lowest and highest round, beside
// the ceilings measured in the same rounds. 0 when drawn.
int draw_bench(const Bench& b, const RunContext& context, const PlotFile& plot)
{
    std::FILE* gp = start_gnuplot("vantor-bench");
    if (gp == nullptr) return 2;
    auto bar = [&](double x, const std::string& label, const std::vector<double>& v) {
        if (v.empty()) return;
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        // Data columns take double quotes; the labels are this program's own.
        (void)std::fprintf(gp, "%.1f %.3f %.3f %.3f \"%s\"\n", x, median_of(v), *lo, *hi,
                           label.c_str());
    };
    const Variant &loop = b.variants[PLAIN_LOOP], &dflt = b.variants[DEFAULT_BLOCKS],
                  &best = b.variants[BEST_BLOCKS];
    const std::string best_blocks = "best blocks " + std::to_string(best.b1) + "x" +
                                    std::to_string(best.b2) + "x" + std::to_string(best.b3) +
                                    (best.round_robin ? ", static,1" : "");
    (void)std::fprintf(gp, "set terminal pngcairo size 1200,640 font 'sans,11' noenhanced\n");
    (void)std::fprintf(gp, "set output %s\n", gnuplot_string(plot_path(plot)).c_str());
    (void)std::fprintf(gp, "$variants << EOD\n");
    bar(0, "plain OpenMP loop", loop.rates);
    bar(1, "default blocks", dflt.rates);
    bar(2, best_blocks, best.rates);
    bar(3, "default, subnormals flushed", b.flushed);
    double x = 4;
    for (const Variant& v : b.variants)
        if (v.peer != nullptr) bar(x++, v.name, v.rates);
    (void)std::fprintf(gp, "EOD\n$ceilings << EOD\n");
    bar(x + 0.5, "stream roofline", b.rooflines);
    bar(x + 1.5, "pattern, default blocks", dflt.pattern);
    bar(x + 2.5, "pattern, best blocks", best.pattern);
    bar(x + 3.5, "in-cache, every core", b.in_cache);
    (void)std::fprintf(gp, "EOD\n");
    const std::string head = "vantor-bench: kernel " + std::string(kernel_target()) + " on " +
                             (context.cpu_model.empty() ? "an unknown CPU" : context.cpu_model);
    const std::string run = std::to_string(b.nthreads) + " threads, grid " +
                            std::to_string(b.p.n1) + "x" + std::to_string(b.p.n2) + "x" +
                            std::to_string(b.p.n3) + ", " + std::to_string(b.nreps) + " steps, " +
                            counted(static_cast<int>(b.o.repeats), "round", "rounds");
    // The machine's own text stays in single quotes; the line break joins them.
    (void)std::fprintf(gp, "set title %s . \"\\n\" . %s\n", gnuplot_string(head).c_str(),
                       gnuplot_string(run).c_str());
    (void)std::fprintf(gp,
                       "set ylabel 'MPoints/s: the median of the rounds, whiskers lowest to "
                       "highest'\n"
                       "set yrange [0:*]\nset xrange [-0.7:%.1f]\nset grid ytics\n"
                       "set style fill solid 0.85 border -1\nset boxwidth 0.75 absolute\n"
                       "set xtics rotate by -20 nomirror\n"
                       "set bmargin 8\nset key horizontal above\nset offsets 0, 0, graph 0.08, 0\n"
                       "plot $variants using 1:2:xtic(5) with boxes lc rgb '#3b75af' "
                       "title 'vantor-bench variants', "
                       "$ceilings using 1:2:xtic(5) with boxes lc rgb '#b8b8b8' "
                       "title 'ceilings measured in the same rounds', "
                       "$variants using 1:2:3:4 with yerrorbars lc rgb 'black' ps 0 notitle, "
                       "$ceilings using 1:2:3:4 with yerrorbars lc rgb 'black' ps 0 notitle, "
                       "$variants using 1:4:(sprintf('%%.0f', $2)) with labels offset 0,0.8 "
                       "notitle, "
                       "$ceilings using 1:4:(sprintf('%%.0f', $2)) with labels offset 0,0.8 "
                       "notitle\n",
                       x + 4.2);
    return finish_gnuplot(gp, plot_path(plot), "vantor-bench", plot.file.name);
}

// The size of the largest cache, -1 if unknown.
long long last_level_cache(const RunContext& context)
{
    long long size = -1;
    for (const CacheLevel& c : context.caches) size = std::max(size, c.size_bytes);
    return size;
}

// The picture's temporary and the document's file, before anything is
// measured, so that a name that cannot be written is refused at once.
// Returns 0, or 1 after the message.
int open_outputs(const Options& o, PlotFile* plot, JsonTarget* json)
{
    if (!o.plot.empty()) {
        const std::string why = open_plot(o.plot, plot);
        if (!why.empty()) {
            (void)std::fprintf(stderr, "vantor-bench: %s\n", why.c_str());
            return 1;
        }
    }
    // Before the document's file is opened, which would truncate the picture.
    if (names_plot(o.json, *plot)) {
        (void)std::fprintf(stderr, "vantor-bench: --json %s and --plot %s name the same file\n",
                           quoted(o.json).c_str(), quoted(o.plot).c_str());
        return 1;
    }
    return open_json(o.json, "vantor-bench", json);
}

// The picture and the document; the status of the run.
int write_outputs(const Bench& b, RunContext* context, PlotFile* plot, JsonTarget* json)
{
    int status = b.identical ? 0 : 1;
    if (!b.o.plot.empty()) {
        const int drawn = draw_bench(b, *context, *plot);
        if (drawn == 0) {
            if (finish_plot(plot, "vantor-bench") != 0) status = 1;
        } else if (status == 0) {
            status = drawn;
        }
    }
    const int written = write_json(json, bench_document(b, context), "vantor-bench");
    return status != 0 ? status : written;
}

}  // namespace

static int bench_main(int argc, char** argv)
{
    // Help whatever the environment; then the environment, before anything
    // asks the OpenMP runtime.
    if (wants_help(argc, argv)) {
        (void)std::fputs(help, stdout);
        return 0;
    }
    if (int status = check_omp_environment(stderr, "vantor-bench: ")) return status;
    if (int status = use_requested_target(stderr, "vantor-bench: ")) return status;
    Bench b;
    b.o = parse_bench_options(argc, argv);
    PlotFile plot;
    JsonTarget json;
    if (open_outputs(b.o, &plot, &json) != 0) return 1;
    b.nthreads = static_cast<int>(b.o.threads);
    b.nreps = even_steps(static_cast<int>(b.o.steps));
    warn_binding("vantor-bench: ", b.nthreads);
    if (int status = allocate(&b)) return status;
    RunContext context = collect_context();  // before the first measurement
    if (b.o.peers)
        b.peers = prepare_peers(b.coeff, int(b.p.n1), int(b.p.n2), int(b.p.n3), b.nthreads,
                                last_level_cache(context));

    const int i1 = int(b.p.n1);
    b.variants = {
        {"plain OpenMP loop", true, 0, 0, 0, false, {}, {}},
        {"vantor, default blocks", false, i1, DEFAULT_N2_TBLOCK, DEFAULT_N3_TBLOCK, false, {}, {}},
        {"vantor, best blocks", false, i1, DEFAULT_N2_TBLOCK, DEFAULT_N3_TBLOCK, false, {}, {}}};
    for (const Peer& peer : b.peers) {
        b.variants.push_back({peer.name, true, 0, 0, 0, false, {}, {}});
        b.variants.back().peer = &peer;
    }
    // Progress counts the sweep's candidates, then per round the stream, the
    // in-cache rate, each variant and each pattern, and the two subnormal
    // runs; the triad beyond the caches once.
    const long sweep_size = 2 * long(std::size(sweep_b2)) * SWEEP_B3;
    long per_round = 2 + 2;
    for (const Variant& v : b.variants) per_round += v.baseline ? 1 : 2;
    b.progress =
        progress_start("vantor-bench: measurement", sweep_size + per_round * b.o.repeats + 1, true);
    print_header(b, context);
    b.variants[BEST_BLOCKS] = sweep_block_sizes(&b);
    if (int status = measure_rounds(&b)) return status;
    measure_subnormals(&b);
    progress_end(&b.progress);
    print_report(b);
    return write_outputs(b, &context, &plot, &json);
}

int main(int argc, char** argv)
{
    return guarded_main("vantor-bench", stderr, bench_main, argc, argv);
}
