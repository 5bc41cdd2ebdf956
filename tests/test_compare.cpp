// vantor-compare on result files the programs wrote here, and on a table of
// broken ones.
#include "compare.h"
#include "process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds a path and creates nothing. The process id keeps two runs of the tests at once from
// sharing files: process 4242 and "a.json" give a name ending in vantor-compare-4242-a.json. The
// same name asked for twice in one process gives the same path, which the gate test relies on to
// rewrite and later remove gate-b.json.
std::string temp_path(const std::string& name)
{
    return (fs::temp_directory_path() / ("vantor-compare-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// The line ends are dropped, and a final newline adds no empty line: "a\nb\n" gives two lines,
// empty text gives none. The line counts checked below depend on this.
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
    // Runs once before the first test of the suite, since the programs take real time. The paths
    // are static because googletest makes a new fixture object for each test.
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
        // The same grid and steps as the first run with two threads instead of one, so a
        // comparison of the two has one parameter to warn about.
        ASSERT_EQ(run_process(VANTOR_VERIFY_EXE, {"--json", verify2, "32", "24", "24", "2", "2"},
                              {"OMP_NUM_THREADS=2"})
                      .status,
                  0);
        // Status 1 where the plain loop rounds otherwise (second configuration).
        ASSERT_LE(
            run_process(VANTOR_BENCH_EXE, {"--grid", "32x24x24", "--threads", "2", "--steps", "2",
                                           "--repeats", "2", "--sweep-steps", "2", "--json", bench})
                .status,
            1);
        // This machine's noise would warn in some runs and not in others:
        // the suite's file is made quiet, and a copy of it loud.
        bench_loud = temp_path("bench-loud.json");
        nlohmann::json d;
        // The temporary stream is closed at the end of the statement, so the file can be opened
        // for writing again below.
        std::ifstream(bench) >> d;
        d["results"]["noise"]["steal_max"] = 0.0;
        d["results"]["noise"]["roofline_spread"] = 0.0;
        // The quiet figures replace the original under the same name. The document in memory is
        // then changed again for the loud copy, so the two files differ in their noise figures
        // alone and the throughputs stay equal.
        std::ofstream(bench) << d;
        d["results"]["noise"]["steal_max"] = 0.25;
        d["results"]["noise"]["steal_max_phase"] = "round 2";
        d["results"]["noise"]["roofline_spread"] = 0.4;
        std::ofstream(bench_loud) << d;
    }
    static void TearDownTestSuite()
    {
        // Removing a file that does not exist is no error here, so this also works when the setup
        // stopped before writing them all.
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
    // Stops the test before lines[0] to lines[2] are indexed in a shorter output.
    ASSERT_GE(lines.size(), 6u) << r.out;
    // rfind with position 0 looks at the start of the string alone, so a result of 0 means "begins
    // with". The other prefix checks in these tests use the same form.
    EXPECT_EQ(lines[0].rfind("A  \"" + verify1 + "\"  vantor-verify on ", 0), 0u) << r.out;
    EXPECT_EQ(lines[1].rfind("B  \"" + verify2 + "\"  vantor-verify on ", 0), 0u) << r.out;
    // The thread count is the one field that differs between the two runs.
    EXPECT_EQ(lines[2], "warning: threads differs: A 1; B 2");
    // Both runs were given 32x24x24 on the same machine, so neither of these fields may be
    // reported.
    EXPECT_FALSE(contains(r.out, "kernel target differs")) << r.out;
    EXPECT_FALSE(contains(r.out, "grid differs")) << r.out;
    // Records that a row was seen at all; without it the loop would pass on a table that has no
    // "vantor" row.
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
    // A file against itself has a difference of zero, so the ratio must print as 1.000 and the
    // verdict as "no". The verdict is not "-" because bench was made with two repeats and
    // therefore has a spread.
    const ProcessResult same = run_process(VANTOR_COMPARE_EXE, {bench, bench});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_FALSE(contains(same.out, "warning:")) << same.out;
    // Rows are recognised by how the benchmark's variant names begin, and counted so that a
    // missing one is noticed.
    int rows = 0;
    for (const std::string& l : lines_of(same.out))
        if (l.rfind("vantor, ", 0) == 0 || l.rfind("plain ", 0) == 0 ||
            l.rfind("Halide, ", 0) == 0) {
            rows++;
            EXPECT_TRUE(contains(l, "   1.000     no")) << l;
        }
    // Four variants are there in any build; the peers come on top, their number set by the build.
    EXPECT_EQ(rows, 4 + VANTOR_BENCH_PEERS) << same.out;
    // Variants a file lacks show as "-"; different grids and threads warn.
    const ProcessResult mixed = run_process(VANTOR_COMPARE_EXE, {bench, verify1, bench});
    // The letters follow the order of the arguments, so the benchmark file given twice is both A
    // and C and the verify run with one thread is B.
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    EXPECT_TRUE(contains(mixed.out, "warning: threads differs: A 2; B 1; C 2\n")) << mixed.out;
}

TEST_F(RealFiles, NoiseOfAFileIsAWarningOfItsOwn)
{
    // The loud copy is the middle one of three, so a warning put on the wrong file would carry
    // another letter.
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {bench, bench_loud, verify1});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    int noisy = 0;
    for (const std::string& l : lines)
        if (l.rfind("warning: B: ", 0) == 0) noisy++;
    // One warning for the steal time and one for the roofline. The fractions 0.25 and 0.4 written
    // by the setup must come out as 25.0 % and 40.0 %.
    EXPECT_EQ(noisy, 2) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "warning: B: the hypervisor took 25.0 % of the CPU time (steal) "
                         "in round 2"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "warning: B: the roofline spread over 40.0 %")) << r.out;
    // The quiet file and the one without noise figures give none.
    EXPECT_FALSE(contains(r.out, "warning: A: ")) << r.out;
    EXPECT_FALSE(contains(r.out, "warning: C: ")) << r.out;
    // In CSV mode on standard error, with the others.
    const ProcessResult csv = run_process(VANTOR_COMPARE_EXE, {"--csv", bench, bench_loud});
    // Here the warning carries the program's name in front, which the table's version on standard
    // output does not.
    EXPECT_TRUE(contains(csv.err, "vantor-compare: warning: B: the hypervisor took")) << csv.err;
    EXPECT_FALSE(contains(csv.out, "warning")) << csv.out;
}

