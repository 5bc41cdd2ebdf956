// vantor-tune's measurements: the roofline's triad per thread count, and one
// candidate measured exactly as vantor runs (its timed call and rate formula).
#include "noise.h"
#include "kernel.h"
#include "common/results.h"
#include "stream.h"
#include "clock.h"
#include "tune.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tune {

Sweep::Sweep(const Options& o, Parameters& p, std::FILE* csv)
    : o_(o),
      p_(p),
      csv_(csv),
      points_(interior_points(&p)),
      // CSV on standard output is a mode of its own, quiet but for the report.
      progress_(progress_start("vantor-tune: candidate", 0, !o.quiet && o.csv != "-"))
{
    build_coefficients(coeff_);
    std::size_t nbytes = 0;
    (void)field_bytes(&p_, &nbytes);
    // Before the fields are allocated: the run holds nothing yet.
    beyond_floats_ = beyond_caches_floats(3 * std::uint64_t{nbytes}, 0, memory_bytes());
}

void Sweep::measure_bandwidth(const std::vector<int>& threads, std::FILE* report)
{
    // The budget bounds the triads too: a list of thousands of thread counts
    // would otherwise take hours before the first candidate. Those left out
    // have no roofline, as when the triad's arrays cannot be allocated.
    std::size_t skipped = 0;
    // Beyond the caches only at the most threads, the run's largest team:
    // each such triad touches gigabytes for a second or more.
    const int most = threads.empty() ? 0 : *std::max_element(threads.begin(), threads.end());
    for (int t : threads) {
        if (streams_.count(t) != 0 || interrupted) continue;
        if (elapsed() >= o_.budget) {
            skipped++;
            continue;
        }
        Streams& s = streams_[t];
        s.grid = stream_rate(p_.n1 * p_.n2 * p_.n3, t);
        if (s.grid.passes.empty()) {
            (void)std::fprintf(report, "  %4d thread%s no triad, its arrays cannot be allocated\n",
                               t, t == 1 ? ": " : "s:");
            continue;
        }
        if (beyond_floats_ != 0 && t == most)
            s.beyond = stream_rate(beyond_floats_, t, BEYOND_CACHES_PASSES);
        std::string beyond;
        if (s.beyond.median > 0) {
            char text[112];
            (void)std::snprintf(text, sizeof text,
                                "; beyond the caches %9.2f GB/s, %10.2f MPoints/s",
                                s.beyond.median * 1e-9, s.beyond.median / BYTES_PER_POINT * 1e-6);
            beyond = text;
        } else if (beyond_floats_ != 0 && t == most) {
            beyond = "; none beyond the caches, its arrays cannot be allocated";
        }
        (void)std::fprintf(report, "  %4d thread%s triad %9.2f GB/s, roofline %10.2f MPoints/s%s\n",
                           t, t == 1 ? ": " : "s:", s.grid.median * 1e-9, roofline(t),
                           beyond.c_str());
        (void)std::fflush(report);
    }
    if (skipped > 0)
        (void)std::fprintf(report,
                           "  no triad for %zu more thread count%s: the %.0f s budget ran out\n",
                           skipped, skipped == 1 ? "" : "s", o_.budget);
}

const StreamRate* Sweep::grid_stream(int threads) const
{
    const auto it = streams_.find(threads);
    return it == streams_.end() || it->second.grid.passes.empty() ? nullptr : &it->second.grid;
}

const StreamRate* Sweep::beyond_stream(int threads) const
{
    const auto it = streams_.find(threads);
    return it == streams_.end() || it->second.beyond.passes.empty() ? nullptr : &it->second.beyond;
}

double Sweep::roofline(int threads) const
{
    const StreamRate* s = grid_stream(threads);
    return s == nullptr ? 0.0 : s->median / BYTES_PER_POINT * 1e-6;
}

double Sweep::roofline_spread(int threads) const
{
    const StreamRate* s = grid_stream(threads);
    return s == nullptr ? 0.0 : relative_spread(s->passes);
}

