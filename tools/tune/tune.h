// vantor-tune's parts and what they share: the options, schedules,
// candidates and their results, and the sweep that measures them. Each
// part's file says what it holds; main.cpp runs them in order.
#pragma once

#include "context.h"
#include "driver.h"
#include "vantor.h"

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

// A rejected command line: the message goes to stderr, the status is 1.
struct Rejected {
    std::string message;
};

// The message is the parts in order, appended into one string.
template <typename... Parts>
[[noreturn]] void reject(const Parts&... parts)
{
    std::string message;
    ((message += parts), ...);
    throw Rejected{message};
}

constexpr int TRIAD_REPEATS = 20;

// lists.cpp: numbers, lists and schedules as the options write them.
int whole_number(const std::string& text, const std::string& what);
std::vector<std::string> split(const std::string& text, char sep);
std::vector<int> parse_list(const std::string& text, const std::string& option);

// An OpenMP run-time schedule as the runtime reports it back.
struct Schedule {
    int kind;    // omp_sched_t, with the monotonic flag where it matters
    int chunk;   // 0: the kind's default
    bool operator==(const Schedule& o) const { return kind == o.kind && chunk == o.chunk; }
};

Schedule current_schedule();
void apply(Schedule s);
std::string kind_text(int kind);
std::string schedule_text(Schedule s);
Schedule parse_schedule(const std::string& text);

// options.cpp: the command line and --help.
enum class Search { automatic, full, descent };

struct Options {
    Parameters grid{};          // n1, n2, n3; everything else per candidate
    int steps = 20;             // already even
    std::vector<int> threads, bx, by, bz;
    std::vector<Schedule> schedules;
    Schedule startup{0, 0};     // the run-time schedule vantor would get here
    int repeats = 3;
    double budget = 180.0;
    bool first_touch = false;
    Search search = Search::automatic;
    std::string csv, plot;
    bool quiet = false;
};

void print_help();
Options parse_options(int argc, char** argv, bool* help);

struct Candidate {
    int threads, bx, by, bz, schedule;   // schedule: index into Options::schedules
    auto key() const { return std::tie(threads, bx, by, bz, schedule); }
    bool operator<(const Candidate& o) const { return key() < o.key(); }
    bool operator==(const Candidate& o) const { return key() == o.key(); }
};

struct Result {
    Candidate c;
    const char* phase;
    std::vector<float> rates;   // MPoints/s of each timed run
    float best = 0.0f, median = 0.0f;
};

// sweep.cpp (measuring, the roofline) and output.cpp (CSV rows, progress).
class Sweep {
public:
    Sweep(const Options& o, Parameters& p, std::FILE* csv);

    // Measures the triad at each thread count not measured yet.
    void measure_bandwidth(const std::vector<int>& threads, std::FILE* report);

    // MPoints/s the kernel would reach if memory were its only limit.
    double roofline(int threads) const;
    double percent(float rate, int threads) const;

    void start_clock();
    double elapsed() const;

    // Interrupted, or out of budget once there is a result to show.
    bool stopped() const
    {
        return interrupted || (!results_.empty() && elapsed() >= o_.budget);
    }
    // A measurement was refused because the sweep had stopped.
    bool cut() const { return cut_; }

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

    const Options& o_;
    Parameters& p_;
    std::FILE* csv_;
    std::uint64_t points_;
    bool tty_;
    float coeff_[HALF_LENGTH + 1];
    std::map<int, double> bandwidth_;   // bytes/s per thread count
    std::vector<Result> results_;
    std::map<Candidate, std::size_t> index_;
    double start_ = 0.0, measure_time_ = 0.0;
    int remaining_ = 0;
    bool shown_ = false, cut_ = false;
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
    Candidate heat;                      // threads, bx and schedule of the heat map
    std::vector<int> heat_by, heat_bz;   // its rows and columns
    Candidate scaling;                   // blocks and schedule of the scaling curve
    std::vector<int> scaling_threads;
};

std::vector<int> scaling_threads(const Options& o);
PlotPlan plot_passes(Sweep& sweep, const Options& o);
int draw(const Sweep& sweep, const Options& o, const PlotPlan& plan);

// output.cpp: the table, the command line, CSV errors.
std::string blocks_text(const Candidate& c);
int write_error();
void report_csv_error(const Options& o, int error);
void print_table(const Sweep& sweep, const Options& o, std::FILE* out);
std::string vantor_command(const Result& best, const Options& o);

// results.cpp: the result file.
nlohmann::ordered_json tune_document(const RunContext& c, const Sweep& sweep, const Options& o,
                                     const Result* best);

}  // namespace tune