// A CSV reader that knows quoted cells, for the check of the CSV mode.
std::vector<std::string> csv_cells(const std::string& line)
{
    // Starts with one empty cell, so a line without commas gives one cell and an empty line gives
    // one as well.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        // Inside quotes a doubled quote stands for one quote character, and the second is skipped.
        // The line "a,""b",1 (with its quotes) gives the two cells a,"b and 1. This test has to
        // come before the next one, which would take the first of the pair for the closing quote.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            i++;
        } else if (c == '"') {
            // An opening or closing quote switches the state and is not part of the cell.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // A comma at the end of the line therefore adds a last empty cell, which keeps the
            // column count right for rows whose last field is empty.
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
    // The header, bench's variants, verify's one.
    ASSERT_EQ(lines.size(), 1u + 4 + VANTOR_BENCH_PEERS + 1) << r.out;
    // The header sets the number of columns, and the rows are split with quotes respected, so a
    // variant name holding a comma, such as "vantor, default blocks", still counts as one cell.
    const std::size_t columns = csv_cells(lines[0]).size();
    EXPECT_EQ(columns, 8u);
    for (const std::string& l : lines) EXPECT_EQ(csv_cells(l).size(), columns) << l;
    // Rows keep the order of the files and of the variants inside them, which the fixed line
    // numbers here rely on.
    EXPECT_EQ(csv_cells(lines[1])[0], "plain OpenMP loop");
    EXPECT_EQ(csv_cells(lines[2])[0], "vantor, default blocks");
    EXPECT_EQ(csv_cells(lines[2])[5], "2");  // repeats
    EXPECT_EQ(csv_cells(lines.back())[0], "vantor");
    // The benchmark's names begin with "vantor, " while verify's is plain "vantor": a shared
    // beginning is not a match, and the ratio stays empty.
    EXPECT_EQ(csv_cells(lines.back())[6], "");  // no ratio: A has no such variant
    // The warnings stay off the CSV.
    EXPECT_EQ(r.err, "vantor-compare: warning: threads differs: A 2; B 1\n");
}

const char* const good =
    R"({"schema_version": 1, "program": "vantor-bench", "context": {}, "parameters": {},
        "results": {"variants": [{"name": "v", "throughput": {"values": [1, 2], "median": 1.5,
        "spread": 1}}]}})";

// The rows go from the text inwards: no file, text that does not parse, the type of the document,
// its version, the top-level fields, then the variants. Each JSON text is sound up to the fault it
// shows, so an earlier check does not hide the one meant.
TEST(CompareInput, BrokenFilesAreRefusedWithTheReason)
{
    struct Case {
        const char* what;
        const char* text;  // null: no file at all
        const char* reason;
    };
    // The columns count from one. "time:" fails at column 2, where the "i" cannot continue the
    // word true. The text cut short has 22 characters and fails at column 23, just past its end.
    const Case cases[] = {
        {"missing file", nullptr, "No such file or directory"},
        {"empty", "", "not JSON: parse error at line 1, column 1: "},
        {"not JSON", "time: 1.00 sec\n", "not JSON: parse error at line 1, column 2: "},
        {"cut short", "{\"schema_version\": 1, ", "not JSON: parse error at line 1, column 23: "},
        {"an array", "[1, 2]", "not a result file: the document is an array"},
        {"no schema_version", "{\"program\": \"x\"}",
         "not a result file: no integer schema_version"},
        {"schema_version as text", "{\"schema_version\": \"1\"}",
         "not a result file: no integer schema_version"},
        {"later schema", "{\"schema_version\": 2}",
         "schema_version 2, this vantor-compare reads 1"},
        {"no program", R"({"schema_version": 1})", "no field program"},
        {"context not an object",
         R"({"schema_version": 1, "program": "p", "context": [], "parameters": {}})",
         "context is an array, not an object"},
        {"no results", R"({"schema_version": 1, "program": "p", "context": {}, "parameters": {}})",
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
    // A temporary stream is flushed and closed at the semicolon, so the file is complete before
    // the program starts. A named stream still open here might not have written its text yet.
    std::ofstream(ok) << good;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("broken.json");
        // Needed for the row without text, which must find no file under this name.
        fs::remove(path);
        // The null pointer leaves the file absent, while the empty string creates an empty file;
        // the two must give different reasons.
        if (c.text != nullptr) std::ofstream(path) << c.text;
        // The good file first: one bad file of several still fails the run.
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {ok, path});
        EXPECT_EQ(r.status, 1);
        // Nothing is printed for the good file either: the failure has to be known before the
        // table is started.
        EXPECT_EQ(r.out, "");
        const std::string start = "vantor-compare: \"" + path + "\": ";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        // The first newline is also the last character, so the message is exactly one line. On
        // empty output both sides would be npos and agree; the check of the beginning above is
        // what fails then.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        fs::remove(path);
    }
    // The reference output for the comparison below, and proof that the good document is accepted.
    const ProcessResult fine = run_process(VANTOR_COMPARE_EXE, {ok, ok});
    EXPECT_EQ(fine.status, 0) << fine.err;
    // A field added keeps the version: the reader passes over what it does
    // not know, at every level.
    const std::string added = temp_path("added.json");
    // Unknown fields stand at the top, in the context, the parameters, the results, the variant
    // and its throughput, with values of several types including null. The known figures are those
    // of the good document, so the table must come out the same.
    std::ofstream(added) << R"({"schema_version": 1, "program": "vantor-bench", "later": [1],
        "context": {"later": {}}, "parameters": {"later": 1}, "results": {"later": 2,
        "variants": [{"name": "v", "later": "x", "throughput": {"values": [1, 2],
        "median": 1.5, "spread": 1, "later": null}}]}})";
    const ProcessResult read = run_process(VANTOR_COMPARE_EXE, {ok, added});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "");
    // The lines above the table name the files, and the two runs were given different paths; the
    // outputs are compared from the table on.
    const std::size_t table = fine.out.find("\nthroughput");
    ASSERT_NE(table, std::string::npos) << fine.out;
    EXPECT_EQ(read.out.substr(read.out.find("\nthroughput")), fine.out.substr(table));
    fs::remove(ok);
    fs::remove(added);
}

