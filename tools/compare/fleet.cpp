/*
 * Judges each result file of a fleet by handing the gate a pair of files built for the purpose:
 * the other nodes' combined figure as the baseline and the node's own figure as the later file.
 * run_fleet drives it: context drift ends the run before any figure is judged unless it is
 * allowed, then judge_fleet makes the judgements from which the table or CSV, the report's lines
 * and the returned status all follow. A judgement holds only an index into the files vector, so
 * the printing functions must be given the same vector in the same order.
 */
#include "fleet.h"

#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace compare {

namespace {

// The vector is a copy, so sorting it leaves the caller's order alone. It must not be empty, since
// n / 2 - 1 would wrap around; others_figure calls this only once it has collected a figure. An
// even count takes the mean of the middle two: 90, 100, 110 and 140 give 105.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The other nodes' figures of a variant as one: the median of their
// medians, of their spreads, and the fewest repeats any of them had.
Figure others_figure(const std::vector<const Figure*>& figures, std::size_t node, bool* any)
{
    std::vector<double> medians, spreads;
    Figure out;
    out.repeats = 0;
    // The judged node is left out so that its own figure cannot shift the baseline it is held
    // against. Nodes without the variant are skipped rather than counted as zero.
    for (std::size_t j = 0; j < figures.size(); j++) {
        const Figure* f = figures[j];
        if (j == node || f == nullptr) continue;
        medians.push_back(f->median);
        spreads.push_back(f->spread);
        // repeats starts at 0, so the first figure has to set it; a plain minimum would stay at 0.
        // Repeats of 5, 1 and 5 give 1, which judge answers with no_spread when there is no
        // tolerance.
        out.repeats = medians.size() == 1 ? f->repeats : std::min(out.repeats, f->repeats);
    }
    *any = !medians.empty();
    // With no other figure the result keeps its zeros, so the caller must look at *any before
    // using it.
    if (*any) {
        out.median = median_of(medians);
        out.spread = median_of(spreads);
    }
    return out;
}

const char* verdict_word(Verdict v)
{
    // Without a default case, a compiler that checks enum switches can point out a Verdict added
    // without a word here.
    switch (v) {
    case Verdict::within: return "within";
    case Verdict::slower: return "slower";
    case Verdict::missing: return "missing";
    case Verdict::no_spread: return "not judged";
    }
    return "";
}

// "A node01": a node by its file's label and host.
std::string node_name(const std::vector<ResultFile>& files, std::size_t i)
{
    return label(i) + " " + (files[i].host.empty() ? std::string("(no host)") : files[i].host);
}

void print_fleet_table(const std::vector<ResultFile>& files, const std::vector<Judgement>& js)
{
    for (std::size_t i = 0; i < files.size(); i++)
        std::printf("%s  %s  %s on %s, %s\n", label(i).c_str(), quoted(files[i].path).c_str(),
                    files[i].program.c_str(), files[i].host.c_str(), files[i].date.c_str());
    for (const std::string& w : context_warnings(files)) std::printf("warning: %s\n", w.c_str());
    for (const std::string& w : noise_warnings(files)) std::printf("warning: %s\n", w.c_str());
    // Starting from the headings' widths keeps the columns aligned when every name is shorter than
    // its heading.
    std::size_t node_width = std::strlen("node"), variant_width = std::strlen("variant");
    for (const Judgement& j : js) {
        node_width = std::max(node_width, node_name(files, j.file).size());
        variant_width = std::max(variant_width, j.variant.size());
    }
    // A * width in printf reads an int, so a size_t cannot be passed as it is.
    const int nw = static_cast<int>(node_width), vw = static_cast<int>(variant_width);
    std::printf(
        "\neach node against the median of the others, throughput in MPoints/s\n"
        "%-*s  %-*s  %10s  %10s  %8s  %s\n",
        nw, "node", vw, "variant", "median", "others", "change", "verdict");
    for (const Judgement& j : js) {
        // A missing variant's median and change are still 0; a dash keeps them from reading as
        // measured values. The baseline needs no such case, as judge_fleet skips variants that no
        // other node has.
        const bool has = j.verdict != Verdict::missing;
        std::printf("%-*s  %-*s  %10s  %10s  %8s  %s\n", nw, node_name(files, j.file).c_str(), vw,
                    j.variant.c_str(), has ? fixed(j.median, 1).c_str() : "-",
                    fixed(j.baseline, 1).c_str(),
                    has ? signed_percent(j.change_percent).c_str() : "-", verdict_word(j.verdict));
    }
}

void print_fleet_csv(const std::vector<ResultFile>& files, const std::vector<Judgement>& js)
{
    std::printf(
        "node,label,file,variant,median_mpoints_per_s,others_median_mpoints_per_s,change_percent,"
        "tolerance_percent,verdict\n");
    for (const Judgement& j : js) {
        // Values that do not exist become empty cells with their commas kept, so a row still has
        // nine columns. The tolerance is empty for no_spread too, because judge leaves before
        // working one out.
        const bool has = j.verdict != Verdict::missing;
        std::printf("%s,%s,%s,%s,%s,%.9g,%s,%s,%s\n", csv_cell(files[j.file].host).c_str(),
                    label(j.file).c_str(), csv_cell(files[j.file].path).c_str(),
                    csv_cell(j.variant).c_str(), has ? fixed(j.median, 3).c_str() : "", j.baseline,
                    has ? fixed(j.change_percent, 3).c_str() : "",
                    j.verdict == Verdict::slower || j.verdict == Verdict::within
                        ? fixed(j.tolerance_percent, 3).c_str()
                        : "",
                    verdict_word(j.verdict));
    }
}

std::vector<std::string> fleet_report(const std::vector<ResultFile>& files,
                                      const std::vector<Judgement>& js, const GateOptions& o)
{
    std::vector<std::string> lines;
    std::vector<std::size_t> slow, unjudged;
    bool missing = false;
    // Adds a node once however many of its variants fail, so the closing line counts nodes: one
    // node slower in two variants gives two "slower" lines but "1 of 4 nodes".
    const auto note = [](std::vector<std::size_t>* v, std::size_t i) {
        if (std::find(v->begin(), v->end(), i) == v->end()) v->push_back(i);
    };
    for (const Judgement& j : js) {
        const std::string who = node_name(files, j.file) + " " + quoted(j.variant);
        if (j.verdict == Verdict::slower) {
            note(&slow, j.file);
            lines.push_back("slower: " + who + " " + fixed(j.median, 1) +
                            " MPoints/s against the others' median " + fixed(j.baseline, 1) + ", " +
                            signed_percent(j.change_percent) + ", beyond the tolerance of " +
                            fixed(j.tolerance_percent, 1) + "%");
        } else if (j.verdict == Verdict::missing) {
            note(&slow, j.file);
            missing = true;
            lines.push_back("missing: " + who + ": the other nodes have it, " + label(j.file) +
                            " does not");
        } else if (j.verdict == Verdict::no_spread) {
            note(&unjudged, j.file);
            lines.push_back("not judged: " + who +
                            ": a single repeat on a side, no spread to judge by");
        }
    }
    const std::string tolerance = o.has_tolerance
                                      ? "the tolerance of " + fixed(o.tolerance_percent, 1) + "%"
                                      : std::string("the spread of the repeats");
    const std::string of = " of " + std::to_string(files.size()) + " nodes";
    // A failure outranks a missing spread, in the same order as gate_status puts 2 before 1, so
    // the last line and the status agree.
    if (!slow.empty()) {
        std::string names;
        for (const std::size_t i : slow) names += (names.empty() ? "" : ", ") + node_name(files, i);
        lines.push_back("fleet: failed: " + std::to_string(slow.size()) + of +
                        " slower than the others beyond " + tolerance +
                        (missing ? " or missing a variant: " : ": ") + names);
    } else if (!unjudged.empty()) {
        lines.push_back("fleet: not judged: " + std::to_string(unjudged.size()) + of +
                        " without a spread; give --tolerance");
    } else {
        lines.push_back("fleet: passed: no node slower than the others beyond " + tolerance);
    }
    return lines;
}

}  // namespace

