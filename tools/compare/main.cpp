// vantor-compare: result files of the companion programs side by side, the
// throughput of each variant against the first file's, and a warning for
// each context field that makes two figures hard to compare.
#include "compare.h"
#include "fleet.h"
#include "gate.h"
#include "history.h"
#include "options.h"
#include "plot.h"
#include "program.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace compare;

// Printed through a %s by print_help and not used as a format itself, so a per cent sign added
// here would need no doubling.
const char* const usage =
    "Usage: vantor-compare [options] A.json B.json [more.json ...]\n"
    "   or: vantor-compare --baseline A.json [--tolerance P] B.json [more.json ...]\n"
    "   or: vantor-compare --history [--plot F.png] DIR|FILE ...\n"
    "   or: vantor-compare --fleet [--tolerance P] DIR|FILE ...\n"
    "\n"
    "Sets result files of vantor-bench, vantor-verify, vantor-tune or vantor-mpi\n"
    "(their --json, or VANTOR_MPI_JSON) side by side: each variant's median\n"
    "throughput and the spread of its repeats, the ratio of every later file to\n"
    "the first (B/A, ...), and whether the difference of the medians exceeds the\n"
    "larger spread. A warning line names each context field that differs, and\n"
    "each file whose run saw high steal or a roofline spread over its rounds.\n";

// A line break inside a text starts a continuation line of the same entry. The refusal that
// --allow-context-drift lifts is decided by gate_drift, so its list of fields here has to follow
// that function and the message in run_gate.
const HelpEntry options_help[] = {
    {"--csv",
     "CSV only on standard output: a row per variant and file\n"
     "(warnings and the gate's lines on standard error)"},
    {"--baseline A.json",
     "gate the later files on A: status 2 when a variant of\n"
     "one is slower than A's beyond the tolerance, or missing"},
    {"--tolerance P",
     "per cent of A's median a variant may be slower;\n"
     "default: the larger spread of the two files' repeats"},
    {"--fleet",
     "one result file per node (the node sweep's): each node\n"
     "against the median of the others, status 2 when one\n"
     "is slower beyond the tolerance; a directory stands for\n"
     "its .json files"},
    {"--allow-context-drift",
     "gate even where the grid, kernel target, thread\n"
     "count, L2 or L3 size or vector features differ"},
    {"--history",
     "a row per file in time order with the context fields\n"
     "that changed; a directory stands for its .json files"},
    {"--plot F.png",
     "with --history: each variant's throughput and each\n"
     "run's roofline over the history, drawn by gnuplot"},
    {"--help", "this text"},
};

// These are the values compare_main returns. A change to a return in run_gate, run_history or the
// loading loop has to be matched here.
const HelpEntry status_help[] = {
    {"0", "compared; with --baseline, no variant slower beyond\nthe tolerance"},
    {"1",
     "a file cannot be read or is not a result file, a\n"
     "rejected command line, a plot not written, or a gate\n"
     "refused: another grid, kernel target or thread count,\n"
     "or no spread to judge by"},
    {"2",
     "with --baseline: a variant slower beyond the\ntolerance, or missing; with --fleet: a node "
     "so"},
};

void print_help()
{
    // One width, taken from the options, serves both tables, so the short status numbers get their
    // texts in the same column as the options.
    const std::size_t width = help_width(std::begin(options_help), std::end(options_help));
    std::printf("%s\noptions:\n", usage);
    print_help_table(std::begin(options_help), std::end(options_help), width);
    std::printf("\nexit status:\n");
    print_help_table(std::begin(status_help), std::end(status_help), width);
}

// The format has to consume exactly one double, since the compiler cannot check it against v here.
// Output beyond 63 characters is cut off, not written past the buffer.
std::string number(double v, const char* format)
{
    char t[64];
    (void)std::snprintf(t, sizeof t, format, v);
    return t;
}

// Writes the long form, one line per variant and file. A variant that a file does not have gets no
// line at all, unlike the table, which shows a dash.
void print_csv(const std::vector<ResultFile>& files)
{
    std::printf(
        "variant,label,file,median_mpoints_per_s,spread_mpoints_per_s,repeats,ratio_to_a,"
        "beyond_spread\n");
    for (const Row& r : rows(files))
        for (std::size_t i = 0; i < files.size(); i++) {
            const Figure* f = r.figures[i];
            if (f == nullptr) continue;
            const Figure* a = r.figures[0];
            // The ratio needs a later file, the variant in A and a median of A above zero to
            // divide by. Medians of 200 in A and 150 in B give 0.750000; otherwise the cell stays
            // empty.
            const bool ratio = i > 0 && a != nullptr && a->median > 0;
            std::printf("%s,%s,%s,%.9g,%.9g,%zu,%s,%s\n", csv_cell(r.variant).c_str(),
                        label(i).c_str(), csv_cell(shown(files[i].path)).c_str(), f->median,
                        f->spread, f->repeats,
                        ratio ? number(f->median / a->median, "%.6f").c_str() : "",
                        i > 0 && a != nullptr ? beyond_spread(*a, *f) : "");
        }
}