// Neither a directory nor a FIFO is read (one threw, the other waited for
// ever), and text nested far deeper than any result file is refused before
// it reaches the library's recursive walks (100000 levels overflowed the
// stack); brackets inside a string do not count.
TEST(CompareInput, OnlyRegularFilesOfBoundedDepth)
{
    const std::string ok = temp_path("good.json"), dir = temp_path("dir"), fifo = temp_path("fifo"),
                      deep = temp_path("deep.json"), brackets = temp_path("brackets.json");
    std::ofstream(ok) << good;
    fs::create_directories(dir);
    // Nobody opens the other end of this FIFO, so a program that opened it for reading in the
    // usual way would block and the test with it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The brackets balance, so this is valid JSON and the depth is the one ground for refusing it.
    std::ofstream(deep) << std::string(100000, '[') << std::string(100000, ']');
    std::string text = good;
    // The string goes in as the first field of the good document. Its 1000 brackets are far over
    // the limit of 64, so a count that did not skip strings would refuse the file.
    text.insert(text.find('{') + 1, "\"note\": \"" + std::string(1000, '[') + "\",");
    std::ofstream(brackets) << text;
    const struct {
        std::string path;
        std::string reason;  // empty: compared
    } cases[] = {
        {dir, "Is a directory"},
        {fifo, "not a regular file"},
        {deep, "not a result file: nested deeper than 64 levels"},
        {brackets, ""},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {ok, c.path});
        if (c.reason.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.path;
        // Standard error is compared whole, so an extra line or a second message also fails.
        EXPECT_EQ(r.err, "vantor-compare: \"" + c.path + "\": " + c.reason + "\n");
    }
    // fs::remove deletes a directory only when it is empty, which this one is, and a FIFO like a
    // file.
    for (const std::string& p : {ok, dir, fifo, deep, brackets}) fs::remove(p);
}

// The names hold a line break and an escape character (octal 033), which must be shown as \n and
// \e. Both missing files are reported, so the first failure does not end the reading.
TEST(CompareInput, NamesAreEchoedOnOneLine)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"a\nb.json", "c\033[31m.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vantor-compare: \"a\\nb.json\": No such file or directory\n"
              "vantor-compare: \"c\\e[31m.json\": No such file or directory\n");
}

TEST(CompareCommandLine, RejectedWithStatusOne)
{
    // Covers too few files, an unknown option, gate options without --baseline, tolerances of -1,
    // 101 and "5%", --baseline together with --history, a history of nothing, --plot without
    // --history, and --plot twice.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a.json"},
        {"--tsv", "a", "b"},
        {"--baseline", "a.json"},
        {"--tolerance", "5", "a.json", "b.json"},
        {"--allow-context-drift", "a.json", "b.json"},
        {"--baseline", "a.json", "--tolerance", "-1", "b.json"},
        {"--baseline", "a.json", "--tolerance", "101", "b.json"},
        {"--baseline", "a.json", "--tolerance", "5%", "b.json"},
        {"--baseline", "a.json", "--history", "b.json"},
        {"--history"},
        {"--plot", "h.png", "a.json", "b.json"},
        {"--history", "--plot", "h.png", "--plot", "g.png", "a.json"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The hint shows that the command line was refused as such; the files named in the table
        // are not expected to exist, and a failed read would give another message.
        EXPECT_TRUE(contains(r.err, "Try 'vantor-compare --help'.")) << r.err;
    }
    const ProcessResult h = run_process(VANTOR_COMPARE_EXE, {"--help"});
    EXPECT_EQ(h.status, 0);
    // Every entry's text starts in the column of the first one's.
    std::size_t column = 0;
    int entries = 0;
    bool options = false;
    for (const std::string& l : lines_of(h.out)) {
        EXPECT_LE(l.size(), 80u) << l;
        // Once the heading is found the flag stays set, so indented lines before it are not taken
        // for entries.
        options = options || l == "options:";
        if (!options || l.rfind("  ", 0) != 0) continue;
        // The search starts at 2 to pass the indentation, finds the gap of two or more spaces
        // after the option, and then the first character of its description. For "  --csv   text"
        // the gap is at 7 and the column is 10.
        if (column == 0) column = l.find_first_not_of(' ', l.find("  ", 2));
        // Ends the test on a line too short to be indexed at the column.
        ASSERT_GT(l.size(), column) << l;
        // A space before the column and a character in it mean that the text starts exactly there.
        // This holds for continuation lines as well, which are indented and so get this far.
        EXPECT_EQ(l[column - 1], ' ') << l;
        EXPECT_NE(l[column], ' ') << l;
        entries++;
    }
    // Guards against a changed heading or indentation, with which the loop would check nothing and
    // pass.
    EXPECT_GT(entries, 10);
}

