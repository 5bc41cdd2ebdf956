// vantor-compare as a gate: every variant of the baseline (the first file)
// against the same variant of each later file.
#pragma once

#include "compare.h"

#include <string>
#include <vector>

namespace compare {

// v with `digits` decimals; a change as "+1.2%" or "-3.4%".
std::string fixed(double v, int digits);
std::string signed_percent(double v);

struct GateOptions {
    bool has_tolerance = false;  // otherwise the spread of the repeats
    double tolerance_percent = 0;
    bool allow_context_drift = false;
};

enum class Verdict {
    within,     // not slower than the baseline beyond the tolerance
    slower,     // slower beyond it
    missing,    // the later file lacks the baseline's variant
    no_spread,  // a single repeat on a side and no --tolerance: nothing to judge by
};

struct Judgement {
    std::size_t file;  // index of the later file
    std::string variant;
    Verdict verdict;
    double baseline = 0, median = 0;  // MPoints/s
    double change_percent = 0;        // of the median against the baseline's
    double tolerance_percent = 0;     // as applied, of the baseline's median
};

// The context fields across which figures do not gate: one line for each
// that differs, as context_warnings words it.
std::vector<std::string> gate_drift(const std::vector<ResultFile>& files);

// Each variant of the baseline in each later file, in the table's order.
std::vector<Judgement> judge(const std::vector<ResultFile>& files, const GateOptions& o);

// 2 when a variant is slower or missing, 1 when one cannot be judged, else 0.
int gate_status(const std::vector<Judgement>& judgements);

// The lines that report the gate: one per variant that did not pass, then
// the verdict.
std::vector<std::string> gate_report(const std::vector<ResultFile>& files,
                                     const std::vector<Judgement>& judgements,
                                     const GateOptions& o);

}  // namespace compare
