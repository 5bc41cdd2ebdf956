// vantor-tune: searches thread counts, block sizes and OpenMP schedules for
// the fastest vantor run on this machine and sets it against the memory
// roofline of the kernel.
#include "driver.h"
#include "stream.h"
#include "tools.h"
#include "vantor.h"

#include <omp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int)
{
    interrupted = 1;
}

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

constexpr int MAX_THREADS = 1024;
constexpr std::size_t MAX_LIST = 100000;
constexpr long long FULL_SEARCH_LIMIT = 100;   // --search auto sweeps everything up to this
constexpr int HEAT_VALUES = 8;                 // per axis of the heat map pass
constexpr int TRIAD_REPEATS = 20;
constexpr int MAX_PASSES = 6;

// Digits only, at most INT_MAX.
int whole_number(const std::string& text, const std::string& what)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        reject(what, ": '", text, "' is not a whole number");
    long long v = 0;
    for (char ch : text) {
        v = v * 10 + (ch - '0');
        if (v > INT_MAX) reject(what, ": ", text, " is too large (at most 2147483647)");
    }
    return static_cast<int>(v);
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// "4,8,16-20,32:16:96": sorted, without duplicates.
std::vector<int> parse_list(const std::string& text, const std::string& option)
{
    std::set<int> values;
    const std::string what = option + " " + text;
    for (const std::string& item : split(text, ',')) {
        if (item.empty()) reject(what, ": empty item");
        if (item[0] == '-') reject(what, ": '", item, "' is negative");
        long long lo, step = 1, hi;
        const std::vector<std::string> colon = split(item, ':');
        const std::size_t dash = item.find('-');
        if (colon.size() == 3) {
            lo = whole_number(colon[0], what);
            step = whole_number(colon[1], what);
            hi = whole_number(colon[2], what);
            if (step < 1) reject(what, ": the step of '", item, "' must be at least 1");
        } else if (colon.size() == 1 && dash != std::string::npos) {
            lo = whole_number(item.substr(0, dash), what);
            hi = whole_number(item.substr(dash + 1), what);
        } else if (colon.size() == 1) {
            lo = hi = whole_number(item, what);
        } else {
            reject(what, ": '", item, "' is neither a value, A-B nor A:STEP:B");
        }
        if (lo > hi) reject(what, ": the range '", item, "' is empty");
        for (long long v = lo; v <= hi; v += step) {
            values.insert(static_cast<int>(v));
            if (values.size() > MAX_LIST)
                reject(what, ": more than ", std::to_string(MAX_LIST), " values");
        }
    }
    return std::vector<int>(values.begin(), values.end());
}

// An OpenMP run-time schedule as the runtime reports it back.
struct Schedule {
    int kind;    // omp_sched_t, with the monotonic flag where it matters
    int chunk;   // 0: the kind's default
    bool operator==(const Schedule& o) const { return kind == o.kind && chunk == o.chunk; }
};

constexpr int MONOTONIC = static_cast<int>(0x80000000u);

int base_kind(int kind)
{
    return kind & ~MONOTONIC;
}

// The form the runtime would report for (kind, chunk): static and auto carry
// no modifier, auto no chunk, and static without a chunk reports 0.
Schedule canonical(int kind, int chunk)
{
    const int base = base_kind(kind);
    if (base == omp_sched_static || base == omp_sched_auto) kind = base;
    if (base == omp_sched_auto) chunk = 0;
    if (base == omp_sched_static && chunk < 1) chunk = 0;
    if ((base == omp_sched_dynamic || base == omp_sched_guided) && chunk < 1) chunk = 1;
    return Schedule{kind, chunk};
}

Schedule current_schedule()
{
    omp_sched_t kind;
    int chunk;
    omp_get_schedule(&kind, &chunk);
    return canonical(static_cast<int>(kind), chunk);
}

void apply(Schedule s)
{
    omp_set_schedule(static_cast<omp_sched_t>(s.kind), s.chunk);
}

std::string kind_text(int kind)
{
    std::string t = (kind & MONOTONIC) != 0 ? "monotonic:" : "";
    switch (base_kind(kind)) {
    case omp_sched_static: return t + "static";
    case omp_sched_dynamic: return t + "dynamic";
    case omp_sched_guided: return t + "guided";
    case omp_sched_auto: return t + "auto";
    default: return t + "kind" + std::to_string(base_kind(kind));
    }
}

// OMP_SCHEDULE syntax.
std::string schedule_text(Schedule s)
{
    return kind_text(s.kind) + (s.chunk > 0 ? "," + std::to_string(s.chunk) : "");
}

