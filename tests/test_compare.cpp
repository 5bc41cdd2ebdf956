// vantor-compare on result files the programs wrote here, and on a table of
// broken ones.
#include "../tools/compare/compare.h"
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string temp_path(const std::string& name)
{
    return (fs::temp_directory_path() /
            ("vantor-compare-" + std::to_string(getpid()) + "-" + name))
        .string();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool contains(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

// Result files of real runs on tiny grids, written once for the suite.
class RealFiles : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        verify1 = temp_path("verify1.json");
        verify2 = temp_path("verify2.json");
        bench = temp_path("bench.json");
        // The second configuration takes its thread count from the runtime.
        ASSERT_EQ(run_process(VANTOR_VERIFY_EXE, {"--json", verify1, "32", "24", "24", "1", "2"},
                              {"OMP_NUM_THREADS=1"})
                      .status,
                  0);
        ASSERT_EQ(run_process(VANTOR_VERIFY_EXE, {"--json", verify2, "32", "24", "24", "2", "2"},
                              {"OMP_NUM_THREADS=2"})
                      .status,
                  0);
        // Status 1 where the plain loop rounds otherwise (second configuration).
        ASSERT_LE(run_process(VANTOR_BENCH_EXE,
                              {"--grid", "32x24x24", "--threads", "2", "--steps", "2", "--repeats",
                               "2", "--sweep-steps", "2", "--json", bench})
                      .status,
                  1);
        // This machine's noise would warn in some runs and not in others:
        // the suite's file is made quiet, and a copy of it loud.
        bench_loud = temp_path("bench-loud.json");
        nlohmann::json d;
        std::ifstream(bench) >> d;
        d["results"]["noise"]["steal_max"] = 0.0;
        d["results"]["noise"]["roofline_spread"] = 0.0;
        std::ofstream(bench) << d;
        d["results"]["noise"]["steal_max"] = 0.25;
        d["results"]["noise"]["steal_max_phase"] = "round 2";
        d["results"]["noise"]["roofline_spread"] = 0.4;
        std::ofstream(bench_loud) << d;
    }
    static void TearDownTestSuite()
    {
        for (const std::string& p : {verify1, verify2, bench, bench_loud}) fs::remove(p);
    }
    static std::string verify1, verify2, bench, bench_loud;
};
std::string RealFiles::verify1, RealFiles::verify2, RealFiles::bench, RealFiles::bench_loud;

TEST_F(RealFiles, TableWithRatiosAndAWarningPerDifferingField)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {verify1, verify2});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0].rfind("A  \"" + verify1 + "\"  vantor-verify on ", 0), 0u) << r.out;
    EXPECT_EQ(lines[1].rfind("B  \"" + verify2 + "\"  vantor-verify on ", 0), 0u) << r.out;
    // The thread count is the one field that differs between the two runs.
    EXPECT_EQ(lines[2], "warning: threads differs: A 1; B 2");
    EXPECT_FALSE(contains(r.out, "kernel target differs")) << r.out;
    EXPECT_FALSE(contains(r.out, "grid differs")) << r.out;
    bool row = false;
    for (const std::string& l : lines)
        if (l.rfind("vantor ", 0) == 0) {
            row = true;
            // One repeat each: a ratio, but no spread to judge it by.
            EXPECT_TRUE(std::regex_search(l, std::regex(" [0-9]+\\.[0-9]{3} +-$"))) << l;
        }
    EXPECT_TRUE(row) << r.out;
}

