// vantor-bench: the kernel against the machine's memory roofline and a plain
// OpenMP loop, measured side by side in one process.
#include "baseline.h"
#include "binding.h"
#include "checks.h"
#include "context.h"
#include "driver.h"
#include "omp_env.h"
#include "options.h"
#include "progress.h"
#include "results.h"
#include "stream.h"
#include "tools.h"
#include "vantor.h"

#include <omp.h>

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
    "  --grid N1xN2xN3     grid, also N1,N2,N3 (default 256x300x300; N1 a multiple of 16)\n"
    "  --threads N         threads for every variant (default: the machine's cores)\n"
    "  --steps N           timed steps per measurement (default 100)\n"
    "  --repeats N         rounds, each timing the stream and every variant once (default 3)\n"
    "  --sweep-steps N     steps per candidate of the block sweep (default 10)\n"
    "  --json FILE         context and figures as JSON (docs/json.md) to FILE; - for\n"
    "                      standard output, the text then on standard error\n"
    "  --help              this text\n"
    "environment: VANTOR_TARGET names the kernel's vector target (default: the best one);\n"
    "the OpenMP runtime's variables are checked before it starts (docs/options.md)\n";

struct Variant {
    std::string name;
    bool baseline;
    int b1, b2, b3;
    bool round_robin;            // schedule static,1 instead of the environment's
    std::vector<double> rates;   // MPoints/s of each round
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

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
    long n1 = 256, n2 = 300, n3 = 300, threads = default_threads(), steps = 100, repeats = 3,
         sweep_steps = 10;
    std::string json_path;
    for (const auto& [name, values] :
         parse_options(argc, argv,
                       {{"--grid", true, false}, {"--threads", true, false},
                        {"--steps", true, false}, {"--repeats", true, false},
                        {"--sweep-steps", true, false}, {"--json", true, false}})) {
        const std::string& v = values.front();
        if (name == "--grid") {
            const Parameters g = parse_grid(name, v);
            n1 = static_cast<long>(g.n1);
            n2 = static_cast<long>(g.n2);
            n3 = static_cast<long>(g.n3);
        } else if (name == "--threads") {
            threads = thread_count(name, v);
        } else if (name == "--steps") {
            steps = whole_number(name, v, 1, 1000000);
        } else if (name == "--repeats") {
            repeats = whole_number(name, v, 1, 1000);
        } else if (name == "--json") {
            if (v.empty()) option_error("--json needs a file name (or - for standard output)");
            json_path = v;
        } else {
            sweep_steps = whole_number(name, v, 1, 1000000);
        }
    }
    JsonTarget json;
    if (open_json(json_path, "vantor-bench", &json) != 0) return 1;
    const int nthreads = static_cast<int>(threads), nreps = static_cast<int>((steps + 1) / 2 * 2);
    warn_binding("vantor-bench: ", nthreads);

    Parameters p{};
    p.n1 = n1;
    p.n2 = n2;
    p.n3 = n3;
    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
    // The fields, the stream's three arrays and two copies of the fields.
    (void)field_bytes(&p, &nbytes);
    if (exceeds_memory("vantor-bench", "the run needs", 8, nbytes)) return 255;
    if (allocate_fields(&p, &prev_base, &next_base, &vel_base, &nbytes) != 0) return 255;
    const std::size_t nsize = nbytes / sizeof(float);
    std::vector<float> check_prev, check_next;
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    const std::uint64_t points = interior_points(&p);
    const int i1 = int(n1), i2 = int(n2), i3 = int(n3);