void print_table(const std::vector<ResultFile>& files)
{
    for (std::size_t i = 0; i < files.size(); i++)
        std::printf("%s  %s  %s on %s, %s\n", label(i).c_str(), quoted(files[i].path).c_str(),
                    files[i].program.c_str(), files[i].host.c_str(), files[i].date.c_str());
    for (const std::string& w : context_warnings(files)) std::printf("warning: %s\n", w.c_str());
    for (const std::string& w : noise_warnings(files)) std::printf("warning: %s\n", w.c_str());
    const std::vector<Row> table = rows(files);
    // The first column is as wide as its heading or the longest variant name, whichever is longer.
    // This needs a pass over the whole table before the first row is printed.
    std::size_t width = std::strlen("variant");
    for (const Row& r : table) width = std::max(width, r.variant.size());
    const int w = static_cast<int>(width);
    std::printf("\nthroughput in MPoints/s: median +- spread of the repeats\n%-*s", w, "variant");
    for (std::size_t i = 0; i < files.size(); i++) std::printf("  %18s", label(i).c_str());
    // The later files get two columns each, 8 and 6 wide, and the rows below repeat these widths.
    // A has none, as it is what the others are divided by.
    for (std::size_t i = 1; i < files.size(); i++)
        std::printf("  %8s %6s", (label(i) + "/A").c_str(), "beyond");
    std::printf("\n");
    for (const Row& r : table) {
        std::printf("%-*s", w, r.variant.c_str());
        // Each figure's text is a temporary string that lives until its printf returns, so its
        // c_str() may be used inside that call but not be kept for later.
        for (const Figure* f : r.figures)
            std::printf(
                "  %18s",
                f == nullptr
                    ? "-"
                    : (number(f->median, "%.1f") + " +- " + number(f->spread, "%.1f")).c_str());
        const Figure* a = r.figures[0];
        for (std::size_t i = 1; i < files.size(); i++) {
            const Figure* f = r.figures[i];
            // The beyond column needs the variant in both files; the ratio also needs a median of
            // A above zero. A variant missing from either file shows a dash in both columns.
            const bool both = a != nullptr && f != nullptr;
            std::printf("  %8s %6s",
                        both && a->median > 0 ? number(f->median / a->median, "%.3f").c_str() : "-",
                        both ? beyond_spread(*a, *f) : "-");
        }
        std::printf("\n");
    }
    std::printf(
        "(beyond: the medians differ by more than the larger spread; - for a single "
        "repeat)\n");
}

// The table, or CSV with the warnings on standard error.
void print_comparison(const std::vector<ResultFile>& files, bool csv)
{
    if (!csv) {
        print_table(files);
        return;
    }
    // The braces make a temporary list of the two sets of warnings that lasts for the whole loop.
    // Context comes before noise, as in print_table.
    for (const auto& w : {context_warnings(files), noise_warnings(files)})
        for (const std::string& line : w)
            (void)std::fprintf(stderr, "vantor-compare: warning: %s\n", line.c_str());
    print_csv(files);
}

// The command line after its checks. An empty baseline means no gate and an empty plot no picture,
// which works because parse_command rejects both names when given empty. With a baseline, paths[0]
// is that file. The gate options serve --fleet as well as --baseline.
struct Command {
    bool csv = false, history = false, fleet = false;
    std::string baseline, plot;
    GateOptions gate;
    std::vector<std::string> paths;
};