TEST_F(RealFiles, SameFileTwiceAndAThirdOfAnotherProgram)
{
    const ProcessResult same = run_process(VANTOR_COMPARE_EXE, {bench, bench});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_FALSE(contains(same.out, "warning:")) << same.out;
    int rows = 0;
    for (const std::string& l : lines_of(same.out))
        if (l.rfind("vantor, ", 0) == 0 || l.rfind("plain ", 0) == 0) {
            rows++;
            EXPECT_TRUE(contains(l, "   1.000     no")) << l;
        }
    EXPECT_EQ(rows, 4) << same.out;
    // Variants a file lacks show as "-"; different grids and threads warn.
    const ProcessResult mixed = run_process(VANTOR_COMPARE_EXE, {bench, verify1, bench});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_TRUE(contains(mixed.out, "warning: threads differs: A 2; B 1; C 2\n")) << mixed.out;
}

TEST_F(RealFiles, NoiseOfAFileIsAWarningOfItsOwn)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {bench, bench_loud, verify1});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    int noisy = 0;
    for (const std::string& l : lines)
        if (l.rfind("warning: B: ", 0) == 0) noisy++;
    EXPECT_EQ(noisy, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "warning: B: the hypervisor took 25.0 % of the CPU time (steal) "
                                "in round 2"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "warning: B: the roofline spread over 40.0 %")) << r.out;
    // The quiet file and the one without noise figures give none.
    EXPECT_FALSE(contains(r.out, "warning: A: ")) << r.out;
    EXPECT_FALSE(contains(r.out, "warning: C: ")) << r.out;
    // In CSV mode on standard error, with the others.
    const ProcessResult csv = run_process(VANTOR_COMPARE_EXE, {"--csv", bench, bench_loud});
    EXPECT_TRUE(contains(csv.err, "vantor-compare: warning: B: the hypervisor took")) << csv.err;
    EXPECT_FALSE(contains(csv.out, "warning")) << csv.out;
}

// A CSV reader that knows quoted cells, for the check of the CSV mode.
std::vector<std::string> csv_cells(const std::string& line)
{
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

TEST_F(RealFiles, CsvOnlyOnStandardOutput)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"--csv", bench, verify1});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u + 4 + 1) << r.out;   // header, bench's 4 variants, verify's one
    const std::size_t columns = csv_cells(lines[0]).size();
    EXPECT_EQ(columns, 8u);
    for (const std::string& l : lines) EXPECT_EQ(csv_cells(l).size(), columns) << l;
    EXPECT_EQ(csv_cells(lines[1])[0], "plain OpenMP loop");
    EXPECT_EQ(csv_cells(lines[2])[0], "vantor, default blocks");
    EXPECT_EQ(csv_cells(lines[2])[5], "2");   // repeats
    EXPECT_EQ(csv_cells(lines[5])[0], "vantor");
    EXPECT_EQ(csv_cells(lines[5])[6], "");    // no ratio: A has no such variant
    // The warnings stay off the CSV.
    EXPECT_EQ(r.err, "vantor-compare: warning: threads differs: A 2; B 1\n");
}

const char* const good =
    R"({"schema_version": 1, "program": "vantor-bench", "context": {}, "parameters": {},
        "results": {"variants": [{"name": "v", "throughput": {"values": [1, 2], "median": 1.5,
        "spread": 1}}]}})";

