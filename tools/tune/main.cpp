// vantor-tune: searches thread counts, block sizes and OpenMP schedules for
// the fastest vantor run on this machine and sets it against the memory
// roofline of the kernel. This file runs the parts in order: the options,
// the roofline, the search, the plot's runs, then the table, the command
// line, the CSV and the picture, and sets the exit status.
#include "binding.h"
#include "text.h"
#include "tune.h"

#include "results.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tune {

namespace {

constexpr long long FULL_SEARCH_LIMIT = 100;   // --search auto sweeps everything up to this

int run(const Options& o, Outputs& files, const std::string& json_path)
{
    if (json_path == "-" && o.csv == "-") {
        (void)std::fprintf(stderr, "vantor-tune: --csv - and --json - cannot both take standard "
                                   "output\nTry 'vantor-tune --help'.\n");
        discard_outputs(&files);
        return 1;
    }
    JsonTarget json;
    if (open_json(json_path, "vantor-tune", &json) != 0) {
        discard_outputs(&files);
        return 1;
    }
    const bool csv_stdout = o.csv == "-";
    std::FILE* report = csv_stdout ? stderr : stdout;
    std::FILE* csv = nullptr;
    if (csv_stdout) {
        csv = stdout;
    } else if (files.csv.fd >= 0) {
        csv = fdopen(files.csv.fd, "w");
        if (csv == nullptr) {
            report_csv_error(o, errno);
            discard_outputs(&files);
            return 1;
        }
        files.csv.fd = -1;
    }
    if (csv != nullptr) {
        errno = 0;
        if (std::fprintf(csv, "%s\n", Sweep::csv_header()) < 0 || std::fflush(csv) != 0) {
            report_csv_error(o, write_error());
            if (csv != stdout) (void)std::fclose(csv);
            discard_outputs(&files);
            return 1;
        }
    }

    Parameters p = o.grid;
    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
    field_bytes(&p, &nbytes);
    // Touching more than the machine holds would end in the OOM killer, not
    // in a message.
    if (exceeds_memory("vantor-tune", "the fields need", 3, nbytes)) {
        if (csv != nullptr && csv != stdout) (void)std::fclose(csv);
        discard_outputs(&files);
        return 255;
    }
    (void)std::fprintf(report,
                       "vantor-tune: grid %zux%zux%zu (interior %zux%zux%zu), %d steps per run, "
                       "%d runs per candidate, init %s\n",
                       p.n1, p.n2, p.n3, p.n1 - 16, p.n2 - 16, p.n3 - 16, o.steps, o.repeats,
                       o.first_touch ? "first-touch" : "serial");
    (void)std::fprintf(report, "kernel: %s\n", kernel_target());
    RunContext context = collect_context();
    print_machine(report, context);
    Sweep sweep(o, p, csv);
    // The budget's clock runs from here: the triad and the fields' set-up count.
    sweep.start_clock();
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
        discard_outputs(&files);
        return 255;
    }
    if (!o.first_touch) initialize(p.prev, p.next, p.vel, &p, nbytes);

    const Candidate start = starting_point(o);
    const long long space = space_size(o);
    const bool full = o.search == Search::full ||
                      (o.search == Search::automatic && space <= FULL_SEARCH_LIMIT);
    const double search_start = sweep.elapsed();
    int passes = 0;
    std::string what;
    if (!interrupted) what = full ? search_full(sweep, o, start)
                                  : search_descent(sweep, o, start, &passes);
    const std::size_t searched = sweep.results().size();
    const double search_time = sweep.elapsed() - search_start;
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
    if (sweep.shortened() > 0)
        (void)std::fprintf(report, ", %d with fewer steps or runs to fit the budget",
                           sweep.shortened());
    (void)std::fprintf(report, "\n");
    if (!o.plot.empty())
        (void)std::fprintf(report,
                           "plot: %zu more candidates for the heat map and the scaling curve%s\n",
                           sweep.results().size() - searched,
                           sweep.cut() && !search_cut ? ", cut short" : "");

    int status = interrupted ? 130 : 0;
    int drawn = 2;
    const Result* best = best_result(sweep);
    if (best == nullptr) {
        (void)std::fprintf(report, "no candidate was measured\n");
    } else {
        print_table(sweep, o, report);
        (void)std::fprintf(report, "\nvantor command line of the best candidate:\n%s\n",
                           vantor_command(*best, o).c_str());
        if (!o.plot.empty()) {
            drawn = draw(sweep, o, plan, write_path(files.plot));
            if (drawn != 0 && status == 0) status = drawn;
        }
    }
    bool csv_whole = true;
    if (csv != nullptr) {
        // Rows lost outweigh every other outcome: the file is the run's record.
        int error = sweep.csv_error();
        errno = 0;
        const bool closed = csv == stdout ? std::fflush(csv) == 0 : std::fclose(csv) == 0;
        if (error == 0 && !closed) error = write_error();
        if (error != 0) {
            csv_whole = false;
            report_csv_error(o, error,
                             files.csv.partial.empty()
                                 ? ""
                                 : "; what was written is in " + quoted(files.csv.partial.c_str()));
            status = 1;
        }
    }
    if (finish_outputs(&files, csv_whole, drawn == 0) != 0) status = 1;
    finish_context(&context);
    if (write_json(&json, tune_document(context, sweep, o, best), "vantor-tune") != 0 &&
        status == 0)
        status = 1;
    (void)std::fflush(nullptr);
    release_fields(prev_base, next_base, vel_base);
    return status;
}

}  // namespace

}  // namespace tune

namespace {

int tune_main(int argc, char** argv)
{
    enable_flush_to_zero();
    tune::catch_interrupts();

    // Help whatever the environment; then the environment, before the
    // options' defaults and schedules ask the OpenMP runtime.
    if (wants_help(argc, argv)) {
        tune::print_help();
        return 0;
    }
    if (int status = check_omp_environment(stderr, "vantor-tune: ")) return status;
    if (int status = use_requested_target(stderr, "vantor-tune: ")) return status;
    std::string json_path;
    if (take_json_option(&argc, argv, "vantor-tune", &json_path) != 0) return 1;
    bool help;
    const tune::Options o = tune::parse_options(argc, argv, &help);
    tune::Outputs files;
    const std::string why = tune::prepare_outputs(o, &files, json_path);
    if (!why.empty()) {
        (void)std::fprintf(stderr, "vantor-tune: %s\n", why.c_str());
        return 1;
    }
    if (!o.threads.empty())
        warn_binding("vantor-tune: ", *std::max_element(o.threads.begin(), o.threads.end()));
    return tune::run(o, files, json_path);
}

}  // namespace

int main(int argc, char** argv)
{
    return guarded_main("vantor-tune", stderr, tune_main, argc, argv);
}
