// vantor-compare --fleet on small result files of a made-up fleet: which
// node is named slow, the status, and what is refused.
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the compare program on a fleet made up for each case and checks what it reports. A case
// lists its nodes; each is written as a JSON result file into a directory of that case's own. The
// program gets the case's options and that directory, and its exit status and the text of both
// output streams are compared with the case. The cases cover a slow node, a missing variant, nodes
// without a spread, differing thread counts and too few nodes.
struct Node {
    const char* host;
    std::vector<double> values;  // MPoints/s, one per repeat
    int threads = 4;
    // Follows threads in the aggregate, so a case that turns it off must give the thread count
    // too, as in {"node03", fast, 4, false}.
    bool has_second = true;  // the second variant
};

// A node's result file, as the sweep writes one, in dir.
std::string write_node(const fs::path& dir, const Node& n)
{
    // Needs at least one value, as the median and spread index into the sorted copy. The values
    // themselves stay in repeat order. For 1000, 1010, 1020 at scale 1.0 the median is 1010 and
    // the spread 20; a single repeat has spread 0.
    const auto variant = [&](const char* name, double scale) {
        std::vector<double> v;
        for (double x : n.values) v.push_back(x * scale);
        std::vector<double> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return nlohmann::json{{"name", name},
                              {"throughput",
                               {{"values", v},
                                {"median", sorted[sorted.size() / 2]},
                                {"spread", sorted.back() - sorted.front()}}}};
    };
    // The explicit array() keeps this a JSON array even with one variant, which push_back below
    // relies on.
    nlohmann::json variants = nlohmann::json::array({variant("vantor, default blocks", 1.0)});
    if (n.has_second) variants.push_back(variant("vantor, best blocks", 1.2));
    const nlohmann::json doc = {
        {"schema_version", 1},
        {"program", "vantor-bench"},
        {"context",
         {{"host", n.host}, {"date_utc", "2027-01-02T10:00:00Z"}, {"kernel_target", "AVX2"}}},
        {"parameters", {{"threads", n.threads}, {"grid", "256x300x300"}}},
        {"results", {{"variants", variants}}},
    };
    // The host is also the file name, so the hosts within a case must differ or a later node
    // overwrites an earlier one.
    const fs::path path = dir / (std::string(n.host) + ".json");
    // The temporary stream closes at the end of this statement, so the file is flushed before the
    // program reads it.
    std::ofstream(path) << doc.dump();
    return path.string();
}

struct FleetCase {
    const char* name;
    std::vector<Node> nodes;
    std::vector<std::string> options;
    // In the cases below, 0 goes with a pass, 2 with a slow node or a missing variant, and 1 with
    // a fleet that is not judged.
    int status;
    std::vector<std::string> lines;   // each a whole line of the output
    std::vector<std::string> absent;  // text none of it holds
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const FleetCase& c, std::ostream* os)
{
    *os << c.name;
}

class Fleet : public testing::TestWithParam<FleetCase> {};

TEST_P(Fleet, NamesTheSlowNodes)
{
    const FleetCase& c = GetParam();
    // The process id and case name keep test processes running at the same time out of each
    // other's files.
    const fs::path dir =
        fs::temp_directory_path() / ("vantor-fleet-" + std::to_string(getpid()) + "-" + c.name);
    fs::create_directories(dir);
    for (const Node& n : c.nodes) write_node(dir, n);
    std::vector<std::string> args = {"--fleet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir.string());
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, args);
    // The leading newline lets the very first line of output match the "\n" + line + "\n" search
    // below, which accepts whole lines only.
    const std::string all = "\n" + r.out + r.err;
    EXPECT_EQ(r.status, c.status) << all;
    for (const std::string& line : c.lines)
        EXPECT_NE(all.find("\n" + line + "\n"), std::string::npos) << line << "\n" << all;
    // A plain substring search, unlike the one above, so "slower:" rules out that text anywhere in
    // a line.
    for (const std::string& text : c.absent) EXPECT_EQ(all.find(text), std::string::npos) << all;
    // Reached after failed checks too, since EXPECT_ macros do not return from the test.
    fs::remove_all(dir);
}

// The medians are 1010, 1005 and 605: alike lies 5 below fast, within the spread of 20, while slow
// is (605 - 1010) / 1010 = -40.1% off, far beyond the 10% tolerance.
const std::vector<double> fast = {1000, 1010, 1020}, alike = {995, 1005, 1015},
                          slow = {600, 605, 610};

INSTANTIATE_TEST_SUITE_P(
    Cases, Fleet,
    testing::Values(
        FleetCase{"one_slow",
                  {{"node01", fast}, {"node02", alike}, {"node03", slow}, {"node04", fast}},
                  {"--tolerance", "10"},
                  2,
                  {"slower: C node03 \"vantor, default blocks\" 605.0 MPoints/s against the "
                   "others' median 1010.0, -40.1%, beyond the tolerance of 10.0%",
                   "fleet: failed: 1 of 4 nodes slower than the others beyond the tolerance of "
                   "10.0%: C node03"},
                  {"slower: A", "slower: B", "slower: D"}},
        // Without --tolerance, the spread of the repeats, as --baseline.
        FleetCase{"alike_by_spread",
                  {{"node01", fast}, {"node02", alike}, {"node03", fast}},
                  {},
                  0,
                  {"fleet: passed: no node slower than the others beyond the spread of the "
                   "repeats"},
                  {"slower:"}},
        FleetCase{"single_repeat",
                  {{"node01", {1000}}, {"node02", {1000}}, {"node03", {500}}},
                  {},
                  1,
                  {"fleet: not judged: 3 of 3 nodes without a spread; give --tolerance"},
                  {}},
        FleetCase{"missing_variant",
                  {{"node01", fast}, {"node02", fast}, {"node03", fast, 4, false}},
                  {"--tolerance", "10"},
                  2,
                  {"missing: C node03 \"vantor, best blocks\": the other nodes have it, C does "
                   "not",
                   "fleet: failed: 1 of 3 nodes slower than the others beyond the tolerance of "
                   "10.0% or missing a variant: C node03"},
                  {}},
        FleetCase{"thread_drift",
                  {{"node01", fast}, {"node02", fast, 2}, {"node03", fast}},
                  {"--tolerance", "10"},
                  1,
                  {"vantor-compare: threads differs: A 4; B 2; C 4",
                   "vantor-compare: not judged as a fleet: nodes that ran another grid, kernel "
                   "target or thread count do not compare (--allow-context-drift judges them "
                   "anyway)"},
                  {"fleet: passed"}},
        FleetCase{"thread_drift_allowed",
                  {{"node01", fast}, {"node02", fast, 2}, {"node03", fast}},
                  {"--tolerance", "10", "--allow-context-drift"},
                  0,
                  {"fleet: passed: no node slower than the others beyond the tolerance of 10.0%"},
                  {}},
        FleetCase{"two_nodes",
                  {{"node01", fast}, {"node02", slow}},
                  {"--tolerance", "10"},
                  1,
                  {"vantor-compare: --fleet needs the files of 3 nodes or more, not 2: with "
                   "fewer, no median of the others outvotes an odd one"},
                  {}}),
    [](const testing::TestParamInfo<FleetCase>& info) { return std::string(info.param.name); });

}  // namespace