TEST(CompareInput, BrokenFilesAreRefusedWithTheReason)
{
    struct Case {
        const char* what;
        const char* text;   // null: no file at all
        const char* reason;
    };
    const Case cases[] = {
        {"missing file", nullptr, "No such file or directory"},
        {"empty", "", "not JSON: parse error at line 1, column 1: "},
        {"not JSON", "time: 1.00 sec\n", "not JSON: parse error at line 1, column 2: "},
        {"cut short", "{\"schema_version\": 1, ", "not JSON: parse error at line 1, column 23: "},
        {"an array", "[1, 2]", "not a result file: the document is an array"},
        {"no schema_version", "{\"program\": \"x\"}", "not a result file: no integer schema_version"},
        {"schema_version as text", "{\"schema_version\": \"1\"}",
         "not a result file: no integer schema_version"},
        {"later schema", "{\"schema_version\": 2}", "schema_version 2, this vantor-compare reads 1"},
        {"no program", R"({"schema_version": 1})", "no field program"},
        {"context not an object",
         R"({"schema_version": 1, "program": "p", "context": [], "parameters": {}})",
         "context is an array, not an object"},
        {"no results",
         R"({"schema_version": 1, "program": "p", "context": {}, "parameters": {}})",
         "no field results"},
        {"variants not a list",
         R"({"schema_version": 1, "program": "p", "context": {}, "parameters": {},
             "results": {"variants": {}}})",
         "results.variants is an object, not an array"},
        {"variant without a name",
         R"({"schema_version": 1, "program": "p", "context": {}, "parameters": {},
             "results": {"variants": [{"throughput": {}}]}})",
         "no field results.variants[0].name"},
        {"median as text",
         R"({"schema_version": 1, "program": "p", "context": {}, "parameters": {},
             "results": {"variants": [{"name": "v", "throughput": {"values": [], "median": "9",
             "spread": 0}}]}})",
         "results.variants[0].throughput.median is a string, not a finite number"},
        {"null spread",
         R"({"schema_version": 1, "program": "p", "context": {}, "parameters": {},
             "results": {"variants": [{"name": "v", "throughput": {"values": [], "median": 9,
             "spread": null}}]}})",
         "results.variants[0].throughput.spread is null, not a finite number"},
    };
    const std::string ok = temp_path("good.json");
    std::ofstream(ok) << good;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("broken.json");
        fs::remove(path);
        if (c.text != nullptr) std::ofstream(path) << c.text;
        // The good file first: one bad file of several still fails the run.
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {ok, path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string start = "vantor-compare: \"" + path + "\": ";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        fs::remove(path);
    }
    const ProcessResult fine = run_process(VANTOR_COMPARE_EXE, {ok, ok});
    EXPECT_EQ(fine.status, 0) << fine.err;
    fs::remove(ok);
}

TEST(CompareInput, NamesAreEchoedOnOneLine)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"a\nb.json", "c\033[31m.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor-compare: \"a\\nb.json\": No such file or directory\n"
                     "vantor-compare: \"c\\e[31m.json\": No such file or directory\n");
}

TEST(CompareCommandLine, RejectedWithStatusOne)
{
    const std::vector<std::vector<std::string>> cases = {{}, {"a.json"}, {"--tsv", "a", "b"}};
    for (const auto& args : cases) {
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "Try 'vantor-compare --help'.")) << r.err;
    }
    const ProcessResult h = run_process(VANTOR_COMPARE_EXE, {"--help"});
    EXPECT_EQ(h.status, 0);
    int entries = 0;
    for (const std::string& l : lines_of(h.out)) {
        if (l.rfind("  ", 0) != 0) continue;
        ASSERT_GT(l.size(), 14u) << l;
        EXPECT_EQ(l[13], ' ') << l;
        EXPECT_NE(l[14], ' ') << l;
        entries++;
    }
    EXPECT_EQ(entries, 6);
}

TEST(CompareSpread, DifferenceAgainstTheLargerSpread)
{
    using compare::Figure;
    struct Case {
        Figure a, b;
        const char* verdict;
    };
    const Case cases[] = {
        {{100, 4, 3}, {110, 5, 3}, "yes"},
        {{100, 4, 3}, {104, 5, 3}, "no"},
        {{100, 10, 3}, {95, 2, 3}, "no"},    // A's spread counts too
        {{100, 1, 3}, {90, 2, 3}, "yes"},    // slower is beyond as well
        {{100, 0, 1}, {200, 0, 3}, "-"},     // one repeat: no spread to judge by
    };
    for (const Case& c : cases)
        EXPECT_STREQ(compare::beyond_spread(c.a, c.b), c.verdict) << c.a.median << " " << c.b.median;
    EXPECT_EQ(compare::label(0), "A");
    EXPECT_EQ(compare::label(25), "Z");
    EXPECT_EQ(compare::label(26), "F27");
}

}  // namespace
