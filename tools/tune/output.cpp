// vantor-tune's output: the progress display, the CSV rows and their
// errors, the table of the best candidates and the vantor command line.
#include "tune.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace tune {

std::string blocks_text(const Candidate& c)
{
    return std::to_string(c.bx) + "x" + std::to_string(c.by) + "x" + std::to_string(c.bz);
}

// What a failed write left in errno, which a stream need not set.
int write_error()
{
    // Callers set errno to 0 before they write, so an old error is not reported as this one; EIO
    // stands in when the stream failed without setting it.
    return errno != 0 ? errno : EIO;
}

void report_csv_error(const Options& o, int error, const std::string& note)
{
    (void)std::fprintf(stderr, "vantor-tune: %s\n", cannot_write(o.csv, error, note).c_str());
}

void Sweep::end_progress()
{
    progress_end(&progress_);
}

const char* Sweep::csv_header()
{
    // The names must stay in the order of write_row's format, which fills the same 21 columns.
    return "n1,n2,n3,candidate,phase,threads,n1_block,n2_block,n3_block,schedule_kind,"
           "schedule_chunk,init,repeat,steps,points,time_s,mpoints_per_s,gflops,"
           "bandwidth_gbytes_per_s,roofline_mpoints_per_s,roofline_pct";
}

// After a failed write no row follows, so the file never has a gap.
void Sweep::write_row(int id, const Result& r, int rep, float time, float rate)
{
    // The first error stays in csv_error_, and close_csv reports it at the end of the run.
    if (csv_ == nullptr || csv_error_ != 0) return;
    const Schedule s = o_.schedules[static_cast<std::size_t>(r.c.schedule)];
    errno = 0;
    // Kind and chunk have a column each, since a schedule such as dynamic,4 contains the separator
    // itself. Nine significant digits are enough to read a float back exactly. The bandwidth is
    // worked back from the roofline: MPoints/s times bytes per point is MB/s, and 1e-3 makes it
    // GB/s.
    const int written = std::fprintf(
        csv_, "%zu,%zu,%zu,%d,%s,%d,%d,%d,%d,%s,%d,%s,%d,%d,%llu,%.9g,%.9g,%.9g,%.9g,%.9g,%.6f\n",
        p_.n1, p_.n2, p_.n3, id, r.phase, r.c.threads, r.c.bx, r.c.by, r.c.bz,
        kind_text(s.kind).c_str(), s.chunk, o_.first_touch ? "first-touch" : "serial", rep, r.steps,
        static_cast<unsigned long long>(points_), static_cast<double>(time),
        static_cast<double>(rate), static_cast<double>(gflops(rate)),
        roofline(r.c.threads) * BYTES_PER_POINT * 1e-3, roofline(r.c.threads),
        percent(rate, r.c.threads));
    // Flushing after each row brings a full disk to light at once and keeps the finished rows if
    // the run is killed.
    if (written < 0 || std::fflush(csv_) != 0) csv_error_ = write_error();
}

void Sweep::show(const Result& r)
{
    // remaining_ still counts the candidate just measured, hence the - 1. With 10 results in 20 s
    // and remaining_ at 6, the mean is 2 s, the total 15 and the estimate 10 s; if the budget has
    // 7 s left, the estimate is 7 s.
    const int done = static_cast<int>(results_.size());
    const double mean = measure_time_ / done;
    const double left = std::max(0.0, o_.budget - elapsed());
    const double eta = std::min(left, mean * std::max(0, remaining_ - 1));
    progress_.total = done + std::max(0, remaining_ - 1);
    const std::string detail = std::to_string(r.c.threads) + "t " + blocks_text(r.c) + " " +
                               schedule_text(o_.schedules[static_cast<std::size_t>(r.c.schedule)]) +
                               " " + std::to_string(std::lround(r.best)) + " MPoints/s";
    progress_update(&progress_, done, detail, eta);
}

void print_table(const Sweep& sweep, const Options& o, std::FILE* out)
{
    // Pointers spare copying the results and stay valid because the sweep is not changed here. The
    // stable sort leaves equal rates in the order they were measured.
    std::vector<const Result*> ranked;
    for (const Result& r : sweep.results()) ranked.push_back(&r);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Result* a, const Result* b) { return a->best > b->best; });
    if (ranked.size() > 10) ranked.resize(10);
    // 8 is the width of the heading "schedule"; longer texts among the rows to be printed widen
    // the column.
    int sw = 8;
    for (const Result* r : ranked)
        sw = std::max(
            sw, static_cast<int>(
                    schedule_text(o.schedules[static_cast<std::size_t>(r->c.schedule)]).size()));
    (void)std::fprintf(out, "\nbest %zu of %zu candidates, ranked by the best of %d timed runs:\n",
                       ranked.size(), sweep.results().size(), o.repeats);
    (void)std::fprintf(out, "%4s %7s %6s %6s %6s  %-*s %14s %16s %8s %10s\n", "rank", "threads",
                       "bx", "by", "bz", sw, "schedule", "best MPoints/s", "median MPoints/s",
                       "GFlops", "% roofline");
    int rank = 1;
    for (const Result* r : ranked) {
        const std::string sched =
            schedule_text(o.schedules[static_cast<std::size_t>(r->c.schedule)]);
        (void)std::fprintf(out, "%4d %7d %6d %6d %6d  %-*s %14.2f %16.2f %8.2f %10.1f\n", rank++,
                           r->c.threads, r->c.bx, r->c.by, r->c.bz, sw, sched.c_str(),
                           static_cast<double>(r->best), static_cast<double>(r->median),
                           static_cast<double>(gflops(r->best)),
                           sweep.percent(r->best, r->c.threads));
    }
}

std::string vantor_command(const Result& best, const Options& o)
{
    std::string env;
    const Schedule s = o.schedules[static_cast<std::size_t>(best.c.schedule)];
    // The prefix is left out when the best schedule is the one the environment already gives, so
    // the command can be pasted into the same shell as it stands.
    if (!(s == o.startup)) env += "OMP_SCHEDULE=" + schedule_text(s) + " ";
#ifdef MODEL_CPU
    // This configuration takes its team size from the runtime, not the argument.
    env += "OMP_NUM_THREADS=" + std::to_string(best.c.threads) + " ";
#endif
    // Three 64-bit sizes of 20 digits, five ints of 11 characters and the fixed text come to 129,
    // so the line is not cut.
    char line[160];
    (void)std::snprintf(line, sizeof line, "vantor %zu %zu %zu %d %d %d %d %d", o.grid.n1,
                        o.grid.n2, o.grid.n3, best.c.threads, o.steps, best.c.bx, best.c.by,
                        best.c.bz);
    return env + line;
}

}  // namespace tune