// [monotonic:|nonmonotonic:]static|dynamic|guided|auto[,chunk]
Schedule parse_schedule(const std::string& text)
{
    const std::string what = "--schedule " + text;
    std::string rest = text;
    int modifier = 0;
    bool has_modifier = false;
    for (const char* m : {"monotonic:", "nonmonotonic:"}) {
        if (rest.compare(0, std::strlen(m), m) == 0) {
            has_modifier = true;
            modifier = m[0] == 'm' ? MONOTONIC : 0;
            rest = rest.substr(std::strlen(m));
        }
    }
    const std::size_t comma = rest.find(',');
    const std::string name = rest.substr(0, comma);
    int kind;
    if (name == "static") kind = omp_sched_static;
    else if (name == "dynamic") kind = omp_sched_dynamic;
    else if (name == "guided") kind = omp_sched_guided;
    else if (name == "auto") kind = omp_sched_auto;
    else
        reject(what, ": the kind must be static, dynamic, guided or auto");
    if (has_modifier && kind != omp_sched_dynamic && kind != omp_sched_guided)
        reject(what, ": only dynamic and guided take a modifier");
    int chunk = 0;
    if (comma != std::string::npos) {
        if (kind == omp_sched_auto) reject(what, ": auto takes no chunk size");
        chunk = whole_number(rest.substr(comma + 1), what);
        if (chunk < 1) reject(what, ": the chunk size must be at least 1");
    }
    return canonical(kind | modifier, chunk);
}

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

struct OptionHelp {
    const char* name;
    const char* text;
};

const OptionHelp option_help[] = {
    {"--grid N1xN2xN3", "grid points (or N1,N2,N3); default 256x300x300, the benchmark's"},
    {"--steps N", "timed steps per measurement, rounded up to even; default 20"},
    {"--threads LIST", "thread counts; default: the machine's cores"},
    {"--bx LIST", "x block sizes, multiples of 16; default: those dividing the interior"},
    {"--by LIST", "y block sizes; default 1-32 (up to the interior)"},
    {"--bz LIST", "z block sizes; default: from the whole interior down to 8, every size\n"
                  "that splits it into k nearly equal blocks, and the benchmark's 124"},
    {"--schedule LIST", "OMP_SCHEDULE-style schedules separated by ';' or given by repeating the\n"
                        "option, e.g. 'static;dynamic,4;guided,8'; default: the current one"},
    {"--repeats N", "timed runs per candidate, reported as best and median; default 3"},
    {"--budget SECONDS", "start no measurement after this many seconds of sweeping; default 180"},
    {"--init KIND", "serial: initialize once per grid (default, the benchmark's choice);\n"
                    "first-touch: initializeFT per candidate with its blocks and threads"},
    {"--search KIND", "auto (default: full up to 100 candidates, descent beyond), full, or\n"
                      "descent (coordinate descent from the benchmark's blocks)"},
    {"--csv FILE", "write every measurement as CSV; '-' prints CSV only on stdout"},
    {"--plot FILE.png", "draw a heat map over the y and z blocks and a thread-scaling curve\n"
                        "against the roofline with gnuplot; measures what they need"},
    {"--quiet", "no progress on stderr"},
    {"--help", "print this text"},
};

void print_help()
{
    std::printf("Usage: vantor-tune [options]\n"
                "Measures vantor over thread counts, block sizes and schedules, and sets\n"
                "the fastest against the memory roofline of the kernel.\n\nOptions:\n");
    std::size_t width = 0;
    for (const OptionHelp& o : option_help) width = std::max(width, std::strlen(o.name));
    for (const OptionHelp& o : option_help) {
        const std::vector<std::string> lines = split(o.text, '\n');
        for (std::size_t i = 0; i < lines.size(); i++)
            std::printf("  %-*s  %s\n", static_cast<int>(width), i == 0 ? o.name : "",
                        lines[i].c_str());
    }
    std::printf("\nLIST: values and ranges separated by commas; a range is A-B (step 1) or\n"
                "A:STEP:B, e.g. 1-4,8,16:16:64.\n"
                "Exit status: 0 done (also when the budget ran out), 1 rejected command line\n"
                "or output file, 2 the plot failed, 130 stopped by Ctrl-C (what was measured\n"
                "is still printed and written), 255 the fields cannot be allocated.\n");
}

// A Parameters record of the grid that passes every check of vantor but the
// ones the caller then breaks.
Parameters runnable(const Parameters& grid)
{
    Parameters p = grid;
    p.num_threads = 1;
    p.nreps = 2;
    p.n1_Tblock = 16;
    p.n2_Tblock = 1;
    p.n3_Tblock = 1;
    return p;
}

