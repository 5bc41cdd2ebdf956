// vantor-tune: searches thread counts, block sizes and OpenMP schedules for
// the fastest vantor run on this machine and sets it against the memory
// roofline of the kernel. This file runs the parts in order: the options,
// the roofline, the search, the plot's runs, then the table, the command
// line, the CSV and the picture, and sets the exit status.
#include "binding.h"
#include "kernel.h"
#include "noise.h"
#include "text.h"
#include "tune.h"

#include "common/results.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tune {

namespace {

constexpr long long FULL_SEARCH_LIMIT = 100;  // --search auto sweeps everything up to this

// The CSV stream with its header written: standard output, the temporary
// file, or none. False after the message, with nothing left behind.
bool open_csv(const Options& o, Outputs& files, std::FILE** csv)
{
    *csv = nullptr;
    if (o.csv == "-") {
        *csv = stdout;
    } else if (files.csv.fd >= 0) {
        *csv = fdopen(files.csv.fd, "w");
        if (*csv == nullptr) {
            report_csv_error(o, errno);
            discard_outputs(&files);
            return false;
        }
        files.csv.fd = -1;
    }
    if (*csv != nullptr) {
        errno = 0;
        if (std::fprintf(*csv, "%s\n", Sweep::csv_header()) < 0 || std::fflush(*csv) != 0) {
            report_csv_error(o, write_error());
            if (*csv != stdout) (void)std::fclose(*csv);
            discard_outputs(&files);
            return false;
        }
    }
    return true;
}

void close_early(std::FILE* csv, Outputs& files)
{
    if (csv != nullptr && csv != stdout) (void)std::fclose(csv);
    discard_outputs(&files);
}

void print_header(std::FILE* report, const Parameters& p, const Options& o, const RunContext& c)
{
    (void)std::fprintf(report,
                       "vantor-tune: grid %zux%zux%zu (interior %zux%zux%zu), %d steps per run, "
                       "%s per candidate, init %s\n",
                       p.n1, p.n2, p.n3, p.n1 - INTERIOR_MARGIN, p.n2 - INTERIOR_MARGIN,
                       p.n3 - INTERIOR_MARGIN, o.steps, counted(o.repeats, "run", "runs").c_str(),
                       o.first_touch ? "first-touch" : "serial");
    (void)std::fprintf(report, "kernel: %s\n", kernel_target());
    print_machine(report, c);
}

// What the search did, for its line.
struct Searched {
    Candidate start{};
    long long space = 0;
    bool full = false, cut = false;
    int passes = 0;
    std::string what;
    std::size_t measured = 0;
    double seconds = 0.0;
};

Searched search(Sweep& sweep, const Options& o)
{
    Searched s;
    s.start = starting_point(o);
    s.space = space_size(o);
    s.full =
        o.search == Search::full || (o.search == Search::automatic && s.space <= FULL_SEARCH_LIMIT);
    const double begin = sweep.elapsed();
    if (!interrupted)
        s.what =
            s.full ? search_full(sweep, o, s.start) : search_descent(sweep, o, s.start, &s.passes);
    s.measured = sweep.results().size();
    s.seconds = sweep.elapsed() - begin;
    s.cut = sweep.cut() || interrupted;
    return s;
}

void print_search(std::FILE* report, const Sweep& sweep, const Options& o, const Searched& s)
{
    const std::string sched =
        schedule_text(o.schedules[static_cast<std::size_t>(s.start.schedule)]);
    (void)std::fprintf(report, "search: %s", s.what.empty() ? "none" : s.what.c_str());
    if (!s.full)
        (void)std::fprintf(report, " from %d threads, blocks %s, %s, %d pass%s", s.start.threads,
                           blocks_text(s.start).c_str(), sched.c_str(), s.passes,
                           s.passes == 1 ? "" : "es");
    (void)std::fprintf(report, ": %zu of %lld candidates measured in %.1f s", s.measured, s.space,
                       s.seconds);
    if (s.cut)
        (void)std::fprintf(report, interrupted ? ", interrupted" : ", stopped by the %.0f s budget",
                           o.budget);
    if (sweep.shortened() > 0)
        (void)std::fprintf(report, ", %d with fewer steps or runs to fit the budget",
                           sweep.shortened());
    (void)std::fprintf(report, "\n");
    if (!o.plot.empty())
        (void)std::fprintf(
            report, "plot: %zu more candidates for the heat map and the scaling curve%s\n",
            sweep.results().size() - s.measured, sweep.cut() && !s.cut ? ", cut short" : "");
}

// The CSV closed: false after the message when a row was lost.
bool close_csv(std::FILE* csv, const Sweep& sweep, const Options& o, const Outputs& files)
{
    if (csv == nullptr) return true;
    // Rows lost outweigh every other outcome: the file is the run's record.
    int error = sweep.csv_error();
    errno = 0;
    const bool closed = csv == stdout ? std::fflush(csv) == 0 : std::fclose(csv) == 0;
    if (error == 0 && !closed) error = write_error();
    if (error == 0) return true;
    report_csv_error(
        o, error,
        files.csv.partial.empty() ? "" : "; what was written is in " + quoted(files.csv.partial));
    return false;
}

// The table, the best candidate's command line and the picture, with
// gnuplot's status in *drawn; the best candidate, or null for none.
const Result* report_best(const Sweep& sweep, const Options& o, const PlotPlan& plan,
                          const Outputs& files, std::FILE* report, int* drawn)
{
    const Result* best = best_result(sweep);
    if (best == nullptr) {
        (void)std::fprintf(report, "no candidate was measured\n");
        return nullptr;
    }
    print_table(sweep, o, report);
    (void)std::fprintf(report, "\nvantor command line of the best candidate:\n%s\n",
                       vantor_command(*best, o).c_str());
    if (!o.plot.empty()) *drawn = draw(sweep, o, plan, write_path(files.plot));
    return best;
}

// A phase of the run between two readings of /proc.
void add_phase(std::vector<PhaseNoise>* noise, const char* phase, const CpuSample& start)
{
    noise->push_back(phase_noise(phase, start, sample_cpu(), sysconf(_SC_CLK_TCK)));
}

int run(const Options& o, Outputs& files, const std::string& json_path)
{
    if (json_path == "-" && o.csv == "-") {
        (void)std::fprintf(stderr,
                           "vantor-tune: --csv - and --json - cannot both take standard "
                           "output\nTry 'vantor-tune --help'.\n");
        discard_outputs(&files);
        return 1;
    }
    JsonTarget json;
    if (open_json(json_path, "vantor-tune", &json) != 0) {
        discard_outputs(&files);
        return 1;
    }
    std::FILE* report = o.csv == "-" ? stderr : stdout;
    std::FILE* csv = nullptr;
    if (!open_csv(o, files, &csv)) return 1;

    Parameters p = o.grid;
    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
    field_bytes(&p, &nbytes);
    // Touching more than the machine holds would end in the OOM killer, not
    // in a message.
    if (exceeds_memory("vantor-tune", "the fields need", 3, nbytes)) {
        close_early(csv, files);
        return 255;
    }
    RunContext context = collect_context();
    print_header(report, p, o, context);
    Sweep sweep(o, p, csv);
    // The budget's clock runs from here: the triad and the fields' set-up count.
    sweep.start_clock();
    const auto megabytes = [](std::size_t floats) {
        char text[32];
        (void)std::snprintf(text, sizeof text, "%.1f MB", stream_megabytes(floats));
        return std::string(text);
    };
    const std::size_t floats = p.n1 * p.n2 * p.n3;
    const std::string beyond = sweep.beyond_floats() != 0
                                   ? "and at the most threads beyond the caches over 3 arrays of " +
                                         std::to_string(sweep.beyond_floats()) + " floats, " +
                                         megabytes(sweep.beyond_floats()) + ", " +
                                         std::to_string(BEYOND_CACHES_PASSES) + " passes"
                                   : "none beyond the caches, as " + no_room_beyond_caches();
    (void)std::fprintf(report,
                       "memory bandwidth (triad over 3 arrays of %zu floats, the grid's %s, %d "
                       "passes, %s; medians), roofline at %d bytes per point and step:\n",
                       floats, megabytes(floats).c_str(), STREAM_PASSES, beyond.c_str(),
                       BYTES_PER_POINT);
    // The scaling curve's thread counts too, so that every roofline comes
    // from the same moment, before any kernel run.
    std::vector<PhaseNoise> noise;
    CpuSample start = sample_cpu();
    sweep.measure_bandwidth(o.plot.empty() ? o.threads : scaling_threads(o), report);
    add_phase(&noise, "the triad", start);

    if (!reserve_fields(&p, &prev_base, &next_base, &vel_base, &nbytes)) {
        (void)std::fprintf(stderr, "vantor-tune: cannot allocate the fields (3 x %zu bytes)\n",
                           nbytes);
        release_fields(prev_base, next_base, vel_base);
        close_early(csv, files);
        return 255;
    }
    if (!o.first_touch) initialize(p.prev, p.next, p.vel, &p, nbytes);

    start = sample_cpu();
    const Searched searched = search(sweep, o);
    add_phase(&noise, "the search", start);
    PlotPlan plan;
    if (!o.plot.empty() && !sweep.results().empty()) {
        start = sample_cpu();
        plan = plot_passes(sweep, o);
        add_phase(&noise, "the plot's runs", start);
    }
    sweep.end_progress();
    print_search(report, sweep, o, searched);
    (void)std::fprintf(report, "%s\n", noise_line(noise).c_str());
    if (const std::string note = sweep.stream_note(); !note.empty())
        (void)std::fprintf(report, "note: %s\n", note.c_str());
    for (const std::string& w : noise_warnings(noise, sweep.widest_roofline_spread()))
        (void)std::fprintf(report, "warning: %s\n", w.c_str());

    int status = interrupted ? 130 : 0;
    int drawn = 2;
    const Result* best = report_best(sweep, o, plan, files, report, &drawn);
    if (best != nullptr && !o.plot.empty() && drawn != 0 && status == 0) status = drawn;
    const bool csv_whole = close_csv(csv, sweep, o, files);
    if (!csv_whole) status = 1;
    finish_context(&context);
    // An interrupted run's document stays under its temporary name, which
    // the last line gives beside the CSV's: the earlier file is not replaced.
    if (write_json(&json, tune_document(context, sweep, o, best, noise), "vantor-tune",
                   interrupted != 0) != 0 &&
        status == 0)
        status = 1;
    if (finish_outputs(&files, csv_whole, drawn == 0, &json.out) != 0) status = 1;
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
    const tune::Options o = tune::parse_options(argc, argv);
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