// A result file with the context fields the gate and the history read.
struct Fixture {
    // As JSON string contents: "\\u001b" is an escape character.
    std::string date = "2026-12-20T10:00:00Z", grid = "[64, 64, 64]", target = "AVX3",
                compiler = "g++ 12.2.0", features = R"(["avx2", "avx512f"])", version = "v1",
                host = "vm";
    // Bytes: 1 MiB and 32 MiB, the units in which the gate's messages show them.
    long long l2 = 1 << 20, l3 = 32 << 20;
    int threads = 4;
    double roofline = 2000;
    // The medians are 100 and 200 and the spreads, largest less smallest, 4 and 8. The expected
    // verdicts of the gate's table are worked out from these numbers.
    std::vector<std::pair<std::string, std::vector<double>>> variants = {
        {"plain", {98, 100, 102}}, {"vantor", {196, 200, 204}}};
};

// Strings are pasted between quotes without escaping, so a caller can put JSON escapes in them,
// but a bare quote would break the document. The grid and the features are pasted as JSON arrays
// of their own. An existing file is overwritten, and the path is returned so that the call can
// stand where a file name is needed.
std::string write_fixture(const std::string& path, const Fixture& f)
{
    std::ostringstream v;
    for (std::size_t i = 0; i < f.variants.size(); i++) {
        // A sorted copy, so that the median and the spread can be read off by position. A variant
        // needs at least one value: the positions below do not exist in an empty list.
        std::vector<double> x = f.variants[i].second;
        std::sort(x.begin(), x.end());
        std::ostringstream values;
        for (std::size_t k = 0; k < x.size(); k++) values << (k ? ", " : "") << x[k];
        // The median is the mean of the two middle positions, which are the same one for an odd
        // count: three values use position 1 twice, while 300 and 310 use positions 0 and 1 and
        // give 305.
        v << (i ? ", " : "") << R"({"name": ")" << f.variants[i].first
          << R"(", "throughput": {"values": [)" << values.str()
          << "], \"median\": " << (x[(x.size() - 1) / 2] + x[x.size() / 2]) / 2
          << ", \"spread\": " << x.back() - x.front() << "}}";
    }
    std::ofstream(path) << R"({"schema_version": 1, "program": "vantor-bench", "context": {)"
                        << R"("date_utc": ")" << f.date << R"(", "host": ")" << f.host
                        << R"(", "kernel_target": ")" << f.target << R"(", "build": {"compiler": ")"
                        << f.compiler << R"("}, "vantor_version": ")" << f.version
                        << R"(", "cpu": {"vector_features": )" << f.features
                        << R"(, "caches": [{"level": 1, "type": "Data", "size_bytes": 32768}, )"
                        << R"({"level": 2, "type": "Unified", "size_bytes": )" << f.l2
                        << R"(}, {"level": 3, "type": "Unified", "size_bytes": )" << f.l3
                        << R"(}]}}, "parameters": {"grid": )" << f.grid
                        << ", \"threads\": " << f.threads << R"(}, "results": {"variants": [)"
                        << v.str() << R"(], "memory": {"roofline": {"median": )" << f.roofline
                        << "}}}}";
    return path;
}

