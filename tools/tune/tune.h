// vantor-tune's parts and what they share: the options, schedules,
// candidates and their results, and the sweep that measures them. Each
// part's file says what it holds; main.cpp runs them in order.
#pragma once

#include "context.h"
#include "noise.h"
#include "driver.h"
#include "omp_env.h"
#include "output_file.h"
#include "progress.h"
#include "run_options.h"
#include "stream.h"
#include "vantor.h"

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace tune {

// Set by the first Ctrl-C: the sweep stops after the run in progress.
extern volatile std::sig_atomic_t interrupted;

// The message is the parts in order, appended into one string.
template <typename... Parts>
[[noreturn]] void reject(const Parts&... parts)
{
    std::string message;
    ((message += parts), ...);
    option_error(message);
}

// Lists and schedules as the options write them (tools/common/options.h,
// src/omp_env.h).
using ::apply;
using ::current_schedule;
using ::kind_text;
using ::Schedule;
using ::schedule_text;
using ::split;
std::vector<int> parse_list(const std::string& text, const std::string& option);
// lists.cpp: a --schedule value, or the command line rejected.
Schedule parse_schedule(const std::string& text);

// options.cpp: the command line and --help.
enum class Search { automatic, full, descent };

struct Options {
    Parameters grid{};  // n1, n2, n3; everything else per candidate
    int steps = 20;     // already even
    std::vector<int> threads, bx, by, bz;
    std::vector<Schedule> schedules;
    Schedule startup{0, 0};  // the run-time schedule vantor would get here
    int repeats = 3;
    double budget = 180.0;
    bool first_touch = false;
    Search search = Search::automatic;
    std::string csv, plot;
    bool quiet = false;
};

void print_help();
Options parse_options(int argc, char** argv);

struct Candidate {
    int threads, bx, by, bz, schedule;  // schedule: index into Options::schedules
    auto key() const { return std::tie(threads, bx, by, bz, schedule); }
    bool operator<(const Candidate& o) const { return key() < o.key(); }
    bool operator==(const Candidate& o) const { return key() == o.key(); }
};

struct Result {
    Candidate c;
    const char* phase;
    int steps;                 // per timed run: --steps, or fewer to fit the budget
    std::vector<float> rates;  // MPoints/s of each timed run
    float best = 0.0f, median = 0.0f;
};

// sweep.cpp (measuring, the roofline) and output.cpp (CSV rows, progress).
class Sweep {
public:
    Sweep(const Options& o, Parameters& p, std::FILE* csv);

    // Measures the triad at each thread count not measured yet.
    void measure_bandwidth(const std::vector<int>& threads, std::FILE* report);

    // MPoints/s the kernel would reach if memory were its only limit: the
    // triad over the grid's own size.
    double roofline(int threads) const;
    double percent(float rate, int threads) const;
    // (largest - smallest) / median of the triad's passes at that thread
    // count, and the widest over all.
    double roofline_spread(int threads) const;
    double widest_roofline_spread() const;
    // Floats per array of the triad beyond the caches; 0 where the memory
    // has no room for it.
    std::size_t beyond_floats() const { return beyond_floats_; }
    // The two triads at that thread count (beyond the caches only at the
    // most threads); null where none ran.
    const StreamRate* grid_stream(int threads) const;
    const StreamRate* beyond_stream(int threads) const;
    // "" or the note that the two triads differ beyond their spread.
    std::string stream_note() const;

    void start_clock();
    double elapsed() const;

    // Interrupted, or out of budget once there is a result to show.
    bool stopped() const { return interrupted || (!results_.empty() && elapsed() >= o_.budget); }
    // A measurement was refused because the sweep had stopped.
    bool cut() const { return cut_; }
    // Candidates measured with fewer steps or runs than asked, to fit the budget.
    int shortened() const { return shortened_; }

    bool known(const Candidate& c) const { return index_.count(c) != 0; }
    const Result* find(const Candidate& c) const
    {
        const auto it = index_.find(c);
        return it == index_.end() ? nullptr : &results_[it->second];
    }
    const std::vector<Result>& results() const { return results_; }

    // How many more measurements the current plan expects, for the ETA.
    void outlook(int remaining) { remaining_ = remaining; }

    // Measures a new candidate; false when the sweep has stopped first.
    bool measure(const Candidate& c, const char* phase);

    void end_progress();

    // errno of the first failed CSV write, 0 while every row went out.
    int csv_error() const { return csv_error_; }

    static const char* csv_header();

private:
    void write_row(int id, const Result& r, int rep, float time, float rate);
    void show(const Result& r);
    // Steps and runs of a candidate that fit what is left of the budget, at
    // `step_time` seconds per step.
    void fit_budget(double step_time, int* steps, int* repeats);

    const Options& o_;
    Parameters& p_;
    std::FILE* csv_;
    std::uint64_t points_;
    Progress progress_;
    float coeff_[HALF_LENGTH + 1];
    struct Streams {
        StreamRate grid, beyond;
    };
    std::map<int, Streams> streams_;  // per thread count
    std::size_t beyond_floats_ = 0;
    std::vector<Result> results_;
    std::map<Candidate, std::size_t> index_;
    double start_ = 0.0, measure_time_ = 0.0;
    int remaining_ = 0;
    bool cut_ = false;
    int shortened_ = 0;
    int csv_error_ = 0;
};

// search.cpp: which candidates are measured.
Candidate starting_point(const Options& o);
long long space_size(const Options& o);
const Result* best_result(const Sweep& sweep);
std::string search_full(Sweep& sweep, const Options& o, const Candidate& start);
std::string search_descent(Sweep& sweep, const Options& o, const Candidate& start, int* passes);

// plot.cpp: the picture's own measurements and the gnuplot script.
struct PlotPlan {
    Candidate heat;                     // threads, bx and schedule of the heat map
    std::vector<int> heat_by, heat_bz;  // its rows and columns
    Candidate scaling;                  // blocks and schedule of the scaling curve
    std::vector<int> scaling_threads;
};

std::vector<int> scaling_threads(const Options& o);
PlotPlan plot_passes(Sweep& sweep, const Options& o);
int draw(const Sweep& sweep, const Options& o, const PlotPlan& plan, const std::string& path);

// files.cpp: the output files (output_file.h) and Ctrl-C.
struct Outputs {
    OutputFile csv, plot;
};

// The first Ctrl-C sets `interrupted`; the second prints why the program
// stops and ends it by the signal.
void catch_interrupts();
// Checks every output of o and creates its temporary file, and that the
// JSON file json ("" for none) is not one of them; "" or the one line saying
// why not (nothing is left behind then).
std::string prepare_outputs(const Options& o, Outputs* out, const std::string& json);
// Closes and removes the temporary files.
void discard_outputs(Outputs* out);
// Closes the run's files: a complete run's take their names (a CSV cut short
// by a failed write keeps its temporary one), an interrupted run's keep
// theirs, which a line names with the kept document's (json); a plot not
// drawn, or not whole, is removed. 0, or 1 when a name could not be given.
int finish_outputs(Outputs* out, bool csv_whole, bool plot_drawn, const OutputFile* json);

// output.cpp: the table, the command line, CSV errors.
std::string blocks_text(const Candidate& c);
int write_error();
void report_csv_error(const Options& o, int error, const std::string& note = "");
void print_table(const Sweep& sweep, const Options& o, std::FILE* out);
std::string vantor_command(const Result& best, const Options& o);

// results.cpp: the result file.
nlohmann::ordered_json tune_document(const RunContext& c, const Sweep& sweep, const Options& o,
                                     const Result* best, const std::vector<PhaseNoise>& noise);

}  // namespace tune