void check_values(const std::string& option, const std::vector<int>& values,
                  const Parameters& grid, std::size_t Parameters::*block)
{
    for (int v : values) {
        Parameters p = runnable(grid);
        if (block != nullptr) {
            p.*block = static_cast<std::size_t>(v);
        } else {
            if (v > MAX_THREADS)
                reject(option, ": ", std::to_string(v), " threads, at most ",
                       std::to_string(MAX_THREADS));
            p.num_threads = v;
        }
        const std::string message = parameter_error(&p);
        if (!message.empty()) reject(option, ": ", message);
    }
}

Parameters parse_grid(const std::string& text)
{
    std::vector<std::string> parts = split(text, 'x');
    if (parts.size() == 1) parts = split(text, ',');
    if (parts.size() != 3) reject("--grid ", text, ": expected N1xN2xN3 or N1,N2,N3");
    Parameters p{};
    p.n1 = static_cast<std::size_t>(whole_number(parts[0], "--grid " + text));
    p.n2 = static_cast<std::size_t>(whole_number(parts[1], "--grid " + text));
    p.n3 = static_cast<std::size_t>(whole_number(parts[2], "--grid " + text));
    Parameters q = runnable(p);
    const std::string message = parameter_error(&q);
    if (!message.empty()) reject("--grid ", text, ": ", message);
    if (p.n1 <= 16 || p.n2 <= 16 || p.n3 <= 16)
        reject("--grid ", text, ": no interior point; every axis needs more than 16 points");
    std::size_t nbytes;
    if (!field_bytes(&p, &nbytes)) reject("--grid ", text, ": the fields do not fit 64 bits");
    return p;
}

bool on_path(const char* program)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    for (const std::string& dir : split(path, ':')) {
        const std::string file = (dir.empty() ? "." : dir) + "/" + program;
        if (access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The search space a user would try by hand.
std::vector<int> default_bx(int interior)
{
    std::vector<int> v;
    for (int b = 16; b <= interior; b += 16)
        if (interior % b == 0) v.push_back(b);
    return v;
}

std::vector<int> default_by(int interior)
{
    std::vector<int> v;
    for (int b = 1; b <= std::min(32, interior); b++) v.push_back(b);
    return v;
}

std::vector<int> default_bz(int interior)
{
    std::set<int> v{interior};
    for (int k = 1; (interior + k - 1) / k >= 8; k++) v.insert((interior + k - 1) / k);
    if (124 < interior) v.insert(124);
    return std::vector<int>(v.begin(), v.end());
}

Options parse_options(int argc, char** argv, bool* help)
{
    Options o;
    o.grid.n1 = 256;
    o.grid.n2 = 300;
    o.grid.n3 = 300;
    *help = false;
    std::map<std::string, std::string> given;
    std::vector<std::string> schedules;
    static const std::set<std::string> valued = {
        "--grid", "--steps",  "--threads", "--bx",     "--by",  "--bz",  "--schedule",
        "--repeats", "--budget", "--init", "--search", "--csv", "--plot"};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], value;
        const std::size_t eq = arg.find('=');
        const bool inline_value = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (inline_value) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return o;
        }
        if (arg == "--quiet") {
            if (inline_value) reject("--quiet takes no value");
            o.quiet = true;
            continue;
        }
        if (valued.count(arg) == 0) reject("unknown option '", arg, "'");
        if (!inline_value) {
            if (i + 1 >= argc) reject(arg, " needs a value");
            value = argv[++i];
        }
        if (arg == "--schedule") {
            for (const std::string& s : split(value, ';'))
                if (!s.empty()) schedules.push_back(s);
            if (value.find_first_not_of(';') == std::string::npos)
                reject("--schedule needs at least one schedule");
            continue;
        }
        if (given.count(arg) != 0) reject(arg, " given twice");
        given[arg] = value;
    }

    if (given.count("--grid")) o.grid = parse_grid(given["--grid"]);
    const int i1 = static_cast<int>(o.grid.n1) - 16, i2 = static_cast<int>(o.grid.n2) - 16,
              i3 = static_cast<int>(o.grid.n3) - 16;
    if (given.count("--steps")) {
        const int steps = whole_number(given["--steps"], "--steps");
        if (steps < 1 || steps > 1000000) reject("--steps must be from 1 to 1000000");
        o.steps = even_steps(steps);
    }
    if (given.count("--repeats")) {
        o.repeats = whole_number(given["--repeats"], "--repeats");
        if (o.repeats < 1 || o.repeats > 1000) reject("--repeats must be from 1 to 1000");
    }
    if (given.count("--budget")) {
        const std::string& t = given["--budget"];
        char* end = nullptr;
        errno = 0;
        const double b = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || errno != 0 || !(b >= 0.0) || b > 1e7 ||
            t.find_first_not_of("0123456789.") != std::string::npos)
            reject("--budget ", t, ": expected seconds from 0 to 10000000");
        o.budget = b;
    }
    if (given.count("--init")) {
        const std::string& t = given["--init"];
        if (t == "first-touch") o.first_touch = true;
        else if (t != "serial") reject("--init ", t, ": expected serial or first-touch");
    }
    if (given.count("--search")) {
        const std::string& t = given["--search"];
        if (t == "full") o.search = Search::full;
        else if (t == "descent") o.search = Search::descent;
        else if (t != "auto") reject("--search ", t, ": expected auto, full or descent");
    }
    o.threads = given.count("--threads") ? parse_list(given["--threads"], "--threads")
                                         : std::vector<int>{omp_get_num_procs()};
    o.bx = given.count("--bx") ? parse_list(given["--bx"], "--bx") : default_bx(i1);
    o.by = given.count("--by") ? parse_list(given["--by"], "--by") : default_by(i2);
    o.bz = given.count("--bz") ? parse_list(given["--bz"], "--bz") : default_bz(i3);
    check_values("--threads", o.threads, o.grid, nullptr);
    check_values("--bx", o.bx, o.grid, &Parameters::n1_Tblock);
    check_values("--by", o.by, o.grid, &Parameters::n2_Tblock);
    check_values("--bz", o.bz, o.grid, &Parameters::n3_Tblock);

    const Schedule startup = current_schedule();
    o.startup = startup;
    for (const std::string& s : schedules) {
        const Schedule wanted = parse_schedule(s);
        // What the runtime keeps of it (it may normalise the chunk).
        apply(wanted);
        const Schedule kept = current_schedule();
        apply(startup);
        if (std::find(o.schedules.begin(), o.schedules.end(), kept) == o.schedules.end())
            o.schedules.push_back(kept);
    }
    if (o.schedules.empty()) o.schedules.push_back(startup);

    if (given.count("--csv")) {
        o.csv = given["--csv"];
        if (o.csv.empty()) reject("--csv needs a file name");
    }
    if (given.count("--plot")) {
        o.plot = given["--plot"];
        if (o.plot.empty()) reject("--plot needs a file name");
        if (!on_path("gnuplot"))
            reject("--plot needs gnuplot on the PATH (Debian package gnuplot-nox)");
    }
    return o;
}

