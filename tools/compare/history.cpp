/*
 * Turns result files from several runs into a history: it expands directories into paths, orders
 * the loaded files by time, finds where the context changed between neighbours and draws the
 * throughput through gnuplot. Both changes and draw_history take the files in the order given, so
 * time_order has to run before them. Within the drawing, one table from rows fixes the variants'
 * order, and write_runs and plot_command must agree on the columns that follow from it.
 */
#include "history.h"

#include "gnuplot.h"
#include "text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

namespace compare {

// paths and listed grow in step, one flag per path: false for an argument taken as it stands, true
// for a file found in a directory. They must be equally long on entry. On failure the entries of
// earlier arguments stay in them.
bool history_paths(const std::vector<std::string>& args, std::vector<std::string>* paths,
                   std::vector<bool>* listed, std::string* error)
{
    namespace fs = std::filesystem;
    for (const std::string& arg : args) {
        struct stat st;
        if (stat(arg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            paths->push_back(arg);  // read, or refused with its reason, as a file
            listed->push_back(false);
            continue;
        }
        std::vector<std::string> found;
        std::error_code e;
        for (fs::directory_iterator it(arg, e), end; !e && it != end; it.increment(e)) {
            const std::string name = it->path().filename().string();
            // The size check comes first so that the subtraction cannot wrap, and it also drops a
            // file named just ".json". Subdirectories are not searched, and a directory whose name
            // ends in .json is left out.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0 &&
                it->is_regular_file(e))
                found.push_back(it->path().string());
        }
        // An error while opening or advancing ends the loop and is caught here, so a directory
        // read only in part is not taken for a complete one.
        if (e) {
            *error = quoted(arg) + ": " + e.message();
            return false;
        }
        if (found.empty()) {
            *error = quoted(arg) + ": a directory without .json files";
            return false;
        }
        // Directory iteration has no defined order; sorting makes the result repeatable. Only this
        // directory's files are sorted, so the arguments keep their own order.
        std::sort(found.begin(), found.end());
        paths->insert(paths->end(), found.begin(), found.end());
        // resize fills only the new places with true and leaves the earlier flags untouched.
        listed->resize(paths->size(), true);
    }
    return true;
}

void time_order(std::vector<ResultFile>* files)
{
    // ISO 8601 dates in UTC sort as text; any other text is no date.
    std::stable_sort(files->begin(), files->end(), [](const ResultFile& a, const ResultFile& b) {
        // false sorts before true, so dated files come first. Undated ones compare with an empty
        // date, whatever their text, and so fall into order by path.
        return std::make_tuple(!a.dated, a.dated ? a.date : "", a.path) <
               std::make_tuple(!b.dated, b.dated ? b.date : "", b.path);
    });
}

std::vector<Field> history_fields(const ResultFile& f)
{
    // Program and host lead the list, so that a change of either is reported like a change of any
    // context field.
    std::vector<Field> out = {{"program", f.program}, {"host", f.host}};
    out.insert(out.end(), f.fields.begin(), f.fields.end());
    return out;
}

std::vector<std::vector<Change>> changes(const std::vector<ResultFile>& files)
{
    // One entry per file, the first left empty as it has no run before it. Each file is compared
    // with its direct neighbour, so thread counts 8, 16, 8 give a change at both the second and
    // the third.
    std::vector<std::vector<Change>> out(files.size());
    for (std::size_t i = 1; i < files.size(); i++) {
        // Fields are paired by position, so neighbouring files must carry the same fields in the
        // same order.
        const std::vector<Field> before = history_fields(files[i - 1]),
                                 now = history_fields(files[i]);
        for (std::size_t k = 0; k < now.size(); k++)
            if (before[k].value != now[k].value)
                out[i].push_back({now[k].name, before[k].value, now[k].value});
    }
    return out;
}

std::string change_text(const std::vector<Change>& changes)
{
    // Two changes read "host a -> b; threads 8 -> 16"; no changes give an empty string.
    std::string t;
    for (const Change& c : changes)
        t += (t.empty() ? "" : "; ") + c.name + " " + c.before + " -> " + c.after;
    return t;
}

namespace {

std::string value(double v)
{
    // gnuplot takes NaN as an undefined point, so such a value is left out of the plot.
    if (!std::isfinite(v)) return "NaN";
    char t[32];
    (void)std::snprintf(t, sizeof t, "%.3f", v);
    return t;
}

// "12-20 16:52" of "2026-12-20T16:52:54Z"; the label where there is no date.
std::string short_date(const ResultFile& f, std::size_t index)
{
    // The fixed offsets hold only for the ISO layout, which dated vouches for.
    if (f.dated) return f.date.substr(5, 5) + " " + f.date.substr(11, 5);
    return std::to_string(index + 1);
}

// The hosts of the files, each once: " a, b".
std::string hosts_of(const std::vector<ResultFile>& files)
{
    std::string hosts;
    // The space and comma around each host make the search match whole names: " node1," is not
    // found in " node10,".
    for (const ResultFile& f : files)
        if (hosts.find(" " + f.host + ",") == std::string::npos) hosts += " " + f.host + ",";
    // Drops the last comma, so there must be at least one file. The leading space stays, and the
    // title relies on it after "on".
    hosts.pop_back();
    return hosts;
}

// The x axis's labels: at most about 24 dates, so that they stay legible.
std::string date_tics(const std::vector<ResultFile>& files)
{
    const std::size_t n = files.size();
    // Rounds up, so the number of labels cannot exceed 24: 24 runs label each one, 25 label every
    // second, and 100 label every fifth, which makes 20.
    const std::size_t every = (n + 23) / 24;
    std::string tics;
    for (std::size_t i = 0; i < n; i += every)
        tics += (tics.empty() ? "" : ", ") + gnuplot_string(short_date(files[i], i)) + " " +
                std::to_string(i + 1);
    return tics;
}

// One line per file: its number, per variant the median, slowest and
// fastest repeat, then the roofline.
void write_runs(std::FILE* gp, const std::vector<ResultFile>& files, const std::vector<Row>& table)
{
    (void)std::fprintf(gp, "$runs << EOD\n");
    // Variant v, counted from 0, has its median in column 2 + 3v, its slowest repeat in 3 + 3v and
    // its fastest in 4 + 3v; the roofline comes last. An absent variant still writes three NaN, or
    // the columns after it would shift.
    for (std::size_t i = 0; i < files.size(); i++) {
        std::string line = std::to_string(i + 1);
        for (const Row& r : table) {
            const Figure* f = r.figures[i];
            line += f == nullptr
                        ? " NaN NaN NaN"
                        : " " + value(f->median) + " " + value(f->low) + " " + value(f->high);
        }
        line += " " + (files[i].roofline > 0 ? value(files[i].roofline) : std::string("NaN"));
        (void)std::fprintf(gp, "%s\n", line.c_str());
    }
    (void)std::fprintf(gp, "EOD\n");
}

// Figures an order of magnitude apart (a grid in cache against its
// roofline) stay apart on a log scale; otherwise a linear one from 0.
std::string y_range(const std::vector<ResultFile>& files, const std::vector<Row>& table, bool* log)
{
    // 0 stands for nothing found yet, which is why the first positive low is taken as it is. It
    // also guards the division below, and a log axis could not start at 0.
    double lowest = 0, highest = 0;
    for (const Row& r : table)
        for (const Figure* f : r.figures)
            if (f != nullptr && f->low > 0) {
                lowest = lowest > 0 ? std::min(lowest, f->low) : f->low;
                highest = std::max(highest, f->high);
            }
    // The roofline can raise the top but not the bottom. Lows from 50 and highs to 400 give a
    // ratio of 8 and a linear axis to 440; a roofline of 900 makes it 18 and a log axis from 33.3
    // to 1350.
    for (const ResultFile& f : files) highest = std::max(highest, f.roofline);
    *log = lowest > 0 && highest / lowest > 10;
    char range[96] = "set yrange [0:*]";
    if (*log)
        (void)std::snprintf(range, sizeof range, "set logscale y\nset yrange [%g:%g]", lowest / 1.5,
                            highest * 1.5);
    else if (highest > 0)
        (void)std::snprintf(range, sizeof range, "set yrange [0:%g]", highest * 1.1);
    return range;
}

// A dotted line before each run whose context differs from the one before;
// whether there is one.
bool mark_changes(std::FILE* gp, const std::vector<ResultFile>& files)
{
    const std::vector<std::vector<Change>> changed = changes(files);
    bool any_change = false;
    // Run i is drawn at x = i + 1, so i.5 falls halfway between it and the run before: a change at
    // index 3 is marked at 3.5.
    for (std::size_t i = 1; i < files.size(); i++)
        if (!changed[i].empty()) {
            any_change = true;
            (void)std::fprintf(gp,
                               "set arrow from %zu.5, graph 0 to %zu.5, graph 1 nohead dt 3 "
                               "lw 1.5 lc rgb 'gray30'\n",
                               i, i);
        }
    return any_change;
}

// The plot command: the variants' bands, their medians, the roofline and
// the key of the dotted lines.
std::string plot_command(const std::vector<ResultFile>& files, const std::vector<Row>& table,
                         bool any_change)
{
    std::string plot = "plot ";
    // Bands first, so that every median line stays on top of them.
    for (std::size_t v = 0; v < table.size(); v++)
        plot += "$runs using 1:" + std::to_string(3 + 3 * v) + ":" + std::to_string(4 + 3 * v) +
                " with filledcurves fs transparent solid 0.15 noborder lc " +
                std::to_string(v + 1) + " notitle, ";
    // The colour number is the one used for the variant's band, so the two are seen to belong
    // together.
    for (std::size_t v = 0; v < table.size(); v++)
        plot += "$runs using 1:" + std::to_string(2 + 3 * v) +
                " with linespoints lw 2 pt 7 ps 0.7 lc " + std::to_string(v + 1) + " title " +
                gnuplot_string(table[v].variant) + ", ";
    // Without a roofline in any run the last column is all NaN, and the entry would only add an
    // empty line to the key.
    const bool roofline =
        std::any_of(files.begin(), files.end(), [](const ResultFile& f) { return f.roofline > 0; });
    if (roofline)
        plot += "$runs using 1:" + std::to_string(2 + 3 * table.size()) +
                " with linespoints dt 2 lw 2 pt 6 lc rgb 'black' title "
                "'memory roofline of the run'";
    if (any_change)
        plot += ", NaN with lines dt 3 lw 1.5 lc rgb 'gray30' title 'the context changed'";
    while (plot.back() == ' ' || plot.back() == ',') plot.pop_back();
    return plot;
}

}  // namespace

// Returns an empty string on success and the reason otherwise. The files must not be empty, and
// must already be in time order, as the title says they are.
std::string draw_history(const std::vector<ResultFile>& files, const std::string& path)
{
    std::FILE* gp = start_gnuplot();
    if (gp == nullptr)
        return std::string("cannot start gnuplot (") + std::strerror(errno) + ") to draw";
    const std::vector<Row> table = rows(files);
    const std::size_t n = files.size();
    (void)std::fprintf(gp,
                       "set terminal pngcairo size 1280,720 font 'sans,10' noenhanced\n"
                       "set output %s\n",
                       gnuplot_string(path).c_str());
    // The data block has to be defined before the plot command that reads $runs.
    write_runs(gp, files, table);
    const std::string title = "vantor-compare: throughput of " + std::to_string(n) + " run" +
                              (n == 1 ? "" : "s") + " on" + hosts_of(files) +
                              ", in time order (UTC)";
    const std::string subtitle =
        "the median of each variant's repeats, a band from the "
        "slowest to the fastest";
    bool log = false;
    // Called before the axis label is written, because it also sets log, which decides the label's
    // suffix.
    const std::string range = y_range(files, table, &log);
    (void)std::fprintf(gp,
                       "set title %s.\"\\n\".%s\nset ylabel 'MPoints/s%s'\n"
                       "set xrange [0.5:%zu.5]\n%s\nset xtics (%s) rotate by 45 right\n"
                       "set grid\nset key below Left reverse width 2\n",
                       gnuplot_string(title).c_str(), gnuplot_string(subtitle).c_str(),
                       log ? " (log scale)" : "", n, range.c_str(), date_tics(files).c_str());
    // The arrows must be set before the plot command, as gnuplot draws only those it knows of by
    // then.
    const bool any_change = mark_changes(gp, files);
    (void)std::fprintf(gp, "%s\n", plot_command(files, table, any_change).c_str());
    return finish_gnuplot(gp) ? "" : "gnuplot could not draw";
}

}  // namespace compare