Command parse_command(int argc, char** argv)
{
    // The rule with the empty name stands for the arguments that belong to no option; they are
    // read back below as given[""]. An option missing from this list is not known to
    // parse_options, whatever the help says.
    static const std::vector<OptionRule> rules = {
        {"", true, true},
        {"--csv", false, false},
        {"--baseline", true, false},
        {"--tolerance", true, false},
        {"--allow-context-drift", false, false},
        {"--history", false, false},
        {"--plot", true, false},
        {"--fleet", false, false},
    };
    auto given = parse_options(argc, argv, rules);
    Command c;
    c.csv = given.count("--csv") != 0;
    c.history = given.count("--history") != 0;
    c.fleet = given.count("--fleet") != 0;
    c.paths = given[""];
    if (c.fleet && (c.history || given.count("--baseline") != 0))
        option_error(
            "--fleet judges each file against the others; it takes no --baseline or "
            "--history");
    if (given.count("--baseline") != 0) {
        c.baseline = given["--baseline"][0];
        if (c.baseline.empty()) option_error("--baseline needs a file name");
        if (c.history) option_error("--baseline gates files on one; --history follows many");
        // Has to come before the insertion below, after which paths is never empty.
        if (c.paths.empty()) option_error("--baseline needs a later result file to gate");
        // Puts the baseline first, so it becomes files[0], label A and the divisor of the ratios.
        // It also counts towards the two files needed: --baseline A.json B.json gives two paths
        // and passes.
        c.paths.insert(c.paths.begin(), c.baseline);
    }
    // An empty baseline can stand for "not given" here because an empty name was already rejected
    // above.
    for (const char* o : {"--tolerance", "--allow-context-drift"})
        if (given.count(o) != 0 && c.baseline.empty() && !c.fleet)
            option_error(std::string(o) + " needs --baseline or --fleet");
    if (given.count("--tolerance") != 0) {
        // A separate flag records that a tolerance was given, so the number alone need not tell a
        // chosen value from the default, the larger spread. --tolerance 5 sets the flag and a
        // percentage of 5.
        c.gate.has_tolerance = true;
        c.gate.tolerance_percent = percentage("--tolerance", given["--tolerance"][0], 100);
    }
    c.gate.allow_context_drift = given.count("--allow-context-drift") != 0;
    if (given.count("--plot") != 0) {
        if (!c.history) option_error("--plot draws a history; give --history");
        c.plot = given["--plot"][0];
        if (c.plot.empty()) option_error("--plot needs a file name");
    }
    if (c.history && c.paths.empty()) option_error("--history needs result files or a directory");
    if (c.fleet && c.paths.empty()) option_error("--fleet needs result files or a directory");
    // Only the plain comparison and the gate need two files. A history or a fleet may name a
    // single directory, whose files are not known until history_paths has run.
    if (!c.history && !c.fleet && c.paths.size() < 2)
        option_error("two result files or more are needed");
    return c;
}

// The gate's lines after the table, or on standard error beside CSV. 0, 1
// or 2 as --help tells.
int run_gate(const std::vector<ResultFile>& files, const Command& c)
{
    const std::vector<std::string> drift = gate_drift(files);
    // Refuses before anything is printed on standard output, so a refused gate leaves no table or
    // CSV there. Lines that also appear in drift are the reasons and go out bare; the rest are
    // marked as warnings. With --allow-context-drift the same differences still appear through
    // print_comparison.
    if (!drift.empty() && !c.gate.allow_context_drift) {
        // Every difference that moves the figures, not only those that refuse.
        for (const std::string& w : context_warnings(files))
            (void)std::fprintf(
                stderr, "vantor-compare: %s%s\n",
                std::find(drift.begin(), drift.end(), w) == drift.end() ? "warning: " : "",
                w.c_str());
        (void)std::fprintf(stderr,
                           "vantor-compare: not gated: figures of another grid, kernel "
                           "target, thread count, L2 or L3 size or vector features do not "
                           "compare (--allow-context-drift gates them anyway)\n");
        return 1;
    }
    print_comparison(files, c.csv);
    const std::vector<Judgement> judgements = judge(files, c.gate);
    const std::vector<std::string> lines = gate_report(files, judgements, c.gate);
    for (const std::string& l : lines) {
        // The address comparison finds the first line, to set one blank line between the table and
        // the report. It works only while l is a reference into lines; a copy would never match.
        if (c.csv) (void)std::fprintf(stderr, "vantor-compare: %s\n", l.c_str());
        else std::printf("%s%s\n", &l == &lines.front() ? "\n" : "", l.c_str());
    }
    return gate_status(judgements);
}