// ---------------------------------------------------------------------------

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

std::string blocks_text(const Candidate& c)
{
    return std::to_string(c.bx) + "x" + std::to_string(c.by) + "x" + std::to_string(c.bz);
}

// What a failed write left in errno, which a stream need not set.
int write_error()
{
    return errno != 0 ? errno : EIO;
}

void report_csv_error(const Options& o, int error)
{
    (void)std::fprintf(stderr, "vantor-tune: cannot write %s: %s\n",
                       o.csv == "-" ? "standard output" : o.csv.c_str(), std::strerror(error));
}

std::string clock_text(double seconds)
{
    const long s = std::lround(seconds);
    char t[32];
    (void)std::snprintf(t, sizeof t, "%ld:%02ld", s / 60, s % 60);
    return t;
}

class Sweep {
public:
    Sweep(const Options& o, Parameters& p, std::FILE* csv)
        : o_(o), p_(p), csv_(csv), points_(interior_points(&p)),
          tty_(isatty(STDERR_FILENO) != 0)
    {
        build_coefficients(coeff_);
    }

    // Measures the triad at each thread count not measured yet.
    void measure_bandwidth(const std::vector<int>& threads, std::FILE* report)
    {
        for (int t : threads) {
            if (bandwidth_.count(t) != 0 || interrupted) continue;
            const double b = stream_bandwidth(p_.n1 * p_.n2 * p_.n3, t, TRIAD_REPEATS);
            bandwidth_[t] = b;
            if (b <= 0.0) {
                (void)std::fprintf(report,
                                   "  %4d thread%s no triad, its arrays cannot be allocated\n", t,
                                   t == 1 ? ": " : "s:");
                continue;
            }
            (void)std::fprintf(report,
                               "  %4d thread%s triad %9.2f GB/s, roofline %10.2f MPoints/s\n", t,
                               t == 1 ? ": " : "s:", b * 1e-9, roofline(t));
            (void)std::fflush(report);
        }
    }

    // MPoints/s the kernel would reach if memory were its only limit.
    double roofline(int threads) const
    {
        const auto it = bandwidth_.find(threads);
        return it == bandwidth_.end() ? 0.0 : it->second / BYTES_PER_POINT * 1e-6;
    }