// Text a result file holds (its host, compiler, date, variants' names) is
// shown escaped wherever it goes: no escape sequence reaches the terminal, no
// line break splits a row, and CSV cells hold their commas and quotes as
// RFC 4180 has them. Each output has the lines of plain files of the kind.
TEST(CompareInput, TextFromFilesShownEscaped)
{
    // The plain file differs from the baseline in the same fields as the hostile one, but with
    // harmless text. Both then cause the same warnings and rows, which is what lets the line
    // counts be compared.
    Fixture plain, hostile;
    plain.host = "vm2";
    plain.compiler = "gcc";
    plain.date = "date";
    plain.variants = {{"plain", {98, 100, 102}}, {"v x y", {196, 200, 204}}};
    // In raw strings the backslashes reach the file as they are and the JSON parser turns them
    // into the characters: here an escape, a bell and a line break.
    hostile.host = R"(h\u001b]0;t\u0007\nx)";
    // U+009B is the one-character form of the escape sequence "ESC [", so escaping the ESC
    // character alone would not be enough.
    hostile.compiler = R"(c\u009b2J\r\\)";
    hostile.date = R"(d\u001b[2J)";
    hostile.variants = {{"plain", {98, 100, 102}}, {R"(v\n,\"y)", {196, 200, 204}}};
    const std::string a = write_fixture(temp_path("a.json"), Fixture{}),
                      p = write_fixture(temp_path("p.json"), plain),
                      h = write_fixture(temp_path("h.json"), hostile);
    // The four forms of output: the comparison and the history, as a table and as CSV.
    const std::vector<std::vector<std::string>> outputs = {
        {}, {"--csv"}, {"--history"}, {"--history", "--csv"}};
    for (const std::vector<std::string>& o : outputs) {
        const auto with = [&](const std::string& second) {
            std::vector<std::string> args = o;
            args.push_back(a);
            args.push_back(second);
            return args;
        };
        const ProcessResult good = run_process(VANTOR_COMPARE_EXE, with(p));
        const ProcessResult bad = run_process(VANTOR_COMPARE_EXE, with(h));
        const std::string what = o.empty() ? "table" : o.back();
        EXPECT_EQ(bad.status, 0) << what << "\n" << bad.err;
        const std::string all = bad.out + bad.err;
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [](char c) {
                                    const auto u = static_cast<unsigned char>(c);
                                    // Control bytes other than the line break, and DEL. U+009B in
                                    // UTF-8 is the bytes C2 9B, so looking for 9B finds it encoded
                                    // as well as bare. The cast comes first because a plain char
                                    // may be signed, and 9B would then be negative.
                                    return (u < 0x20 && c != '\n') || u == 0x7f || u == 0x9b;
                                }),
                  0)
            << what << "\n"
            << all;
        // A line break let through from the name or the host would add a line here.
        EXPECT_EQ(lines_of(bad.out).size(), lines_of(good.out).size()) << what << "\n" << bad.out;
        EXPECT_EQ(lines_of(bad.err).size(), lines_of(good.err).size()) << what << "\n" << bad.err;
        // The backslash of the text is doubled in the output, so that it cannot be mistaken for
        // the start of an escape.
        EXPECT_TRUE(contains(all, R"(c\u009b2J\r\\)")) << what << "\n" << all;
        // The comparison's CSV has no host column.
        if (o != std::vector<std::string>{"--csv"}) {
            EXPECT_TRUE(contains(all, R"(h\e]0;t\x07\nx)")) << what << "\n" << all;
        }
        // What follows is for the two CSV forms; the tables have no cells to split.
        if (o.empty() || o.back() != "--csv") continue;
        const std::vector<std::string> lines = lines_of(bad.out);
        for (const std::string& l : lines)
            EXPECT_EQ(csv_cells(l).size(), csv_cells(lines[0]).size()) << what << "\n" << l;
        // The name's line break is shown as a backslash and an n, its comma is kept because the
        // cell is quoted, and its quote is doubled.
        EXPECT_TRUE(contains(bad.out, R"("v\n,""y",)")) << bad.out;
    }
    for (const std::string& f : {a, p, h}) fs::remove(f);
}

