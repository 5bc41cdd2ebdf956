// vantor-bench: the kernel against the machine's memory roofline and a plain
// OpenMP loop, measured side by side in one process.
#include "baseline.h"
#include "binding.h"
#include "driver.h"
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
#include <string>
#include <vector>

namespace {

const char* const help =
    "usage: vantor-bench [options]\n"
    "  --grid N1xN2xN3     grid (default 256x300x300; N1 a multiple of 16)\n"
    "  --threads N         threads for every variant (default: the machine's cores)\n"
    "  --steps N           timed steps per measurement (default 100)\n"
    "  --repeats N         rounds, each timing the stream and every variant once (default 3)\n"
    "  --sweep-steps N     steps per candidate of the block sweep (default 10)\n"
    "  --help              this text\n"
    "environment: VANTOR_TARGET names the kernel's vector target (default: the best one)\n";

bool parse_count(const char* text, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
    *out = v;
    return true;
}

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

// Sets or clears flush-to-zero and denormals-are-zero on every thread of the
// team that the kernel will use, the runtime keeping its threads.
void flush_subnormals(int threads, bool on)
{
#pragma omp parallel num_threads(threads)
    set_flush_to_zero(on);
}

}  // namespace

int main(int argc, char** argv)
{
    long n1 = 256, n2 = 300, n3 = 300, threads = omp_get_num_procs(), steps = 100, repeats = 3,
         sweep_steps = 10;
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = val != nullptr;
        if (opt == "--help") {
            std::fputs(help, stdout);
            return 0;
        } else if (opt == "--grid" && ok) {
            ok = std::sscanf(val, "%ldx%ldx%ld", &n1, &n2, &n3) == 3 && n1 >= 16 && n1 % 16 == 0 &&
                 n2 >= 16 && n3 >= 16 && n1 < (1L << 20) && n2 < (1L << 20) && n3 < (1L << 20);
        } else if (opt == "--threads" && ok) {
            ok = parse_count(val, 4096, &threads);
        } else if (opt == "--steps" && ok) {
            ok = parse_count(val, 1000000, &steps);
        } else if (opt == "--repeats" && ok) {
            ok = parse_count(val, 1000, &repeats);
        } else if (opt == "--sweep-steps" && ok) {
            ok = parse_count(val, 1000000, &sweep_steps);
        } else {
            std::fprintf(stderr, "vantor-bench: unknown option '%s'\n%s", argv[i], help);
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "vantor-bench: invalid value for %s\n", argv[i]);
            return 1;
        }
        i++;
    }
    if (int status = use_requested_target(stderr, "vantor-bench: ")) return status;
    const int nthreads = static_cast<int>(threads), nreps = static_cast<int>((steps + 1) / 2 * 2);
    warn_binding("vantor-bench: ", nthreads);

    Parameters p{};
    p.n1 = n1;
    p.n2 = n2;
    p.n3 = n3;
    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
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
    auto measure = [&](const Variant& v, int reps) {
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

    const char* schedule = std::getenv("OMP_SCHEDULE");
    std::printf("grid %ld x %ld x %ld, %d threads, %d steps, %ld rounds, OMP_SCHEDULE %s\n", n1, n2,
                n3, nthreads, nreps, repeats, schedule != nullptr ? schedule : "unset");
    std::printf("kernel: %s\n", kernel_target());

    // A small sweep of the shapes that matter, whole rows a few rows tall,
    // under both schedules.
    Variant best{"vantor, best blocks", false, i1, 1, 124, false, {}};
    double best_rate = 0;
    int candidates = 0;
    for (bool rr : {false, true})
        for (int b2 : {1, 2, 4, 8, 16})
            for (int b3 : {16, 32, 64, 124, i3 - 16}) {
                const Variant v{"", false, i1, b2, b3, rr, {}};
                const double r = measure(v, int((sweep_steps + 1) / 2 * 2));
                candidates++;
                if (r > best_rate) {
                    best_rate = r;
                    best = Variant{best.name, false, i1, b2, b3, rr, {}};
                }
            }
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
        if (bandwidth <= 0) {
            std::fprintf(stderr, "vantor-bench: cannot allocate the stream's three arrays\n");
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
                identical = identical && std::memcmp(check_prev.data(), p.prev, nbytes) == 0 &&
                            std::memcmp(check_next.data(), p.next, nbytes) == 0;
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
        if (!v.baseline) std::snprintf(blocks, sizeof blocks, "%d x %d x %d", v.b1, v.b2, v.b3);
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
    std::printf("fields identical across variants: %s\n", identical ? "yes" : "NO");
    release_fields(prev_base, next_base, vel_base);
    return identical ? 0 : 1;
}