    double percent(float rate, int threads) const
    {
        const double r = roofline(threads);
        return r > 0.0 ? 100.0 * static_cast<double>(rate) / r : 0.0;
    }

    void start_clock() { start_ = walltime(); }
    double elapsed() const { return walltime() - start_; }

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
    bool measure(const Candidate& c, const char* phase)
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
        // timed around one call.
        vantor(p_.next, p_.prev, p_.vel, coeff_, n1, n2, n3, c.threads, 2, c.bx, c.by, c.bz);
        Result r{c, phase, {}};
        for (int rep = 0; rep < o_.repeats; rep++) {
            if (rep > 0 && interrupted) break;
            const float elapsed_time = time_steps(p_.next, p_.prev, p_.vel, coeff_, n1, n2, n3,
                                                  c.threads, o_.steps, c.bx, c.by, c.bz);
            const float rate = throughput_mpoints(elapsed_time, o_.steps, points_);
            r.rates.push_back(rate);
            write_row(static_cast<int>(results_.size()) + 1, r, rep + 1, elapsed_time, rate);
        }
        std::vector<float> sorted = r.rates;
        std::sort(sorted.begin(), sorted.end());
        r.best = sorted.back();
        const std::size_t m = sorted.size();
        r.median = m % 2 == 1 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2.0f;
        index_[c] = results_.size();
        results_.push_back(r);
        measure_time_ += walltime() - begin;
        show(r);
        return true;
    }

    void end_progress()
    {
        if (tty_ && !o_.quiet && shown_) (void)std::fprintf(stderr, "\r\033[K");
        (void)std::fflush(stderr);
    }

    // errno of the first failed CSV write, 0 while every row went out.
    int csv_error() const { return csv_error_; }

    static const char* csv_header()
    {
        return "n1,n2,n3,candidate,phase,threads,n1_block,n2_block,n3_block,schedule_kind,"
               "schedule_chunk,init,repeat,steps,points,time_s,mpoints_per_s,gflops,"
               "bandwidth_gbytes_per_s,roofline_mpoints_per_s,roofline_pct";
    }

private:
    // After a failed write no row follows, so the file never has a gap.
    void write_row(int id, const Result& r, int rep, float time, float rate)
    {
        if (csv_ == nullptr || csv_error_ != 0) return;
        const Schedule s = o_.schedules[static_cast<std::size_t>(r.c.schedule)];
        const auto bw = bandwidth_.find(r.c.threads);
        errno = 0;
        const int written = std::fprintf(
            csv_,
            "%zu,%zu,%zu,%d,%s,%d,%d,%d,%d,%s,%d,%s,%d,%d,%llu,%.9g,%.9g,%.9g,%.9g,%.9g,%.6f\n",
            p_.n1, p_.n2, p_.n3, id, r.phase, r.c.threads, r.c.bx, r.c.by, r.c.bz,
            kind_text(s.kind).c_str(), s.chunk, o_.first_touch ? "first-touch" : "serial", rep,
            o_.steps, static_cast<unsigned long long>(points_), static_cast<double>(time),
            static_cast<double>(rate), static_cast<double>(gflops(rate)),
            bw == bandwidth_.end() ? 0.0 : bw->second * 1e-9, roofline(r.c.threads),
            percent(rate, r.c.threads));
        if (written < 0 || std::fflush(csv_) != 0) csv_error_ = write_error();
    }

    void show(const Result& r)
    {
        if (o_.quiet) return;
        const int done = static_cast<int>(results_.size());
        const double mean = measure_time_ / done;
        const double left = std::max(0.0, o_.budget - elapsed());
        const double eta = std::min(left, mean * std::max(0, remaining_ - 1));
        const int planned = done + std::max(0, remaining_ - 1);
        const std::string sched =
            schedule_text(o_.schedules[static_cast<std::size_t>(r.c.schedule)]);
        if (tty_) {
            const int width = 24;
            const int filled = planned > 0 ? width * done / planned : width;
            (void)std::fprintf(stderr, "\r[%s%s] %d/%d ETA %s  %dt %s %s %.0f MPoints/s\033[K",
                               std::string(static_cast<std::size_t>(filled), '#').c_str(),
                               std::string(static_cast<std::size_t>(width - filled), '.').c_str(),
                               done, planned, clock_text(eta).c_str(), r.c.threads,
                               blocks_text(r.c).c_str(), sched.c_str(),
                               static_cast<double>(r.best));
        } else {
            (void)std::fprintf(stderr,
                               "vantor-tune: %d/%d %s: %d thread%s, blocks %s, %s: best %.2f, "
                               "median %.2f MPoints/s (%.1f%% of roofline), %.1f s, ETA %s\n",
                               done, planned, r.phase, r.c.threads, r.c.threads == 1 ? "" : "s",
                               blocks_text(r.c).c_str(), sched.c_str(),
                               static_cast<double>(r.best), static_cast<double>(r.median),
                               percent(r.best, r.c.threads), elapsed(), clock_text(eta).c_str());
        }
        shown_ = true;
        (void)std::fflush(stderr);
    }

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