// Status 0 is a pass, 2 a variant that is slower or missing, and 1 a comparison that could not be
// judged: a context that differs, a single repeat without a tolerance, or a file that cannot be
// read.
TEST(CompareGate, StatusesAsATable)
{
    const std::string a = write_fixture(temp_path("gate-a.json"), Fixture{});
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<double>>> later;  // empty: as A
        Fixture drift;                                                   // its other fields
        std::vector<std::string> options;
        int status;
        const char* says;  // in standard output and error together
    };
    // Scales "vantor" and leaves "plain" as it is, so a failing gate has one variant to name. The
    // spread shrinks with the values: a factor of 0.95 gives a median of 190 and a spread of 7.6.
    const auto slower = [](double f) {
        return std::vector<std::pair<std::string, std::vector<double>>>{
            {"plain", {98, 100, 102}}, {"vantor", {196 * f, 200 * f, 204 * f}}};
    };
    Fixture grid, target, threads, compiler, l2, l3, features, version, machine;
    grid.grid = "[64, 64, 80]";
    target.target = "AVX2";
    threads.threads = 8;
    compiler.compiler = "clang 14.0.6";
    l2.l2 = 512 << 10;
    l3.l3 = 16 << 20;
    features.features = R"(["avx2"])";
    version.version = "v2";
    // Starts from the changed target and adds two more differences, two that refuse the gate and
    // one that is only a warning, for the row that expects them all to be named.
    machine = target;
    machine.l2 = 512 << 10;
    machine.version = "v2";
    // With a tolerance of 5 the limit for a baseline of 200 is 190. The factor 0.9 gives 180 and
    // fails, 0.96 gives 192 and passes, and 0.95 lands on 190 itself and must pass: the loss has
    // to be more than the tolerance.
    const Case cases[] = {
        {"slower beyond the tolerance",
         slower(0.9),
         {},
         {"--tolerance", "5"},
         2,
         "slower: B \"vantor\" 180.0 MPoints/s against 200.0, -10.0%, beyond the tolerance of "
         "5.0%"},
        {"slower within the tolerance", slower(0.96), {}, {"--tolerance", "5"}, 0, "gate: passed"},
        {"slower by the tolerance exactly",
         slower(0.95),
         {},
         {"--tolerance", "5"},
         0,
         "gate: passed"},
        {"faster", slower(1.3), {}, {"--tolerance", "0"}, 0, "gate: passed"},
        // 200 - 195 against spreads of 8 and 7.8: within.
        {"within the spread", slower(0.975), {}, {}, 0, "beyond the spread of the repeats"},
        // 200 - 190 against 8: beyond.
        {"beyond the spread", slower(0.95), {}, {}, 2, "1 variant slower beyond the spread"},
        {"a single repeat",
         {{"plain", {100}}, {"vantor", {200}}},
         {},
         {},
         1,
         "not judged: B \"plain\": a single repeat"},
        {"a single repeat with a tolerance",
         {{"plain", {100}}, {"vantor", {200}}},
         {},
         {"--tolerance", "1"},
         0,
         "gate: passed"},
        {"missing variant",
         {{"plain", {98, 100, 102}}},
         {},
         {},
         2,
         "missing: B \"vantor\": the baseline has it, B does not"},
        {"a variant only in B",
         {{"plain", {98, 100, 102}}, {"vantor", {196, 200, 204}}, {"new", {1, 1, 1}}},
         {},
         {},
         0,
         "gate: passed"},
        {"another grid", {}, grid, {}, 1, "grid differs: A [64,64,64]; B [64,64,80]"},
        {"another target", {}, target, {}, 1, "kernel target differs: A AVX3; B AVX2"},
        {"other threads", {}, threads, {}, 1, "not gated: figures of another grid"},
        {"other threads allowed",
         {},
         threads,
         {"--allow-context-drift"},
         0,
         "warning: threads differs: A 4; B 8"},
        {"drift allowed, still slower",
         slower(0.5),
         grid,
         {"--allow-context-drift"},
         2,
         "slower: B \"vantor\""},
        {"another compiler gates", slower(0.5), compiler, {}, 2, "slower: B \"vantor\""},
        {"another L2", {}, l2, {}, 1, "L2 size differs: A 1 MiB; B 512 KiB\n"},
        {"another L3", {}, l3, {}, 1, "L3 size differs: A 32 MiB; B 16 MiB\n"},
        {"other vector features",
         {},
         features,
         {},
         1,
         "vector features differs: A [\"avx2\",\"avx512f\"]; B [\"avx2\"]\n"},
        // A gate follows versions: named, not refused.
        {"another version gates", slower(0.5), version, {}, 2, "warning: vantor version differs"},
        // A refusal names every difference, those that refuse and the others.
        {"another machine named whole",
         {},
         machine,
         {},
         1,
         "vantor-compare: kernel target differs: A AVX3; B AVX2\n"
         "vantor-compare: L2 size differs: A 1 MiB; B 512 KiB\n"
         "vantor-compare: warning: vantor version differs: A v1; B v2\n"
         "vantor-compare: not gated: "},
        {"CSV keeps the verdict off standard output",
         slower(0.5),
         {},
         {"--csv"},
         2,
         "vantor-compare: gate: failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The drifted fields come first and the figures replace the variants only where the row
        // has some; an empty list means the baseline's own figures, so the context alone decides.
        Fixture f = c.drift;
        if (!c.later.empty()) f.variants = c.later;
        // The path is the same in every round and the file is written anew, so nothing carries
        // over from the row before.
        const std::string b = write_fixture(temp_path("gate-b.json"), f);
        std::vector<std::string> args = {"--baseline", a};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(b);
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The two streams are joined because the place of a message depends on the mode: the
        // verdict goes to standard error with --csv, and so do refusals.
        EXPECT_TRUE(contains(r.out + r.err, c.says)) << r.out << r.err;
        const bool csv = !c.options.empty() && c.options[0] == "--csv";
        if (csv) {
            // Standard output must remain pure CSV for whatever reads it, so the verdict may not
            // appear there.
            EXPECT_FALSE(contains(r.out, "gate:")) << r.out;
        }
        // A refusal prints no table to be mistaken for a verdict.
        if (contains(r.err, "not gated")) {
            EXPECT_EQ(r.out, "");
        }
    }
    // An unreadable later file or baseline: 1, whatever the figures.
    const ProcessResult gone =
        run_process(VANTOR_COMPARE_EXE, {"--baseline", a, temp_path("none.json")});
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(contains(gone.err, "No such file or directory")) << gone.err;
    // The same failure on the other side: the later file is readable here and the baseline is not.
    const ProcessResult base =
        run_process(VANTOR_COMPARE_EXE, {"--baseline", temp_path("none.json"), a});
    EXPECT_EQ(base.status, 1);
    fs::remove(a);
    fs::remove(temp_path("gate-b.json"));
}

// The history's rows in the order of the runs, whatever the files' names.
class History : public testing::Test {
protected:
    // Runs before each test, so the tests below are free to add and delete files in the directory.
    void SetUp() override
    {
        dir = temp_path("history");
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir + "/older");
        // The file names run against the dates: c.json is the oldest, then a.json, then b.json. An
        // order by name would give a, b, c and be noticed.
        Fixture first, second, third, undated;
        first.date = "2026-12-01T08:00:00Z";
        second.date = "2026-12-02T08:00:00Z";
        second.compiler = "clang 14.0.6";
        // The third run keeps the second one's compiler and changes the threads, so its row must
        // name the threads and not repeat the compiler.
        third.date = "2026-12-03T08:00:00Z";
        third.compiler = "clang 14.0.6";
        third.threads = 8;
        // The variant "plain" is left out, for the empty cell in the table and the single row in
        // the CSV. The median is 305.
        third.variants = {{"vantor", {300, 310}}};
        undated.date = "?";
        write_fixture(dir + "/c.json", first);
        write_fixture(dir + "/a.json", second);
        write_fixture(dir + "/b.json", third);
        // Not read: another name, and a directory inside.
        std::ofstream(dir + "/notes.txt") << "not a result\n";
        write_fixture(dir + "/older/z.json", undated);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(History, RowsInTimeOrderWithWhatChanged)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"--history", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (const std::string& l : lines_of(r.out))
        if (std::regex_search(l, std::regex("^ +[0-9]+  2026-"))) rows.push_back(l);
    // Three rows also mean that the text file and the file in the inner directory were not read.
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_TRUE(contains(rows[0], "/c.json\"")) << rows[0];
    EXPECT_TRUE(std::regex_search(rows[0], std::regex("2000\\.0$"))) << rows[0];  // nothing changed
    EXPECT_TRUE(contains(rows[1], "/a.json\"")) << rows[1];
    EXPECT_TRUE(contains(rows[1], "  compiler g++ 12.2.0 -> clang 14.0.6")) << rows[1];
    EXPECT_TRUE(contains(rows[2], "/b.json\"")) << rows[2];
    EXPECT_TRUE(contains(rows[2], "  threads 4 -> 8")) << rows[2];
    // Changes are counted from the run just before, not from the first one, whose compiler does
    // differ.
    EXPECT_FALSE(contains(rows[2], "compiler")) << rows[2];
    // b.json lacks "plain": its cell shows "-".
    EXPECT_TRUE(std::regex_search(rows[2], std::regex(" - +305\\.0 "))) << rows[2];
    // Files named one by one, the undated one among them, last.
    const ProcessResult named = run_process(
        VANTOR_COMPARE_EXE, {"--history", dir + "/older/z.json", dir + "/b.json", dir + "/c.json"});
    ASSERT_EQ(named.status, 0) << named.err;
    // The place of each name in the output stands for the order of the rows.
    const std::size_t c = named.out.find("/c.json\""), b = named.out.find("/b.json\""),
                      z = named.out.find("/z.json\"");
    // A missing c.json or b.json would have the largest possible position and fail one of these
    // two comparisons. Only a missing z.json would satisfy both, which is why it has a check of
    // its own.
    EXPECT_LT(c, b);
    EXPECT_LT(b, z);
    EXPECT_NE(z, std::string::npos) << named.out;
}

