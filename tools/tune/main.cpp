// vantor-tune: searches thread counts, block sizes and OpenMP schedules for
// the fastest vantor run on this machine and sets it against the memory
// roofline of the kernel. This file runs the parts in order: the options,
// the roofline, the search, the plot's runs, then the table, the command
// line, the CSV and the picture, and sets the exit status.
#include "binding.h"
#include "tune.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tune {

volatile std::sig_atomic_t interrupted = 0;

namespace {

extern "C" void on_interrupt(int)
{
    interrupted = 1;
}

constexpr long long FULL_SEARCH_LIMIT = 100;   // --search auto sweeps everything up to this

int run(const Options& o)
{
    const bool csv_stdout = o.csv == "-";
    std::FILE* report = csv_stdout ? stderr : stdout;
    std::FILE* csv = nullptr;
    if (csv_stdout) {
        csv = stdout;
    } else if (!o.csv.empty()) {
        csv = std::fopen(o.csv.c_str(), "w");
        if (csv == nullptr) {
            report_csv_error(o, errno);
            return 1;
        }
    }
    if (csv != nullptr) {
        errno = 0;
        if (std::fprintf(csv, "%s\n", Sweep::csv_header()) < 0 || std::fflush(csv) != 0) {
            report_csv_error(o, write_error());
            if (csv != stdout) (void)std::fclose(csv);
            return 1;
        }
    }

    Parameters p = o.grid;
    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
    field_bytes(&p, &nbytes);
    // Touching more than the machine holds would end in the OOM killer, not
    // in a message.
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) *
                          static_cast<double>(sysconf(_SC_PAGESIZE));
    if (memory > 0.0 && 3.0 * static_cast<double>(nbytes) > memory) {
        (void)std::fprintf(stderr,
                           "vantor-tune: the fields need 3 x %zu bytes, more than the %.0f bytes "
                           "of this machine\n",
                           nbytes, memory);
        if (csv != nullptr && csv != stdout) (void)std::fclose(csv);
        return 255;
    }
    (void)std::fprintf(report,
                       "vantor-tune: grid %zux%zux%zu (interior %zux%zux%zu), %d steps per run, "
                       "%d runs per candidate, init %s\n",
                       p.n1, p.n2, p.n3, p.n1 - 16, p.n2 - 16, p.n3 - 16, o.steps, o.repeats,
                       o.first_touch ? "first-touch" : "serial");
    (void)std::fprintf(report, "kernel: %s\n", kernel_target());
    Sweep sweep(o, p, csv);
    (void)std::fprintf(report,
                       "memory bandwidth (triad over 3 arrays of %zu floats, best of %d), roofline "
                       "at %d bytes per point and step:\n",
                       p.n1 * p.n2 * p.n3, TRIAD_REPEATS, BYTES_PER_POINT);
    // The scaling curve's thread counts too, so that every roofline comes
    // from the same moment, before any kernel run.
    sweep.measure_bandwidth(o.plot.empty() ? o.threads : scaling_threads(o), report);

    if (!reserve_fields(&p, &prev_base, &next_base, &vel_base, &nbytes)) {
        (void)std::fprintf(stderr, "vantor-tune: cannot allocate the fields (3 x %zu bytes)\n",
                           nbytes);
        release_fields(prev_base, next_base, vel_base);
        if (csv != nullptr && csv != stdout) (void)std::fclose(csv);
        return 255;
    }
    if (!o.first_touch) initialize(p.prev, p.next, p.vel, &p, nbytes);

    const Candidate start = starting_point(o);
    const long long space = space_size(o);
    const bool full = o.search == Search::full ||
                      (o.search == Search::automatic && space <= FULL_SEARCH_LIMIT);
    sweep.start_clock();
    int passes = 0;
    std::string what;
    if (!interrupted) what = full ? search_full(sweep, o, start)
                                  : search_descent(sweep, o, start, &passes);
    const std::size_t searched = sweep.results().size();
    const double search_time = sweep.elapsed();
    const bool search_cut = sweep.cut() || interrupted;
    PlotPlan plan;
    if (!o.plot.empty() && !sweep.results().empty()) plan = plot_passes(sweep, o);
    sweep.end_progress();

    const std::string sched = schedule_text(o.schedules[static_cast<std::size_t>(start.schedule)]);
    (void)std::fprintf(report, "search: %s", what.empty() ? "none" : what.c_str());
    if (!full)
        (void)std::fprintf(report, " from %d threads, blocks %s, %s, %d pass%s", start.threads,
                           blocks_text(start).c_str(), sched.c_str(), passes,
                           passes == 1 ? "" : "es");
    (void)std::fprintf(report, ": %zu of %lld candidates measured in %.1f s", searched, space,
                       search_time);
    if (search_cut)
        (void)std::fprintf(report, interrupted ? ", interrupted" : ", stopped by the %.0f s budget",
                           o.budget);
    (void)std::fprintf(report, "\n");
    if (!o.plot.empty())
        (void)std::fprintf(report,
                           "plot: %zu more candidates for the heat map and the scaling curve%s\n",
                           sweep.results().size() - searched,
                           sweep.cut() && !search_cut ? ", cut short" : "");

    int status = interrupted ? 130 : 0;
    const Result* best = best_result(sweep);
    if (best == nullptr) {
        (void)std::fprintf(report, "no candidate was measured\n");
    } else {
        print_table(sweep, o, report);
        (void)std::fprintf(report, "\nvantor command line of the best candidate:\n%s\n",
                           vantor_command(*best, o).c_str());
        if (!o.plot.empty()) {
            const int drawn = draw(sweep, o, plan);
            if (drawn != 0 && status == 0) status = drawn;
            if (drawn == 0)
                (void)std::fprintf(stderr, "vantor-tune: plot written to %s\n", o.plot.c_str());
        }
    }
    if (interrupted)
        (void)std::fprintf(stderr, "vantor-tune: interrupted; the results so far are above\n");
    if (csv != nullptr) {
        // Rows lost outweigh every other outcome: the file is the run's record.
        int error = sweep.csv_error();
        errno = 0;
        const bool closed = csv == stdout ? std::fflush(csv) == 0 : std::fclose(csv) == 0;
        if (error == 0 && !closed) error = write_error();
        if (error != 0) {
            report_csv_error(o, error);
            status = 1;
        }
    }
    (void)std::fflush(nullptr);
    release_fields(prev_base, next_base, vel_base);
    return status;
}

}  // namespace

}  // namespace tune

int main(int argc, char** argv)
{
    enable_flush_to_zero();
    struct sigaction sa{};
    sa.sa_handler = tune::on_interrupt;
    sa.sa_flags = SA_RESETHAND;   // a second Ctrl-C ends the program at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    if (int status = use_requested_target(stderr, "vantor-tune: ")) return status;
    tune::Options o;
    try {
        bool help;
        o = tune::parse_options(argc, argv, &help);
        if (help) {
            tune::print_help();
            return 0;
        }
    } catch (const tune::Rejected& r) {
        (void)std::fprintf(stderr, "vantor-tune: %s\nTry 'vantor-tune --help'.\n",
                           r.message.c_str());
        return 1;
    }
    if (!o.threads.empty())
        warn_binding("vantor-tune: ", *std::max_element(o.threads.begin(), o.threads.end()));
    return tune::run(o);
}