// The closest value of a sorted list.
int nearest(const std::vector<int>& values, int target)
{
    int best = values.front();
    for (int v : values)
        if (std::llabs(static_cast<long long>(v) - target) <
            std::llabs(static_cast<long long>(best) - target))
            best = v;
    return best;
}

// The benchmark's blocks (the whole x interior, 1, 124, cut to the grid) at
// the machine's cores, or the nearest values the lists offer.
Candidate starting_point(const Options& o)
{
    const int cores = omp_get_num_procs();
    const int x_interior = static_cast<int>(o.grid.n1) - 16;
    const int z_interior = static_cast<int>(o.grid.n3) - 16;
    return Candidate{nearest(o.threads, cores), nearest(o.bx, x_interior), nearest(o.by, 1),
                     nearest(o.bz, std::min(124, z_interior)), 0};
}

struct Axis {
    const char* name;
    std::vector<int> values;
    int Candidate::*member;
};

std::vector<Axis> axes_of(const Options& o)
{
    std::vector<int> sched;
    for (std::size_t i = 0; i < o.schedules.size(); i++) sched.push_back(static_cast<int>(i));
    return {{"threads", o.threads, &Candidate::threads},
            {"bx", o.bx, &Candidate::bx},
            {"by", o.by, &Candidate::by},
            {"bz", o.bz, &Candidate::bz},
            {"schedule", sched, &Candidate::schedule}};
}

long long space_size(const Options& o)
{
    long long n = 1;
    for (const Axis& a : axes_of(o)) n = std::min(n * static_cast<long long>(a.values.size()),
                                                  1LL << 50);
    return n;
}

const Result* best_result(const Sweep& sweep)
{
    const Result* best = nullptr;
    for (const Result& r : sweep.results())
        if (best == nullptr || r.best > best->best) best = &r;
    return best;
}

std::string search_full(Sweep& sweep, const Options& o, const Candidate& start)
{
    std::vector<Candidate> all{start};
    for (int t : o.threads)
        for (int x : o.bx)
            for (int y : o.by)
                for (int z : o.bz)
                    for (int s = 0; s < static_cast<int>(o.schedules.size()); s++)
                        if (!(Candidate{t, x, y, z, s} == start)) all.push_back({t, x, y, z, s});
    int left = static_cast<int>(all.size());
    for (const Candidate& c : all) {
        sweep.outlook(left--);
        if (!sweep.measure(c, "search")) break;
    }
    return "full cross product";
}

std::string search_descent(Sweep& sweep, const Options& o, const Candidate& start, int* passes)
{
    const std::vector<Axis> axes = axes_of(o);
    Candidate current = start;
    int later = 0;
    for (const Axis& a : axes) later += static_cast<int>(a.values.size()) - 1;
    sweep.outlook(later + 1);
    sweep.measure(current, "search");
    bool moved = true;
    *passes = 0;
    while (moved && !sweep.stopped() && *passes < MAX_PASSES) {
        moved = false;
        ++*passes;
        for (std::size_t a = 0; a < axes.size() && !sweep.stopped(); a++) {
            const Axis& axis = axes[a];
            std::vector<Candidate> line;
            for (int v : axis.values) {
                Candidate c = current;
                c.*axis.member = v;
                line.push_back(c);
            }
            int remaining = 0;
            for (const Candidate& c : line) remaining += sweep.known(c) ? 0 : 1;
            for (std::size_t b = a + 1; b < axes.size(); b++)
                remaining += static_cast<int>(axes[b].values.size()) - 1;
            for (const Candidate& c : line) {
                if (sweep.known(c)) continue;
                sweep.outlook(remaining--);
                if (!sweep.measure(c, "search")) break;
            }
            const Result* best = sweep.find(current);
            for (const Candidate& c : line) {
                const Result* r = sweep.find(c);
                if (r != nullptr && r->best > best->best) best = r;
            }
            if (!(best->c == current)) {
                current = best->c;
                moved = true;
            }
        }
    }
    std::string over;
    for (const Axis& a : axes)
        if (a.values.size() > 1) over += std::string(over.empty() ? "" : ", ") + a.name;
    return "coordinate descent over " + (over.empty() ? std::string("nothing") : over);
}