TEST_F(History, CsvOnlyOneRowPerFileAndVariant)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"--history", "--csv", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    // The header, two rows for each of the first two runs and one for the third, which has a
    // single variant.
    ASSERT_EQ(lines.size(), 1u + 2 + 2 + 1) << r.out;
    const std::size_t columns = csv_cells(lines[0]).size();
    for (const std::string& l : lines) EXPECT_EQ(csv_cells(l).size(), columns) << l;
    EXPECT_EQ(csv_cells(lines[1])[0], "1");
    EXPECT_EQ(csv_cells(lines[5])[0], "3");
    EXPECT_EQ(csv_cells(lines[5])[5], "vantor");
    EXPECT_EQ(csv_cells(lines[5])[6], "305");
    EXPECT_EQ(csv_cells(lines[5])[9], "2000");
    // The last cell holds what changed since the run before, as in the table.
    EXPECT_EQ(csv_cells(lines[5]).back(), "threads 4 -> 8");
}

TEST_F(History, UnreadableHistoriesAreRefused)
{
    // Inside the directory that TearDown deletes with its contents, so it needs no cleaning up of
    // its own.
    const std::string empty = dir + "/older/empty";
    fs::create_directories(empty);
    std::ofstream(dir + "/broken.json") << "{";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--history", empty}, "a directory without .json files"},
        {{"--history", dir + "/gone.json"}, "No such file or directory"},
    };
    for (const auto& [args, says] : cases) {
        const ProcessResult r = run_process(VANTOR_COMPARE_EXE, args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, says)) << r.err;
    }
}

// Another .json among the results, hidden or not, is skipped with a warning
// naming it; one named on the command line is refused.
TEST_F(History, OtherJsonInADirectorySkipped)
{
    std::ofstream(dir + "/broken.json") << "{";
    std::ofstream(dir + "/.settings.json") << "{\"x\": 1}";
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"--history", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared whole: the warnings come in the order of the names, the dot before the letter, and
    // notes.txt causes none. The end of the second message is the JSON library's own wording, so
    // another release of it may need this text changed.
    EXPECT_EQ(r.err, "vantor-compare: warning: skipped \"" + dir +
                         "/.settings.json\": not a result file: no integer schema_version\n"
                         "vantor-compare: warning: skipped \"" +
                         dir +
                         "/broken.json\": not JSON: parse error at line 1, column 2: syntax error "
                         "while parsing object key - unexpected end of input; expected string "
                         "literal\n");
    // The two skipped files are not counted.
    EXPECT_TRUE(contains(r.out, "history of 3 result files")) << r.out;
    const ProcessResult named =
        run_process(VANTOR_COMPARE_EXE, {"--history", dir + "/broken.json"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, "");
    // With the three good files gone only skipped ones are left, and an empty history is an error,
    // not an empty table.
    fs::remove(dir + "/c.json");
    fs::remove(dir + "/a.json");
    fs::remove(dir + "/b.json");
    const ProcessResult none = run_process(VANTOR_COMPARE_EXE, {"--history", dir});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "vantor-compare: no result file to read\n")) << none.err;
}

// A date_utc that is no date and time of a real day counts as none: those
// files come last, by name, whatever their text would sort as.
TEST_F(History, DatesThatDoNotParseComeLast)
{
    const std::string d = dir + "/older/";
    // Files 4 and 5 have real dates; fractions of a second are accepted. The others have no date
    // at all, a month 13, a 29 February in a year without one, or a space after the end. As text,
    // file 3 would sort before the real dates.
    const std::vector<std::pair<std::string, std::string>> dated = {
        {"0.json", "garbage"},
        {"1.json", ""},
        {"2.json", "2026-13-45T99:99:99Z"},
        {"3.json", "2025-02-29T10:00:00Z"},
        {"4.json", "2026-12-01T08:00:00.5Z"},
        {"5.json", "2026-11-30T23:59:59Z"},
        {"6.json", "2026-12-01T08:00:00Z "},
    };
    std::vector<std::string> args = {"--history", "--csv"};
    for (const auto& [name, date] : dated) {
        Fixture f;
        f.date = date;
        args.push_back(write_fixture(d + name, f));
    }
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string order;
    // Each file has one "plain" row, so filtering on it gives one entry per file. Cell 4 is the
    // path, and the character after the directory is the digit of the name.
    for (const std::string& l : lines_of(r.out))
        if (l.rfind("row,", 0) != 0 && contains(l, ",plain,"))
            order += csv_cells(l)[4].substr(d.size(), 1);
    // 30 November comes before 1 December, hence 5 and then 4; the undated 0, 1, 2, 3 and 6 follow
    // by name.
    EXPECT_EQ(order, "5401236");
}