    // Same state, warm-up and clock as the benchmark; the rate by its formula.
    omp_sched_t env_kind;
    int env_chunk;
    omp_get_schedule(&env_kind, &env_chunk);
    // The sweep: whole rows a few rows tall (those of 8 to 24 rows and about
    // 48 planes gain most from the kernel's z-chunks), under both schedules.
    // Progress counts its candidates, then per round the stream, the three
    // variants and the two subnormal runs.
    const int sweep_b2[] = {1, 2, 4, 8, 16, 24};
    const int sweep_b3[] = {16, 32, 48, 64, 124, i3 - 16};
    const long sweep_size = 2 * long(std::size(sweep_b2)) * long(std::size(sweep_b3));
    Progress progress = progress_start("vantor-bench: measurement", sweep_size + 6 * repeats, true);
    long measured = 0;
    auto run_variant = [&](const Variant& v, int reps) {
        // One block after another round the team: neighbouring blocks run at
        // the same time and may share their halo in the L3.
        if (v.round_robin) omp_set_schedule(omp_sched_static, 1);
        else omp_set_schedule(env_kind, env_chunk);
        initialize(p.prev, p.next, p.vel, &p, nbytes);
        float elapsed;
        if (v.baseline) {
            baseline_run(p.next, p.prev, p.vel, coeff, i1, i2, i3, nthreads, 2);
            const double t0 = walltime();
            baseline_run(p.next, p.prev, p.vel, coeff, i1, i2, i3, nthreads, reps);
            elapsed = static_cast<float>(walltime() - t0);
        } else {
            vantor(p.next, p.prev, p.vel, coeff, i1, i2, i3, nthreads, 2, v.b1, v.b2, v.b3);
            elapsed = time_steps(p.next, p.prev, p.vel, coeff, i1, i2, i3, nthreads, reps, v.b1,
                                 v.b2, v.b3);
        }
        return static_cast<double>(throughput_mpoints(elapsed, reps, points));
    };
    auto measure = [&](const Variant& v, int reps) {
        const double rate = run_variant(v, reps);
        progress_update(&progress, ++measured);
        return rate;
    };

    // The schedule as the runtime took it, not as the environment spelt it.
    const std::string schedule = std::getenv("OMP_SCHEDULE") != nullptr
                                     ? schedule_text(current_schedule())
                                     : "unset";
    std::printf("grid %ld x %ld x %ld, %d threads, %d steps, %ld rounds, OMP_SCHEDULE %s\n", n1, n2,
                n3, nthreads, nreps, repeats, schedule.c_str());
    std::printf("kernel: %s\n", kernel_target());
    RunContext context = collect_context();   // before the first measurement
    print_machine(stdout, context);

    Variant best{"vantor, best blocks", false, i1, 1, 124, false, {}};
    double best_rate = 0;
    int candidates = 0;
    for (bool rr : {false, true})
        for (int b2 : sweep_b2)
            for (int b3 : sweep_b3) {
                const Variant v{"", false, i1, b2, b3, rr, {}};
                const double r = measure(v, int((sweep_steps + 1) / 2 * 2));
                candidates++;
                if (r > best_rate) {
                    best_rate = r;
                    best = Variant{best.name, false, i1, b2, b3, rr, {}};
                }
            }
    progress_clear(&progress);
    std::printf("sweep: %d candidates (block shapes, schedules) at %ld steps, best %d x %d x %d, "
                "%s\n",
                candidates, sweep_steps, best.b1, best.b2, best.b3,
                best.round_robin ? "static,1" : "the environment's schedule");

    std::vector<Variant> variants = {{"plain OpenMP loop", true, 0, 0, 0, false, {}},
                                     {"vantor, default blocks", false, i1, 1, 124, false, {}},
                                     best};
    bool identical = true;
    // Each round measures the stream too, so that every ratio compares
    // figures taken under the same load.
    std::vector<double> rooflines;
    for (long r = 0; r < repeats; r++) {
        const double bandwidth = stream_bandwidth(nsize, nthreads, 3);
        progress_update(&progress, ++measured);
        if (bandwidth <= 0) {
            (void)std::fprintf(stderr, "vantor-bench: cannot allocate the stream's three arrays\n");
            release_fields(prev_base, next_base, vel_base);
            return 255;
        }
        rooflines.push_back(bandwidth / BYTES_PER_POINT / 1e6);
        for (Variant& v : variants) {
            v.rates.push_back(measure(v, nreps));
            if (r != 0) continue;
            // Every variant must have computed the same field.
            if (check_prev.empty()) {
                check_prev.assign(p.prev, p.prev + nsize);
                check_next.assign(p.next, p.next + nsize);
            } else {
                identical = identical && same_field(check_prev.data(), p.prev, &p) &&
                            same_field(check_next.data(), p.next, &p);
            }
        }
    }

    // Subnormals that the wave's tail leaves behind, and what keeping them costs.
    std::size_t subnormal = 0;
    for (std::size_t i = 0; i < nsize; i++)
        subnormal += std::fpclassify(check_prev[i]) == FP_SUBNORMAL;
    Variant& dflt = variants[1];
    std::vector<double> flushed, unflushed;
    for (long r = 0; r < repeats; r++) {
        flush_subnormals(nthreads, true);
        flushed.push_back(measure(dflt, nreps));
        flush_subnormals(nthreads, false);
        unflushed.push_back(measure(dflt, nreps));
    }