// Up to k values spread over the list, always including `must`.
std::vector<int> spread(const std::vector<int>& values, std::size_t k, int must)
{
    std::set<int> picked{must};
    if (values.size() <= k) {
        picked.insert(values.begin(), values.end());
    } else {
        for (std::size_t i = 0; i < k; i++)
            picked.insert(values[(i * (values.size() - 1) + (k - 1) / 2) / (k - 1)]);
    }
    return std::vector<int>(picked.begin(), picked.end());
}

struct PlotPlan {
    Candidate heat;                      // threads, bx and schedule of the heat map
    std::vector<int> heat_by, heat_bz;   // its rows and columns
    Candidate scaling;                   // blocks and schedule of the scaling curve
    std::vector<int> scaling_threads;
};

std::vector<int> scaling_threads(const Options& o)
{
    const int top = o.threads.back();
    std::set<int> t(o.threads.begin(), o.threads.end());
    for (int v = 1; v < top; v *= 2) t.insert(v);
    return std::vector<int>(t.begin(), t.end());
}

// The measurements the picture needs beyond the search: a grid over by and
// bz at the best threads, bx and schedule, then the best blocks at 1, 2, 4,
// ... threads up to the largest of the list.
PlotPlan plot_passes(Sweep& sweep, const Options& o)
{
    PlotPlan plan;
    plan.heat = best_result(sweep)->c;
    plan.heat_by = spread(o.by, HEAT_VALUES, plan.heat.by);
    plan.heat_bz = spread(o.bz, HEAT_VALUES, plan.heat.bz);
    std::vector<Candidate> todo;
    for (int y : plan.heat_by)
        for (int z : plan.heat_bz) {
            Candidate c = plan.heat;
            c.by = y;
            c.bz = z;
            if (!sweep.known(c)) todo.push_back(c);
        }
    int left = static_cast<int>(todo.size()) + static_cast<int>(scaling_threads(o).size());
    for (const Candidate& c : todo) {
        sweep.outlook(left--);
        if (!sweep.measure(c, "heatmap")) break;
    }
    plan.scaling = best_result(sweep)->c;
    plan.scaling_threads = scaling_threads(o);
    for (int t : plan.scaling_threads) {
        Candidate c = plan.scaling;
        c.threads = t;
        if (sweep.known(c)) continue;
        sweep.outlook(left--);
        if (!sweep.measure(c, "scaling")) break;
    }
    return plan;
}

// Single quotes inside a gnuplot string are doubled.
std::string gnuplot_string(const std::string& s)
{
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return q + "'";
}

std::string category_tics(const std::vector<int>& values)
{
    std::string t = "(";
    for (std::size_t i = 0; i < values.size(); i++)
        t += (i ? ", " : "") + std::string("\"") + std::to_string(values[i]) + "\" " +
             std::to_string(i);
    return t + ")";
}

