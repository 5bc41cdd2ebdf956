/*
 * Holds each variant of files[0] against the same variant in every later file and turns the
 * outcome into report lines and a status. judge alone decides what counts as slower; gate_status
 * and gate_report work from its judgements. judge does not look at the context, so a caller that
 * wants to refuse drifting files must ask gate_drift first.
 */
#include "gate.h"

#include "text.h"

#include <algorithm>
#include <cstdio>

namespace compare {

std::string fixed(double v, int digits)
{
    char t[64];
    (void)std::snprintf(t, sizeof t, "%.*f", digits, v);
    return t;
}

std::string signed_percent(double v)
{
    // Only the plus is added here, as fixed already writes a minus: 1.23 becomes "+1.2%" and 0
    // becomes "+0.0%".
    return (v >= 0 ? "+" : "") + fixed(v, 1) + "%";
}

std::vector<std::string> gate_drift(const std::vector<ResultFile>& files)
{
    // These must match the context fields' names as text. A field left out of the list can still
    // differ and be warned about, but it does not count as drift.
    static const std::vector<std::string> decisive = {
        "grid", "kernel target", "threads", "L2 size", "L3 size", "vector features"};
    return context_warnings(files, &decisive);
}

std::vector<Judgement> judge(const std::vector<ResultFile>& files, const GateOptions& o)
{
    std::vector<Judgement> out;
    const std::vector<Row> table = rows(files);
    for (std::size_t i = 1; i < files.size(); i++)
        for (const Row& r : table) {
            const Figure* a = r.figures[0];
            if (a == nullptr) continue;  // not in the baseline: nothing to gate against
            Judgement j{i, r.variant, Verdict::within};
            j.baseline = a->median;
            const Figure* b = r.figures[i];
            if (b == nullptr) {
                j.verdict = Verdict::missing;
                out.push_back(j);
                continue;
            }
            j.median = b->median;
            // A baseline of 0 has no meaningful percentage, so the change is put at 0 instead of
            // dividing by it.
            j.change_percent = a->median > 0 ? (b->median / a->median - 1) * 100 : 0;
            double allowed;
            // A given tolerance is tried first, so with one even a single repeat is judged.
            if (o.has_tolerance) {
                allowed = a->median * o.tolerance_percent / 100;
            } else if (a->repeats < 2 || b->repeats < 2) {
                j.verdict = Verdict::no_spread;
                out.push_back(j);
                continue;
            } else {
                // The larger spread has to be exceeded: 200 with spread 6 against 190 with spread
                // 12 allows 12, so the drop of 10 is within. A tolerance of 4% would allow only 8
                // and make it slower.
                allowed = std::max(a->spread, b->spread);
            }
            j.tolerance_percent = a->median > 0 ? allowed / a->median * 100 : 0;
            // A drop of exactly the allowed amount still passes, and a faster figure gives a
            // negative difference, so it cannot fail.
            if (a->median - b->median > allowed) j.verdict = Verdict::slower;
            out.push_back(j);
        }
    return out;
}

int gate_status(const std::vector<Judgement>& judgements)
{
    int status = 0;
    for (const Judgement& j : judgements) {
        if (j.verdict == Verdict::slower || j.verdict == Verdict::missing) return 2;
        // The loop goes on after a 1, since a later judgement may still raise the status to 2.
        if (j.verdict == Verdict::no_spread) status = 1;
    }
    return status;
}

std::vector<std::string> gate_report(const std::vector<ResultFile>& files,
                                     const std::vector<Judgement>& judgements, const GateOptions& o)
{
    std::vector<std::string> lines;
    std::size_t slower = 0, missing = 0, unjudged = 0;
    for (const Judgement& j : judgements) {
        const std::string who = label(j.file) + " " + quoted(j.variant);
        switch (j.verdict) {
        case Verdict::within: continue;
        case Verdict::slower:
            slower++;
            lines.push_back("slower: " + who + " " + fixed(j.median, 1) + " MPoints/s against " +
                            fixed(j.baseline, 1) + ", " + signed_percent(j.change_percent) +
                            ", beyond the tolerance of " + fixed(j.tolerance_percent, 1) + "%");
            break;
        case Verdict::missing:
            missing++;
            lines.push_back("missing: " + who + ": the baseline has it, " + label(j.file) +
                            " does not");
            break;
        case Verdict::no_spread:
            unjudged++;
            lines.push_back("not judged: " + who +
                            ": a single repeat on a side, no spread to "
                            "judge by");
            break;
        }
    }
    const auto count = [](std::size_t n, const char* what) {
        return std::to_string(n) + " variant" + (n == 1 ? " " : "s ") + what;
    };
    // Reads files[0], so the files must not be empty even when there are no judgements.
    const std::string against = " against the baseline A " + quoted(files[0].path) + ": ";
    const std::string tolerance = o.has_tolerance
                                      ? "the tolerance of " + fixed(o.tolerance_percent, 1) + "%"
                                      : std::string("the spread of the repeats");
    // The counts are per judgement, so a variant slower in two later files counts as two.
    if (slower + missing > 0) {
        std::string what = slower > 0 ? count(slower, "slower beyond ") + tolerance : "";
        if (missing > 0) what += (what.empty() ? "" : ", ") + count(missing, "missing");
        lines.push_back("gate: failed" + against + what);
    } else if (unjudged > 0) {
        lines.push_back("gate: not judged" + against + count(unjudged, "without a spread") +
                        "; give --tolerance");
    } else {
        lines.push_back("gate: passed" + against + "no variant slower beyond " + tolerance);
    }
    return lines;
}

}  // namespace compare