std::vector<Judgement> judge_fleet(const std::vector<ResultFile>& files, const GateOptions& o)
{
    std::vector<Judgement> out;
    const std::vector<Row> table = rows(files);
    for (std::size_t i = 0; i < files.size(); i++)
        for (const Row& r : table) {
            bool any = false;
            // With medians A 100, B 102 and C 80, C is held against 101 and shows -20.8%, while A
            // is held against 91 and shows +9.9%.
            const Figure others = others_figure(r.figures, i, &any);
            if (!any) continue;  // no other node has it: nothing to judge against
            // The gate between the others' figure, as a baseline file, and this node's.
            std::vector<ResultFile> pair(2);
            // Both sides carry the same variant name, which is what lets judge match them. A node
            // without the variant leaves pair[1] empty, and judge then reports it as missing.
            pair[0].variants.push_back({r.variant, others});
            if (r.figures[i] != nullptr) pair[1].variants.push_back({r.variant, *r.figures[i]});
            for (Judgement j : judge(pair, o)) {
                // judge knows this node as file 1 of the pair; without the real index every
                // judgement would be printed under the second node's name.
                j.file = i;
                out.push_back(j);
            }
        }
    return out;
}

int run_fleet(const std::vector<ResultFile>& files, const GateOptions& o, bool csv)
{
    const std::vector<std::string> drift = gate_drift(files);
    if (!drift.empty() && !o.allow_context_drift) {
        // The drift lines tell files apart by label, so each label's host and path are listed
        // first.
        for (std::size_t i = 0; i < files.size(); i++)
            (void)std::fprintf(stderr, "vantor-compare: %s is %s\n", node_name(files, i).c_str(),
                               quoted(files[i].path).c_str());
        for (const std::string& w : drift)
            (void)std::fprintf(stderr, "vantor-compare: %s\n", w.c_str());
        (void)std::fprintf(stderr,
                           "vantor-compare: not judged as a fleet: nodes that ran another grid, "
                           "kernel target or thread count do not compare "
                           "(--allow-context-drift judges them anyway)\n");
        return 1;
    }
    const std::vector<Judgement> judgements = judge_fleet(files, o);
    if (csv) {
        // Beside CSV the warnings go to standard error, so that standard output holds nothing but
        // the header and rows; print_fleet_table prints its own warnings.
        for (const auto& w : {context_warnings(files), noise_warnings(files)})
            for (const std::string& line : w)
                (void)std::fprintf(stderr, "vantor-compare: warning: %s\n", line.c_str());
        print_fleet_csv(files, judgements);
    } else {
        print_fleet_table(files, judgements);
    }
    const std::vector<std::string> lines = fleet_report(files, judgements, o);
    for (const std::string& l : lines) {
        // Comparing addresses finds the first line, which gets a blank line before it to set the
        // report off from the table.
        if (csv) (void)std::fprintf(stderr, "vantor-compare: %s\n", l.c_str());
        else std::printf("%s%s\n", &l == &lines.front() ? "\n" : "", l.c_str());
    }
    return gate_status(judgements);
}

}  // namespace compare