// 0 when the PNG was written.
int draw(const Sweep& sweep, const Options& o, const PlotPlan& plan)
{
    // NOLINTNEXTLINE(cert-env33-c): a constant command; no user text reaches the shell
    std::FILE* gp = popen("gnuplot", "w");
    if (gp == nullptr) {
        (void)std::fprintf(stderr, "vantor-tune: cannot start gnuplot: %s\n", std::strerror(errno));
        return 2;
    }
    const std::string heat_sched =
        schedule_text(o.schedules[static_cast<std::size_t>(plan.heat.schedule)]);
    const std::string scale_sched =
        schedule_text(o.schedules[static_cast<std::size_t>(plan.scaling.schedule)]);
    // A failed write leaves the stream's error flag, read once before pclose.
    (void)std::fprintf(gp, "set terminal pngcairo size 1280,540 font 'sans,10' noenhanced\n");
    (void)std::fprintf(gp, "set output %s\n", gnuplot_string(o.plot).c_str());
    (void)std::fprintf(gp, "$heat << EOD\n");
    for (std::size_t i = 0; i < plan.heat_by.size(); i++)
        for (std::size_t j = 0; j < plan.heat_bz.size(); j++) {
            Candidate c = plan.heat;
            c.by = plan.heat_by[i];
            c.bz = plan.heat_bz[j];
            if (const Result* r = sweep.find(c))
                (void)std::fprintf(gp, "%zu %zu %.2f\n", i, j, static_cast<double>(r->best));
        }
    (void)std::fprintf(gp, "EOD\n$scale << EOD\n");
    for (int t : plan.scaling_threads) {
        Candidate c = plan.scaling;
        c.threads = t;
        const Result* r = sweep.find(c);
        char rate[32] = "NaN", roof[32] = "NaN";
        if (r != nullptr)
            (void)std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(r->best));
        if (sweep.roofline(t) > 0.0)
            (void)std::snprintf(roof, sizeof roof, "%.2f", sweep.roofline(t));
        (void)std::fprintf(gp, "%d %s %s\n", t, rate, roof);
    }
    (void)std::fprintf(gp, "EOD\n");
    (void)std::fprintf(gp,
                       "set multiplot layout 1,2 title 'vantor-tune: grid %zux%zux%zu, %d steps, "
                       "best of %d'\n",
                       o.grid.n1, o.grid.n2, o.grid.n3, o.steps, o.repeats);
    (void)std::fprintf(gp,
                       "set title 'MPoints/s over the y and z blocks at bx=%d, %d thread%s, %s'\n"
                       "set xlabel 'by (n2_Tblock)'\nset ylabel 'bz (n3_Tblock)'\n"
                       "set xtics %s\nset ytics %s\n"
                       "set xrange [-0.5:%zu.5]\nset yrange [-0.5:%zu.5]\n"
                       "set palette rgbformulae 33,13,10\nset tics out\n"
                       "plot $heat using 1:2:(0.5):(0.5):3 with boxxyerror fill solid noborder "
                       "lc palette notitle, $heat using 1:2:(sprintf('%%.0f', $3)) with labels "
                       "font ',7' notitle\n",
                       plan.heat.bx, plan.heat.threads, plan.heat.threads == 1 ? "" : "s",
                       heat_sched.c_str(),
                       category_tics(plan.heat_by).c_str(), category_tics(plan.heat_bz).c_str(),
                       plan.heat_by.size() - 1, plan.heat_bz.size() - 1);
    (void)std::fprintf(gp,
                       "unset colorbox\nset autoscale\nset xtics auto\nset ytics auto\n"
                       "set title 'thread scaling at blocks %s, %s'\n"
                       "set xlabel 'threads'\nset ylabel 'MPoints/s'\nset yrange [0:*]\n"
                       "set xrange [0:*]\nset key below\nset grid\n"
                       "plot $scale using 1:2 with linespoints pt 7 lw 2 title 'vantor', "
                       "$scale using 1:3 with linespoints dt 2 lw 2 title "
                       "'memory roofline (triad / %d bytes per point)'\n"
                       "unset multiplot\n",
                       blocks_text(plan.scaling).c_str(), scale_sched.c_str(), BYTES_PER_POINT);
    const bool sent = std::fflush(gp) == 0 && std::ferror(gp) == 0;
    const int status = pclose(gp);
    struct stat st;
    if (!sent || status != 0 || stat(o.plot.c_str(), &st) != 0 || st.st_size == 0) {
        (void)std::fprintf(stderr, "vantor-tune: gnuplot could not draw %s\n", o.plot.c_str());
        return 2;
    }
    return 0;
}

void print_table(const Sweep& sweep, const Options& o, std::FILE* out)
{
    std::vector<const Result*> ranked;
    for (const Result& r : sweep.results()) ranked.push_back(&r);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Result* a, const Result* b) { return a->best > b->best; });
    if (ranked.size() > 10) ranked.resize(10);
    int sw = 8;
    for (const Result* r : ranked)
        sw = std::max(sw, static_cast<int>(
                              schedule_text(o.schedules[static_cast<std::size_t>(r->c.schedule)])
                                  .size()));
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
    if (!(s == o.startup)) env += "OMP_SCHEDULE=" + schedule_text(s) + " ";
#ifdef MODEL_CPU
    // This configuration takes its team size from the runtime, not the argument.
    env += "OMP_NUM_THREADS=" + std::to_string(best.c.threads) + " ";
#endif
    char line[160];
    (void)std::snprintf(line, sizeof line, "vantor %zu %zu %zu %d %d %d %d %d", o.grid.n1,
                        o.grid.n2, o.grid.n3, best.c.threads, o.steps, best.c.bx, best.c.by,
                        best.c.bz);
    return env + line;
}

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

int main(int argc, char** argv)
{
    enable_flush_to_zero();
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESETHAND;   // a second Ctrl-C ends the program at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    Options o;
    try {
        bool help;
        o = parse_options(argc, argv, &help);
        if (help) {
            print_help();
            return 0;
        }
    } catch (const Rejected& r) {
        (void)std::fprintf(stderr, "vantor-tune: %s\nTry 'vantor-tune --help'.\n",
                           r.message.c_str());
        return 1;
    }
    return run(o);
}