int run_history(std::vector<ResultFile>& files, const Command& c, PlotFile* plot)
{
    // Sorts the caller's vector in place. It has to come first, since the changes are taken
    // between neighbours and the picture is to follow the same order as the rows.
    time_order(&files);
    if (c.csv) print_history_csv(files);
    else print_history(files);
    if (c.plot.empty()) return 0;
    // The rows are already on standard output by now, so a failed picture costs the status, which
    // becomes 1, but not the table. On failure the plot is dropped, otherwise finish_plot
    // completes it.
    std::string why = draw_history(files, plot_path(*plot));
    if (!why.empty()) {
        drop_plot(plot);
        (void)std::fprintf(stderr, "vantor-compare: %s %s\n", why.c_str(), quoted(c.plot).c_str());
        return 1;
    }
    if (finish_plot(plot, "vantor-compare") != 0) return 1;
    (void)std::fprintf(stderr, "vantor-compare: plot written to %s\n", quoted(c.plot).c_str());
    return 0;
}

// The history's picture: a file of the common rule that gnuplot can draw and
// that no input is.
std::string open_history_plot(const std::string& name, const std::vector<std::string>& inputs,
                              PlotFile* f)
{
    // The first failure is kept and the later tests are skipped. The plot is opened first because
    // names_plot compares each input with the opened f.
    std::string why = open_plot(name, f);
    if (why.empty() && !gnuplot_on_path())
        why = "--plot needs gnuplot on the PATH (Debian package gnuplot-nox)";
    for (const std::string& in : inputs)
        if (why.empty() && names_plot(in, *f))
            why = "--plot " + quoted(name) + " is also a file to read";
    // Also reached when open_plot itself failed, so drop_plot has to cope with a plot that was not
    // opened.
    if (!why.empty()) drop_plot(f);
    return why;
}

int compare_main(int argc, char** argv)
{
    if (wants_help(argc, argv)) {
        print_help();
        return 0;
    }
    Command c = parse_command(argc, argv);
    // One flag per path, telling whether it was found in a directory. Without --history or --fleet
    // they all stay false, so each file that fails to load is an error there.
    std::vector<bool> listed(c.paths.size(), false);
    if (c.history || c.fleet) {
        std::vector<std::string> paths;
        std::string error;
        listed.clear();
        if (!history_paths(c.paths, &paths, &listed, &error)) {
            (void)std::fprintf(stderr, "vantor-compare: %s\n", error.c_str());
            return 1;
        }
        // From here on paths holds the files inside the directories, with listed parallel to it.
        // The plot check below therefore also covers inputs that the user named only through their
        // directory.
        c.paths = paths;
    }
    if (c.fleet && c.paths.size() < FLEET_MIN_FILES) {
        (void)std::fprintf(stderr,
                           "vantor-compare: --fleet needs the files of %zu nodes or more, not "
                           "%zu: with fewer, no median of the others outvotes an odd one\n",
                           FLEET_MIN_FILES, c.paths.size());
        return 1;
    }
    PlotFile plot;
    // Done before the results are loaded, so a picture that cannot be written or drawn ends the
    // run early.
    if (!c.plot.empty()) {
        const std::string why = open_history_plot(c.plot, c.paths, &plot);
        if (!why.empty()) {
            (void)std::fprintf(stderr, "vantor-compare: %s\n", why.c_str());
            return 1;
        }
    }
    std::vector<ResultFile> files;
    int status = 0;
    // Goes on after a failure, so one run reports every unreadable file. In the comparison and the
    // gate a single failure ends the run after the loop, so files[0] is still A when they start.
    for (std::size_t i = 0; i < c.paths.size(); i++) {
        std::string error;
        ResultFile f;
        if (load_result(c.paths[i], &f, &error)) {
            files.push_back(f);
            continue;
        }
        // Another .json in a directory of results is not the history's.
        (void)std::fprintf(stderr, "vantor-compare: %s%s: %s\n",
                           listed[i] ? "warning: skipped " : "", quoted(c.paths[i]).c_str(),
                           error.c_str());
        if (!listed[i]) status = 1;
    }
    // Reached with status 0 only when all the files came from directories and were skipped. It
    // also keeps an empty list from print_history, which reads files[0].
    if (status == 0 && files.empty()) {
        (void)std::fprintf(stderr, "vantor-compare: no result file to read\n");
        status = 1;
    }
    if (status != 0) {
        // Runs without --plot too, on a PlotFile as it was constructed.
        drop_plot(&plot);
        return status;
    }
    // parse_command has ruled out --history or --fleet together with --baseline, and the two with
    // each other, so the order of these tests does not choose between modes.
    if (c.history) {
        status = run_history(files, c, &plot);
    } else if (c.fleet) {
        status = run_fleet(files, c.gate, c.csv);
    } else if (!c.baseline.empty()) {
        status = run_gate(files, c);
    } else {
        print_comparison(files, c.csv);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    return guarded_main("vantor-compare", stderr, compare_main, argc, argv);
}