TEST_F(History, PlotWrittenThroughATemporary)
{
    if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "gnuplot is not installed";
    const std::string png = dir + "/older/h.png";
    // Something must already be there, so that the test covers replacing a picture and not just
    // creating one.
    std::ofstream(png) << "an older picture";
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"--history", "--plot", png, dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "plot written to \"" + png + "\"")) << r.err;
    std::ifstream in(png, std::ios::binary);
    // The eight bytes that begin a PNG file; the older text under this name does not begin with
    // them.
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(temporaries_of(png), std::vector<std::string>{});
    // A picture that cannot be written leaves what the user named as it was.
    const std::string input = dir + "/older/input.png";
    // A copy of a good result file, so that the refusal comes from its double use as input and
    // picture and not from its contents.
    fs::copy_file(dir + "/c.json", input);
    fs::create_directory(dir + "/older/d.png");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--history", "--plot", input, input, dir + "/a.json"}, "is also a file to read"},
        {{"--history", "--plot", dir + "/older/d.png", dir}, "Is a directory"},
        {{"--history", "--plot", dir + "/none/h.png", dir}, "No such file or directory"},
        {{"--history", "--plot", dir + "/h.svg", dir}, "only PNG is written"},
        {{"--history", "--plot", dir + "/h.png", dir + "/gone.json"}, "No such file"},
    };
    // In each row args[2] is the path given to --plot, so leftovers are looked for where that
    // picture would have gone.
    for (const auto& [args, says] : refused) {
        const ProcessResult e = run_process(VANTOR_COMPARE_EXE, args);
        EXPECT_EQ(e.status, 1) << args[2];
        EXPECT_TRUE(contains(e.err, says)) << e.err;
        EXPECT_EQ(temporaries_of(args[2]), std::vector<std::string>{}) << args[2];
    }
    // The input still has the size of the file it was copied from, so it was not overwritten.
    EXPECT_EQ(fs::file_size(input), fs::file_size(dir + "/c.json"));
    // The last row failed on a missing input, and no picture may appear for it.
    EXPECT_FALSE(fs::exists(dir + "/h.png"));
    // A gnuplot that fails leaves the picture before it in place.
    const std::string bin = dir + "/older/bin";
    fs::create_directory(bin);
    std::ofstream(bin + "/gnuplot") << "#!/bin/sh\ncat >/dev/null\nexit 1\n";
    // Sets the execute permission, without which the search through PATH would pass over the
    // script.
    fs::permissions(bin + "/gnuplot", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The script's directory goes in front of PATH and so is found before the installed gnuplot;
    // the rest is kept for the shell script's own commands.
    const ProcessResult failed =
        run_process(VANTOR_COMPARE_EXE, {"--history", "--plot", png, dir},
                    {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(contains(failed.err, "gnuplot could not draw \"" + png + "\"")) << failed.err;
    // Opened again by name: the old stream would go on reading the file it first opened, even if
    // another had taken its place since.
    in.close();
    in.open(png, std::ios::binary);
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(temporaries_of(png), std::vector<std::string>{});
}

// After "--" a name that begins with dashes is a file. The missing file is reported, and not an
// unknown option.
TEST(CompareCommandLine, FileNamesAfterTwoDashes)
{
    const ProcessResult r = run_process(VANTOR_COMPARE_EXE, {"--", "--a.json", "b.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "vantor-compare: \"--a.json\": No such file or directory"))
        << r.err;
}

TEST(CompareSpread, DifferenceAgainstTheLargerSpread)
{
    using compare::Figure;
    struct Case {
        Figure a, b;
        const char* verdict;
    };
    // The three numbers are the median, the spread and the count of repeats. A difference of 10
    // against 5 is beyond, 4 against 5 is not. For 100 and 95 the difference of 5 exceeds B's
    // spread of 2 but not A's of 10, so the larger one decides.
    const Case cases[] = {
        {{100, 4, 3}, {110, 5, 3}, "yes"}, {{100, 4, 3}, {104, 5, 3}, "no"},
        {{100, 10, 3}, {95, 2, 3}, "no"},  // A's spread counts too
        {{100, 1, 3}, {90, 2, 3}, "yes"},  // slower is beyond as well
        {{100, 0, 1}, {200, 0, 3}, "-"},   // one repeat: no spread to judge by
    };
    for (const Case& c : cases)
        EXPECT_STREQ(compare::beyond_spread(c.a, c.b), c.verdict)
            << c.a.median << " " << c.b.median;
    // The 26 letters serve the positions 0 to 25; from 26 on the label is F and the position
    // counted from one, so 26 gives F27.
    EXPECT_EQ(compare::label(0), "A");
    EXPECT_EQ(compare::label(25), "Z");
    EXPECT_EQ(compare::label(26), "F27");
}

}  // namespace
