// vantor-tune's command line: the options, their defaults (the search space
// a user would try by hand), the checks they share with vantor's arguments,
// and --help.
#include "tune.h"

#include "geometry.h"

#include "gnuplot.h"
#include "text.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

namespace tune {

namespace {

// The defaults named in these texts are written by hand: a change to parse_options, read_lists or
// a default_ function needs the same change here. --json and --help are listed although the rules
// in parse_options leave them out, because tune_main deals with both before it calls that
// function.
const HelpEntry option_help[] = {
    {"--grid N1xN2xN3", "grid points (or N1,N2,N3); default 256x300x300, the benchmark's"},
    {"--steps N", "timed steps per measurement, rounded up to even; default 20"},
    {"--threads LIST", "thread counts; default: the machine's cores"},
    {"--bx LIST", "x block sizes, multiples of 16; default: those dividing the interior"},
    {"--by LIST", "y block sizes; default 1-32 (up to the interior)"},
    {"--bz LIST",
     "z block sizes; default: from the whole interior down to 8, every size\n"
     "that splits it into k nearly equal blocks, the benchmark's 124, and 48"},
    {"--schedule LIST",
     "OMP_SCHEDULE-style schedules separated by ';' or given by repeating the\n"
     "option, e.g. 'static;dynamic,4;guided,8'; default: the current one"},
    {"--repeats N", "timed runs per candidate, reported as best and median; default 3"},
    {"--budget SECONDS",
     "bound of the whole run, default 180: no candidate starts after it, and\n"
     "a candidate's runs get fewer steps to fit it; the run ends within it\n"
     "plus 4 kernel steps of one candidate, the triad and gnuplot's drawing"},
    {"--init KIND",
     "serial: initialize once per grid (default, the benchmark's choice);\n"
     "first-touch: initializeFT per candidate with its blocks and threads"},
    {"--search KIND",
     "auto (default: full up to 100 candidates, descent beyond), full, or\n"
     "descent (coordinate descent from the benchmark's blocks)"},
    {"--csv FILE", "write every measurement as CSV; '-' prints CSV only on stdout"},
    {"--json FILE",
     "context and every measurement as JSON (docs/json.md); '-' prints JSON\n"
     "only on stdout, the report on stderr"},
    {"--plot FILE.png",
     "draw a heat map over the y and z blocks and a thread-scaling curve\n"
     "against the roofline with gnuplot; measures what they need"},
    {"--quiet", "no progress line (drawn only where stderr is a terminal)"},
    {"--help", "print this text"},
};

}  // namespace

void print_help()
{
    std::printf(
        "Usage: vantor-tune [options]\n"
        "Measures vantor over thread counts, block sizes and schedules, and sets\n"
        "the fastest against the memory roofline of the kernel.\n\nOptions:\n");
    print_help_table(std::begin(option_help), std::end(option_help),
                     help_width(std::begin(option_help), std::end(option_help)));
    std::printf(
        "\nLIST: values and ranges separated by commas; a range is A-B (step 1) or\n"
        "A:STEP:B, e.g. 1-4,8,16:16:64.\n"
        "VANTOR_TARGET in the environment names the kernel's vector target\n"
        "(default: the best one this build and CPU have); the OpenMP runtime's\n"
        "variables (OMP_NUM_THREADS, OMP_SCHEDULE, ...) are checked before it starts.\n"
        "Options and their checks: docs/options.md.\n"
        "Files are checked before anything is measured, written as FILE.PID.partial\n"
        "and renamed to FILE when the run is complete; an interrupted run leaves them\n"
        "under those names, which its last line gives.\n"
        "Exit status: 0 done (also when the budget ran out), 1 rejected command line\n"
        "or output file, 2 the plot failed, 130 stopped by Ctrl-C (what was measured\n"
        "is still printed and written), 255 the fields cannot be allocated; a second\n"
        "Ctrl-C ends it at once by the signal.\n");
}

namespace {

// label: the option and its text, or the option and "(default)".
void check_values(const std::string& label, const std::vector<int>& values, const Parameters& grid,
                  std::size_t Parameters::*block)
{
    // Every value is tried alone, in a fresh copy of the grid's parameters, so an error belongs to
    // that value and not to a combination. A null block means the values are thread counts;
    // otherwise it selects the Parameters field that takes the value.
    for (int v : values) {
        Parameters p = runnable(grid);
        if (block != nullptr) {
            p.*block = static_cast<std::size_t>(v);
        } else if (v < 1 || v > max_threads()) {
            reject(label, ": ", std::to_string(v), " is not a whole number from 1 to ",
                   std::to_string(max_threads()));
        }
        // For thread counts p is still what runnable(grid) gave, so this call then judges the grid
        // alone. For blocks it judges the grid with that one block size put in.
        const std::string message = parameter_error(&p);
        if (!message.empty()) reject(label, ": ", message);
    }
}

// The search space a user would try by hand.
std::vector<int> default_bx(int interior)
{
    // Candidates go up in steps of 16 and stay if they divide the interior: 240 gives 16, 48, 80
    // and 240. An interior that is not itself a multiple of 16 gives an empty list.
    std::vector<int> v;
    for (int b = 16; b <= interior; b += 16)
        if (interior % b == 0) v.push_back(b);
    return v;
}

std::vector<int> default_by(int interior)
{
    // An interior below 32 caps the list, so 20 rows give 1 to 20.
    std::vector<int> v;
    for (int b = 1; b <= std::min(32, interior); b++) v.push_back(b);
    return v;
}

std::vector<int> default_bz(int interior)
{
    // Starting from the interior keeps the list from being empty when the interior is below 8 and
    // the loop adds nothing. The set drops the repeats that rounding produces and keeps the sizes
    // ascending. The two fixed sizes join if they are smaller than the interior.
    std::set<int> v{interior};
    // Rounding up makes k blocks enough: 100 in 3 parts gives 34, 34 and 32, where 33 would leave
    // a fourth block of one layer. For 100 the loop yields 100, 50, 34, 25, 20, 17, 15, 13, 12,
    // 10, 9 and 8, and stops at k = 15, where the size falls to 7.
    for (int k = 1; (interior + k - 1) / k >= 8; k++) v.insert((interior + k - 1) / k);
    // The benchmark's depth, and the one that suits blocks a few rows tall.
    for (int b : {DEFAULT_N3_TBLOCK, 48})
        if (b < interior) v.insert(b);
    return std::vector<int>(v.begin(), v.end());
}

// The lists of candidates' threads and blocks, given or by default, each
// value checked as vantor would take it.
void read_lists(const std::map<std::string, std::string>& given, Options* o)
{
    const int i1 = static_cast<int>(o->grid.n1) - INTERIOR_MARGIN,
              i2 = static_cast<int>(o->grid.n2) - INTERIOR_MARGIN,
              i3 = static_cast<int>(o->grid.n3) - INTERIOR_MARGIN;
    // A list that was given replaces the default entirely; the two are not merged.
    const auto list = [&](const std::string& name, const std::vector<int>& fallback) {
        const auto it = given.find(name);
        return it != given.end() ? parse_list(it->second, name) : fallback;
    };
    o->threads = list("--threads", {default_threads()});
    o->bx = list("--bx", default_bx(i1));
    o->by = list("--by", default_by(i2));
    o->bz = list("--bz", default_bz(i3));
    // The label quotes the user's own text, so a rejected value can be traced to what was typed,
    // or to a default that does not suit the grid.
    auto label = [&](const std::string& name) {
        const auto it = given.find(name);
        return name + " " + (it != given.end() ? quoted(it->second) : "(default)");
    };
    check_values(label("--threads"), o->threads, o->grid, nullptr);
    check_values(label("--bx"), o->bx, o->grid, &Parameters::n1_Tblock);
    check_values(label("--by"), o->by, o->grid, &Parameters::n2_Tblock);
    check_values(label("--bz"), o->bz, o->grid, &Parameters::n3_Tblock);
}

// Each schedule as the runtime keeps it (it may normalise the chunk), once;
// the one at start-up where none is given.
std::vector<Schedule> kept_schedules(const std::vector<std::string>& texts, Schedule startup)
{
    // Each schedule is set in the OpenMP runtime and read back, and the start-up schedule is
    // restored before the next text is parsed, so a rejected text leaves the runtime as it was
    // found. Duplicates are compared after reading back, so two spellings that the runtime turns
    // into the same schedule count once. The order of first appearance is kept.
    std::vector<Schedule> schedules;
    for (const std::string& s : texts) {
        const Schedule wanted = parse_schedule(s);
        apply(wanted);
        const Schedule kept = current_schedule();
        apply(startup);
        if (std::find(schedules.begin(), schedules.end(), kept) == schedules.end())
            schedules.push_back(kept);
    }
    // The result has at least one entry. Candidates hold an index into this list, not a schedule,
    // so its order must not change once they exist.
    if (schedules.empty()) schedules.push_back(startup);
    return schedules;
}

}  // namespace

// The order of the steps matters: the grid is read before the lists, whose defaults and checks
// depend on its interior, and the start-up schedule is read before kept_schedules starts changing
// the runtime's setting.
Options parse_options(int argc, char** argv)
{
    Options o;
    o.grid.n1 = 256;
    o.grid.n2 = 300;
    o.grid.n3 = 300;
    // The first flag says that the option takes a value, the second that it may be repeated.
    // --schedule is the one option with the second flag, and the loop below reads all its values
    // but just the first of the others.
    static const std::vector<OptionRule> rules = {
        {"--grid", true, false},    {"--steps", true, false},   {"--threads", true, false},
        {"--bx", true, false},      {"--by", true, false},      {"--bz", true, false},
        {"--schedule", true, true}, {"--repeats", true, false}, {"--budget", true, false},
        {"--init", true, false},    {"--search", true, false},  {"--csv", true, false},
        {"--plot", true, false},    {"--quiet", false, false}};
    std::map<std::string, std::string> given;
    std::vector<std::string> schedules;
    // The leading :: is needed: without it the name would find this function, not the shared
    // parser.
    for (const auto& [name, values] : ::parse_options(argc, argv, rules)) {
        if (name == "--quiet") {
            o.quiet = true;
        } else if (name == "--schedule") {
            for (const std::string& value : values) {
                // Empty pieces are skipped, so 'static;;dynamic,4' gives two schedules. A value
                // that is empty or holds nothing but semicolons is rejected below, rather than
                // quietly falling back to the start-up schedule.
                for (const std::string& s : split(value, ';'))
                    if (!s.empty()) schedules.push_back(s);
                if (value.find_first_not_of(';') == std::string::npos)
                    reject("--schedule needs at least one schedule");
            }
        } else {
            given[name] = values.front();
        }
    }

    if (given.count("--grid")) o.grid = parse_grid("--grid", given["--grid"]);
    if (given.count("--steps"))
        o.steps = even_steps(whole_number("--steps", given["--steps"], 1, 1000000));
    if (given.count("--repeats"))
        o.repeats = whole_number("--repeats", given["--repeats"], 1, 1000);
    if (given.count("--budget")) o.budget = seconds("--budget", given["--budget"], 1e7);
    if (given.count("--init")) {
        // "serial" changes nothing but is accepted, so that the default can be spelled out;
        // --search treats "auto" the same way.
        const std::string& t = given["--init"];
        if (t == "first-touch") o.first_touch = true;
        else if (t != "serial") reject("--init ", quoted(t), " is not serial or first-touch");
    }
    if (given.count("--search")) {
        const std::string& t = given["--search"];
        if (t == "full") o.search = Search::full;
        else if (t == "descent") o.search = Search::descent;
        else if (t != "auto") reject("--search ", quoted(t), " is not auto, full or descent");
    }
    read_lists(given, &o);
    // This must come before kept_schedules, which restores this value after each trial.
    // vantor_command also compares the best schedule with it.
    o.startup = current_schedule();
    o.schedules = kept_schedules(schedules, o.startup);

    if (given.count("--csv")) {
        o.csv = given["--csv"];
        if (o.csv.empty()) reject("--csv needs a file name");
    }
    if (given.count("--plot")) {
        o.plot = given["--plot"];
        if (o.plot.empty()) reject("--plot needs a file name");
        // Looked up now, so that a missing gnuplot is reported before the search and not after
        // minutes of measuring.
        if (!gnuplot_on_path())
            reject("--plot needs gnuplot on the PATH (Debian package gnuplot-nox)");
    }
    return o;
}

}  // namespace tune