    progress_end(&progress);
    const double roofline = median(rooflines);
    std::printf("stream n = (2p - n) + v*p: %.1f GB/s, roofline %.0f MPoints/s at %d bytes per "
                "point (medians of the rounds; roofline %.0f to %.0f)\n",
                roofline * BYTES_PER_POINT / 1e3, roofline, BYTES_PER_POINT,
                *std::min_element(rooflines.begin(), rooflines.end()),
                *std::max_element(rooflines.begin(), rooflines.end()));
    // The ratios are taken within each round, then the median over rounds.
    auto ratio = [&](const std::vector<double>& num, const std::vector<double>& den) {
        std::vector<double> q;
        for (long r = 0; r < repeats; r++) q.push_back(num[r] / den[r]);
        return median(q);
    };
    std::printf("\n%-24s %-16s %-9s %10s %10s %9s %9s\n", "variant", "blocks", "schedule",
                "MPoints/s", "median", "roofline", "baseline");
    for (const Variant& v : variants) {
        const double top = *std::max_element(v.rates.begin(), v.rates.end());
        char blocks[48] = "-";
        if (!v.baseline)
            (void)std::snprintf(blocks, sizeof blocks, "%d x %d x %d", v.b1, v.b2, v.b3);
        const char* sched = v.baseline ? "static" : v.round_robin ? "static,1" : "env";
        std::printf("%-24s %-16s %-9s %10.1f %10.1f %9.2f %9.2f\n", v.name.c_str(), blocks, sched,
                    top, median(v.rates), ratio(v.rates, rooflines),
                    ratio(v.rates, variants[0].rates));
    }
    std::printf("(roofline and baseline: medians over the rounds of the ratios within a round)\n");
    std::printf("\nsubnormals: %.2f %% of the final field; flushing them would run the default "
                "blocks %.2fx as fast (%.1f MPoints/s)\n",
                100.0 * double(subnormal) / double(nsize), ratio(flushed, unflushed),
                *std::max_element(flushed.begin(), flushed.end()));
#ifdef MODEL_CPU
    std::printf("fields identical across variants: %s (within %g of the largest value: relaxed "
                "arithmetic)\n",
                identical ? "yes" : "NO", static_cast<double>(MODEL_CPU_TOLERANCE));
#else
    std::printf("fields identical across variants: %s\n", identical ? "yes" : "NO");
#endif
    release_fields(prev_base, next_base, vel_base);

    finish_context(&context);
    nlohmann::ordered_json doc = result_document("vantor-bench", context);
    doc["parameters"] = {{"grid", grid_json(p)},     {"threads", nthreads},
                         {"steps", nreps},           {"repeats", repeats},
                         {"sweep_steps", sweep_steps}, {"sweep_candidates", candidates}};
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const Variant& v : variants) {
        nlohmann::ordered_json row = {{"name", v.name}};
        if (!v.baseline) row["blocks"] = {v.b1, v.b2, v.b3};
        row["schedule"] = v.baseline ? "static" : v.round_robin ? "static,1" : "environment";
        row.update(rate_figures(v.rates));
        rows.push_back(row);
    }
    nlohmann::ordered_json flushed_row = {{"name", "vantor, default blocks, subnormals flushed"},
                                          {"blocks", {dflt.b1, dflt.b2, dflt.b3}},
                                          {"schedule", "environment"}};
    flushed_row.update(rate_figures(flushed));
    rows.push_back(flushed_row);
    std::vector<double> gbytes;
    gbytes.reserve(rooflines.size());
    for (double r : rooflines) gbytes.push_back(r * BYTES_PER_POINT / 1e3);
    nlohmann::ordered_json memory = memory_json(p);
    memory["stream_bandwidth"] = figure_json("GB/s", gbytes);
    memory["roofline"] = figure_json("MPoints/s", rooflines);
    memory["bytes_per_point"] = BYTES_PER_POINT;
    doc["results"] = {
        {"variants", rows},
        {"memory", memory},
        {"subnormal_fraction", double(subnormal) / double(nsize)},
        {"fields_identical", identical},
    };
    const int written = write_json(&json, doc, "vantor-bench");
    return identical ? written : 1;
}

int main(int argc, char** argv)
{
    return guarded_main("vantor-bench", stderr, bench_main, argc, argv);
}
