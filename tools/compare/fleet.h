// vantor-compare over a fleet: one result file per node (the node sweep's),
// each node against the median of the others, under the gate's rules.
#pragma once

#include "compare.h"
#include "gate.h"

#include <string>
#include <vector>

namespace compare {

// Fewer files than this have no others to outvote an odd one.
constexpr std::size_t FLEET_MIN_FILES = 3;

// One node's variant against the median of the other nodes': the gate's
// judgement with the others' median as its baseline, `file` the node's index.
std::vector<Judgement> judge_fleet(const std::vector<ResultFile>& files, const GateOptions& o);

// The table (or CSV) on standard output and the verdict's lines after it
// (on standard error beside CSV); refused with status 1 on context drift
// unless o.allow_context_drift. Returns the gate's status.
int run_fleet(const std::vector<ResultFile>& files, const GateOptions& o, bool csv);

}  // namespace compare