double Sweep::widest_roofline_spread() const
{
    double widest = 0.0;
    for (const auto& [threads, s] : streams_) widest = std::max(widest, roofline_spread(threads));
    return widest;
}

std::string Sweep::stream_note() const
{
    for (const auto& [threads, s] : streams_) {
        if (!streams_differ(s.grid, s.beyond)) continue;
        const double ratio = s.grid.median / s.beyond.median;
        char range[32];
        (void)std::snprintf(range, sizeof range, "%.2fx", ratio);
        return "the triad over the grid ran " + std::string(range) +
               " the one beyond the caches with " + std::to_string(threads) + " thread" +
               (threads == 1 ? "" : "s") + ", beyond their spread" +
               (ratio > 1 ? ": the caches serve part of the grid" : "") +
               "; % roofline is the grid's";
    }
    return "";
}

double Sweep::percent(float rate, int threads) const
{
    const double r = roofline(threads);
    return r > 0.0 ? 100.0 * static_cast<double>(rate) / r : 0.0;
}

void Sweep::start_clock()
{
    start_ = walltime();
}

double Sweep::elapsed() const
{
    return walltime() - start_;
}

bool Sweep::measure(const Candidate& c, const char* phase)
{
    if (known(c)) return true;
    if (stopped()) {
        cut_ = true;
        return false;
    }
    const double begin = walltime();
    apply(o_.schedules[static_cast<std::size_t>(c.schedule)]);
    if (o_.first_touch) {
        std::size_t nbytes;
        field_bytes(&p_, &nbytes);
        initializeFT(p_.prev, p_.next, p_.vel, &p_, nbytes, c.bx, c.by, c.bz, c.threads);
    }
    const int n1 = static_cast<int>(p_.n1), n2 = static_cast<int>(p_.n2),
              n3 = static_cast<int>(p_.n3);
    // The benchmark's own sequence: two untimed steps, then nreps steps
    // timed around one call. The untimed steps, slower than the others if
    // anything, tell how many timed ones the budget still has room for.
    const double warm_start = walltime();
    vantor(p_.next, p_.prev, p_.vel, coeff_, n1, n2, n3, c.threads, WARMUP_STEPS, c.bx, c.by, c.bz);
    int steps = o_.steps, repeats = o_.repeats;
    fit_budget((walltime() - warm_start) / WARMUP_STEPS, &steps, &repeats);
    Result r{c, phase, steps, {}};
    for (int rep = 0; rep < repeats; rep++) {
        if (rep > 0 && interrupted) break;
        const float elapsed_time = time_steps(p_.next, p_.prev, p_.vel, coeff_, n1, n2, n3,
                                              c.threads, steps, c.bx, c.by, c.bz);
        const float rate = throughput_mpoints(elapsed_time, steps, points_);
        r.rates.push_back(rate);
        write_row(static_cast<int>(results_.size()) + 1, r, rep + 1, elapsed_time, rate);
    }
    r.best = *std::max_element(r.rates.begin(), r.rates.end());
    r.median = static_cast<float>(median_of(std::vector<double>(r.rates.begin(), r.rates.end())));
    index_[c] = results_.size();
    results_.push_back(r);
    measure_time_ += walltime() - begin;
    show(r);
    return true;
}

void Sweep::fit_budget(double step_time, int* steps, int* repeats)
{
    const double left = o_.budget - elapsed();
    if (static_cast<double>(*steps) * *repeats * step_time <= left) return;
    shortened_++;
    // Fewer steps first, down to the shortest run of 2; then fewer runs, down to one.
    const double fit = step_time > 0.0 ? left / (step_time * *repeats) : 0.0;
    if (fit >= 2.0) {
        *steps = std::min(*steps, static_cast<int>(fit) / 2 * 2);
        return;
    }
    *steps = std::min(*steps, 2);
    const double runs = step_time > 0.0 ? left / (step_time * *steps) : 0.0;
    *repeats = std::max(1, std::min(*repeats, static_cast<int>(std::max(0.0, runs))));
}

}  // namespace tune
