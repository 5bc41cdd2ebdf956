/*
 * Prints a history of result files to standard output, either as an aligned table or as CSV. Both
 * printers first build the same two structures: rows(files), one entry per variant with its
 * figures parallel to files, and changes(files), one list of differences per file. The index i
 * therefore means the same file in files, figures and changed. A null figure marks a variant that
 * the file does not have. Neither printer sorts, so time_order has to run first, and the table
 * needs at least one file because it reads files[0].
 */
#include "history.h"

#include "text.h"

#include <algorithm>
#include <cstdio>

namespace compare {

namespace {

std::string figure(const Figure* f)
{
    if (f == nullptr) return "-";
    char t[32];
    (void)std::snprintf(t, sizeof t, "%.1f", f->median);
    return t;
}

std::string roofline(const ResultFile& f)
{
    // A roofline of zero or less counts as none. The table shows a dash for it, the CSV an empty
    // cell.
    if (f.roofline <= 0) return "-";
    char t[32];
    (void)std::snprintf(t, sizeof t, "%.1f", f.roofline);
    return t;
}

}  // namespace

void print_history(const std::vector<ResultFile>& files)
{
    const std::vector<Row> table = rows(files);
    const std::vector<std::vector<Change>> changed = changes(files);
    std::printf(
        "history of %zu result file%s in time order; throughput in MPoints/s, the median "
        "of the repeats\n",
        files.size(), files.size() == 1 ? "" : "s");
    for (std::size_t v = 0; v < table.size(); v++)
        std::printf("  V%zu  %s\n", v + 1, table[v].variant.c_str());
    std::string first;
    for (const Field& f : history_fields(files[0]))
        first += (first.empty() ? "" : "; ") + std::string(f.name) + " " + f.value;
    std::printf("row 1: %s\n\n", first.c_str());

    std::vector<std::string> names;
    // The widths start at 4, the length of the headings "date" and "file", so short values cannot
    // make a column narrower than its heading.
    std::size_t date_w = 4, name_w = 4;
    for (const ResultFile& f : files) {
        names.push_back(quoted(f.path));
        date_w = std::max(date_w, f.date.size());
        name_w = std::max(name_w, names.back().size());
    }
    std::vector<int> col(table.size());
    for (std::size_t v = 0; v < table.size(); v++) {
        // Starts from the heading's own width, 2 for V1 and 3 for V10, then grows to the widest
        // figure: 98.5 and 1234.5 under V1 give 6.
        std::size_t w = ("V" + std::to_string(v + 1)).size();
        for (const Figure* f : table[v].figures) w = std::max(w, figure(f).size());
        col[v] = static_cast<int>(w);
    }
    const int rw = static_cast<int>(std::to_string(files.size()).size() + 0);
    std::printf("%*s  %-*s  %-*s", std::max(rw, 3), "row", static_cast<int>(date_w), "date",
                static_cast<int>(name_w), "file");
    for (std::size_t v = 0; v < table.size(); v++)
        std::printf("  %*s", col[v], ("V" + std::to_string(v + 1)).c_str());
    std::printf("  %8s  changed from the row before\n", "roofline");
    for (std::size_t i = 0; i < files.size(); i++) {
        std::printf("%*zu  %-*s  %-*s", std::max(rw, 3), i + 1, static_cast<int>(date_w),
                    files[i].date.c_str(), static_cast<int>(name_w), names[i].c_str());
        for (std::size_t v = 0; v < table.size(); v++)
            std::printf("  %*s", col[v], figure(table[v].figures[i]).c_str());
        const std::string what = change_text(changed[i]);
        // The two blanks are printed only in front of a change text, so a row without changes ends
        // at its roofline.
        std::printf("  %8s%s%s\n", roofline(files[i]).c_str(), what.empty() ? "" : "  ",
                    what.c_str());
    }
}

void print_history_csv(const std::vector<ResultFile>& files)
{
    const std::vector<Row> table = rows(files);
    const std::vector<std::vector<Change>> changed = changes(files);
    std::printf(
        "row,date_utc,host,program,file,variant,median_mpoints_per_s,spread_mpoints_per_s,"
        "repeats,roofline_mpoints_per_s,changed\n");
    for (std::size_t i = 0; i < files.size(); i++) {
        const ResultFile& f = files[i];
        const std::string head = std::to_string(i + 1) + "," + csv_cell(f.date) + "," +
                                 csv_cell(f.host) + "," + csv_cell(f.program) + "," +
                                 csv_cell(shown(f.path)) + ",";
        char roof[32] = "";
        if (f.roofline > 0) (void)std::snprintf(roof, sizeof roof, "%.9g", f.roofline);
        // The leading comma ends the repeats cell. In a row without variants it joins the three
        // commas printed there, which leaves variant, median, spread and repeats empty and the
        // later columns in place.
        const std::string tail = std::string(",") + roof + "," + csv_cell(change_text(changed[i]));
        bool any = false;
        for (const Row& r : table) {
            const Figure* x = r.figures[i];
            if (x == nullptr) continue;
            any = true;
            std::printf("%s%s,%.9g,%.9g,%zu%s\n", head.c_str(), csv_cell(r.variant).c_str(),
                        x->median, x->spread, x->repeats, tail.c_str());
        }
        // A file without variants keeps its row.
        if (!any) std::printf("%s,,,%s\n", head.c_str(), tail.c_str());
    }
}

}  // namespace compare
