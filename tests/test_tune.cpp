// vantor-tune as a process, on tiny grids and search spaces; and the triad
// behind its roofline.
#include "driver.h"
#include "process.h"
#include "stream.h"
#include "clock.h"
#include "kernel.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// 32x24x24: interior 16x8x8, 1024 points.
const Args tiny = {"--grid", "32x24x24", "--steps", "2", "--repeats", "2", "--quiet"};

// The left list comes in by value, so a shared constant such as tiny stays as it was and the sum
// is a new list. Options added to tiny must not repeat its --steps, because the tool refuses that
// option given twice; tests that need another step count spell out the whole list.
Args operator+(Args a, const Args& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The start of every name scratch() gave, for the clean-up at the end.
std::vector<std::string>& scratch_names()
{
    static std::vector<std::string> names;
    return names;
}

// Removes, once the tests have run, what was made under a scratch name
// (the files, their directories, the temporaries kept beside them).
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        std::error_code e;
        std::vector<std::filesystem::path> made;
        for (const auto& entry : std::filesystem::directory_iterator(testing::TempDir(), e)) {
            const std::string name = entry.path().filename().string();
            for (const std::string& start : scratch_names())
                // The pid whole: not the start of another process's.
                if (name.rfind(start, 0) == 0 &&
                    (name.size() == start.size() ||
                     std::isdigit(static_cast<unsigned char>(name[start.size()])) == 0))
                    made.push_back(entry.path());
        }
        for (const auto& p : made) std::filesystem::remove_all(p, e);
    }
};
const testing::Environment* const cleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);  // NOLINT: gtest owns it

// A file name of its own for each test, which may run beside the others.
std::string scratch(const char* suffix)
{
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string start =
        "vantor_tune_" + std::string(t->name()) + "_" + std::to_string(getpid());
    if (std::find(scratch_names().begin(), scratch_names().end(), start) == scratch_names().end())
        scratch_names().push_back(start);
    return testing::TempDir() + start + suffix;
}

std::string slurp(const std::string& path)
{
    // Binary mode keeps the bytes as they are, which the PNG signature check needs. A file that
    // cannot be opened gives an empty string rather than an error, so the callers' checks on the
    // content are what notice a missing file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A separator at the end adds no empty part: "a\nb\n" gives two lines, and an empty text gives
// none. Empty parts elsewhere are kept, so "a,,b" gives three cells. An empty last cell is
// dropped, which parse_csv then reports as a row that is too short.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream s(text);
    for (std::string part; std::getline(s, part, sep);) parts.push_back(part);
    return parts;
}

// The column names in file order. parse_csv compares the first line with this byte for byte, and
// the tests of interrupted and failed runs look for it at the start of the .partial file, so a
// change of columns in the tool must be repeated here.
const char* const header =
    "n1,n2,n3,candidate,phase,threads,n1_block,n2_block,n3_block,schedule_kind,schedule_chunk,"
    "init,repeat,steps,points,time_s,mpoints_per_s,gflops,bandwidth_gbytes_per_s,"
    "roofline_mpoints_per_s,roofline_pct";

using Row = std::map<std::string, std::string>;

// Checks the header and the width of every row.
std::vector<Row> parse_csv(const std::string& text)
{
    // The checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
    // function that returns void. The early return keeps lines[0] from being read when there is no
    // line.
    const std::vector<std::string> lines = split(text, '\n');
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], header);
    const std::vector<std::string> names = split(lines[0], ',');
    std::vector<Row> rows;
    for (std::size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> cells = split(lines[i], ',');
        EXPECT_EQ(cells.size(), names.size()) << lines[i];
        Row row;
        // The loop stops at the shorter of the two lists, so a short row is stored without its
        // last columns. A later at() on such a column throws, and the test fails there instead of
        // reading past the end.
        for (std::size_t k = 0; k < names.size() && k < cells.size(); k++) row[names[k]] = cells[k];
        rows.push_back(row);
    }
    return rows;
}

// threads, blocks and schedule of a row
using Key = std::tuple<int, int, int, int, std::string>;

Key key(const Row& r)
{
    // Repeat and phase are left out on purpose, so all runs of one candidate share a key, whether
    // the search or the scaling curve measured them. Numbers are compared as integers; the
    // schedule is joined from its two columns, and a plain static reads "static,0".
    return {std::stoi(r.at("threads")), std::stoi(r.at("n1_block")), std::stoi(r.at("n2_block")),
            std::stoi(r.at("n3_block")), r.at("schedule_kind") + "," + r.at("schedule_chunk")};
}

std::string last_line(const std::string& out)
{
    // Since split adds no part for the final newline, back() is the last line with text and not an
    // empty string after it.
    const std::vector<std::string> lines = split(out, '\n');
    return lines.empty() ? "" : lines.back();
}

// Every row means what vantor's report means: the rate is the benchmark's
// formula of the timed steps, the roofline the triad at 16 bytes per point.
void expect_consistent(const Row& r)
{
    // The expected values are those of tiny, so this fits only runs made with it. The points are
    // the interior, 8 less on each side of each axis: (32-16) * (24-16) * (24-16) = 1024.
    EXPECT_EQ(r.at("n1") + "x" + r.at("n2") + "x" + r.at("n3"), "32x24x24");
    EXPECT_EQ(r.at("steps"), "2");
    EXPECT_EQ(r.at("points"), "1024");
    const float time = std::stof(r.at("time_s"));
    const float rate = std::stof(r.at("mpoints_per_s"));
    EXPECT_GT(time, 0.0f);
    // Exact equality works only while the file prints time and rate with enough digits to give
    // back the same float; nine significant digits do. Fewer digits in the CSV would break this
    // and the gflops check below.
    EXPECT_EQ(rate, throughput_mpoints(time, 2, 1024));
    EXPECT_EQ(std::stof(r.at("gflops")), gflops(rate));
    const double bw = std::stod(r.at("bandwidth_gbytes_per_s"));
    const double roof = std::stod(r.at("roofline_mpoints_per_s"));
    EXPECT_GT(bw, 0.0);
    // Worked example: 32 GB/s at 16 bytes per point is 32e9 / 16 / 1e6 = 2000 Mpoints/s. The
    // tolerance is one millionth of the roofline, here 0.002, for the decimal rounding of both
    // columns.
    EXPECT_NEAR(roof, bw * 1e9 / 16 / 1e6, roof * 1e-6);
    const double pct = 100.0 * rate / roof;
    // The percentage is worked out from the rounded columns, so the tolerance has a relative part
    // and a fixed part that keeps it useful near zero. At 50 % it comes to 0.00051.
    EXPECT_NEAR(std::stod(r.at("roofline_pct")), pct, 1e-5 + 1e-5 * pct);
}

TEST(Tune, FullSearchWritesEveryRunWithTheBenchmarksRate)
{
    const std::string csv = scratch(".csv");
    // Candidates are 2 thread counts * 1 n1 block * 2 n2 blocks * 2 n3 blocks * 2 schedules = 16,
    // and two repeats make 32 rows. "4-5" tries the range form beside the comma lists. Schedules
    // are separated by a semicolon because a comma belongs to the chunk size.
    const ProcessResult r = run_process(
        VANTOR_TUNE_EXE, tiny + Args{"--threads", "1,2", "--bx", "16", "--by", "1,4", "--bz", "4-5",
                                     "--schedule", "static;dynamic,2", "--csv", csv});
    // Fatal, because the checks below would only repeat the failure on a file that was not
    // written.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("search: full cross product: 16 of 16 candidates measured"),
              std::string::npos)
        << r.out;
    const std::vector<Row> rows = parse_csv(slurp(csv));
    ASSERT_EQ(rows.size(), 32u);
    std::map<Key, std::set<std::string>> repeats;
    std::map<Key, float> best;
    for (const Row& row : rows) {
        expect_consistent(row);
        EXPECT_EQ(row.at("phase"), "search");
        EXPECT_EQ(row.at("init"), "serial");
        repeats[key(row)].insert(row.at("repeat"));
        // operator[] starts a new candidate at 0, and the rates are positive, so the first run
        // needs no case of its own. A candidate is judged by its best repeat, as the tool's table
        // is.
        best[key(row)] = std::max(best[key(row)], std::stof(row.at("mpoints_per_s")));
    }
    std::set<Key> expected;
    for (int t : {1, 2})
        for (int y : {1, 4})
            for (int z : {4, 5})
                for (const char* s : {"static,0", "dynamic,2"}) expected.insert({t, 16, y, z, s});
    std::set<Key> seen;
    for (const auto& kv : repeats) {
        seen.insert(kv.first);
        // With 16 keys that each hold repeats 1 and 2, the 32 rows counted above leave no room for
        // a duplicate row.
        EXPECT_EQ(kv.second, (std::set<std::string>{"1", "2"}));
    }
    EXPECT_EQ(seen, expected);

    // The table's first row is the fastest candidate of the file.
    float top = 0.0f;
    for (const auto& kv : best) top = std::max(top, kv.second);
    // The columns matched are rank 1, threads, the n1 block 16, the n2 and n3 blocks, the schedule
    // and then the rate, which is the one captured group.
    const std::regex first_row("\n +1 +[0-9]+ +16 +[0-9]+ +[0-9]+ +[a-z,0-9]+ +([0-9.]+) ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, first_row)) << r.out;
    // The table prints the rate with fewer digits than the file. Rounding to two decimals moves a
    // value by at most 0.005, and the rest of the 0.006 covers the float conversion.
    EXPECT_NEAR(std::stod(m[1]), top, 0.006);
}

TEST(Tune, BestLineIsAVantorCommandThatRuns)
{
    const std::string csv = scratch(".csv");
    // Here --schedule is given twice instead of once with a semicolon, so this also covers the
    // repeated form. The candidates again number 2 * 2 * 2 * 1 * 2 = 16.
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE,
                    tiny + Args{"--threads", "1,2", "--bx", "16,32", "--by", "2,8", "--bz", "3",
                                "--schedule", "guided,2", "--schedule", "static", "--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = last_line(r.out);
    // Group 1 takes any NAME=value settings in front, group 2 the eight numbers with their leading
    // spaces. "OMP_SCHEDULE=guided,2 vantor 32 24 24 2 2 16 8 3" gives "OMP_SCHEDULE=guided,2 "
    // and " 32 24 24 2 2 16 8 3".
    static const std::regex command("((?:[A-Z_]+=[^ ]+ )*)vantor((?: [0-9]+){8})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, command)) << line;
    std::vector<int> v;
    // substr(1) drops the leading space. With it, split would return an empty first word and stoi
    // would throw.
    for (const std::string& w : split(m[2].str().substr(1), ' ')) v.push_back(std::stoi(w));
    Parameters p{};
    p.n1 = v[0];
    p.n2 = v[1];
    p.n3 = v[2];
    p.num_threads = v[3];
    p.nreps = v[4];
    p.n1_Tblock = v[5];
    p.n2_Tblock = v[6];
    p.n3_Tblock = v[7];
    // An empty message means the parameters are valid, so the printed command is checked by the
    // benchmark's own rules before it is run.
    EXPECT_EQ(parameter_error(&p), "");
    // v[3] stands on both sides, which leaves the thread count open here; it is checked against
    // the file below.
    EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + 5), (std::vector<int>{32, 24, 24, v[3], 2}));

    // It is the candidate with the best run of the file, schedule included.
    std::map<Key, float> best;
    for (const Row& row : parse_csv(slurp(csv)))
        best[key(row)] = std::max(best[key(row)], std::stof(row.at("mpoints_per_s")));
    Key top;
    float top_rate = -1.0f;
    // The strict comparison keeps the first key in key order when two candidates have the same
    // rate. The start value of -1 makes the first candidate win over nothing.
    for (const auto& kv : best)
        if (kv.second > top_rate) top = kv.first, top_rate = kv.second;
    const std::string env = m[1];
    // Only two schedules were searched, so whatever is not static is guided,2. OMP_SCHEDULE takes
    // static without a chunk, while the file writes it with a 0.
    const std::string schedule = std::get<4>(top) == "static,0" ? "static" : "guided,2";
    // The schedule is copied from top on the left side, so this compares just the threads and the
    // three blocks. The schedule itself is checked through the environment prefix.
    EXPECT_EQ(Key(v[3], v[5], v[6], v[7], std::get<4>(top)), top);
    // The prefix appears when the schedule differs from the runtime's own
    // (libomp starts static, libgomp dynamic).
    omp_sched_t kind;
    int chunk;
    // This asks the OpenMP runtime of the test process, which serves as the measure of what a run
    // without OMP_SCHEDULE would use.
    omp_get_schedule(&kind, &chunk);
    // A chunk of 0 or less means that no chunk size is set. A static default with a chunk is
    // another schedule than plain static, and then the prefix must appear.
    const bool startup = schedule == "static" && kind == omp_sched_static && chunk <= 0;
    // The space after the schedule makes the match whole, so that "static" is not found inside
    // "static,4".
    EXPECT_EQ(env.find("OMP_SCHEDULE=" + schedule + " ") != std::string::npos, !startup) << line;

    std::vector<std::string> vars;
    for (const std::string& e : split(env, ' '))
        if (!e.empty()) vars.push_back(e);
    // The settings go into the child's environment and the numbers become its arguments, as a
    // shell would do with the printed line.
    const ProcessResult run = run_process(VANTOR_EXE, split(m[2].str().substr(1), ' '), vars);
    EXPECT_EQ(run.status, 0) << run.out;
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with". The same idiom is used in the tests below.
    EXPECT_EQ(run.out.rfind("n1=32 n2=24 n3=24 nreps=2 num_threads=" + std::to_string(v[3]), 0), 0u)
        << run.out;
}

TEST(Tune, DescentSaysWhatItMeasuredAndCsvModePrintsOnlyCsv)
{
    // The space is 2 thread counts * 8 n2 blocks * 8 n3 blocks = 128 candidates. With "--csv -"
    // the rows take standard output, so the account of the search is looked for in standard error.
    const ProcessResult r = run_process(
        VANTOR_TUNE_EXE,
        tiny + Args{"--threads", "1,2", "--bx", "16", "--by", "1-8", "--bz", "1-8", "--search",
                    "descent", "--init", "first-touch", "--schedule", "dynamic,3", "--csv", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Any line of standard output that is not CSV would fail the header or the width check in
    // here, which is how the second half of the test's name is proved.
    const std::vector<Row> rows = parse_csv(r.out);
    std::set<Key> candidates;
    for (const Row& row : rows) {
        expect_consistent(row);
        EXPECT_EQ(row.at("init"), "first-touch");
        candidates.insert(key(row));
    }
    ASSERT_FALSE(rows.empty());
    // It starts from the benchmark's blocks, cut to the lists, at the most threads.
    EXPECT_EQ(key(rows[0]), Key(2, 16, 1, 8, "dynamic,3"));
    // Only the axes with more than one value are named as searched, so bx and the schedule are
    // absent from the list. "(es)?" is the first group, which makes the number of candidates m[2].
    const std::regex said(
        "search: coordinate descent over threads, by, bz from 2 threads, "
        "blocks 16x1x8, dynamic,3, [0-9]+ pass(es)?: ([0-9]+) of 128 candidates");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, said)) << r.err;
    EXPECT_EQ(std::stoul(m[2]), candidates.size());
    EXPECT_LT(candidates.size(), 128u);
    // The least that one pass can measure: the start, the 1 other thread count, the 7 other n2
    // blocks and the 7 other n3 blocks, 16 in all. The upper bound above shows that descent did
    // not walk the whole space.
    EXPECT_GE(candidates.size(), 1u + 1 + 7 + 7);
}

TEST(Tune, BudgetStopsAfterTheFirstCandidate)
{
    // The two lists give 8 * 8 = 64 candidates, so each option left out counts as a single value.
    // Even with no time to spend, one candidate is measured, and there is a command to print.
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE, tiny + Args{"--by", "1-8", "--bz", "1-8", "--budget", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": 1 of 64 candidates measured in"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped by the 0 s budget"), std::string::npos) << r.out;
    EXPECT_NE(last_line(r.out).find("vantor 32 24 24 "), std::string::npos) << r.out;
    // The newlines on both sides make this a whole line, so a longer target name that merely
    // starts the same does not pass.
    EXPECT_NE(r.out.find("\nkernel: " + std::string(kernel_target()) + "\n"), std::string::npos)
        << r.out;
}

// The target is forced as for the benchmark, and a name it lacks is refused
// before anything is measured.
TEST(Tune, KernelTargetFromTheEnvironment)
{
    // The name comes from kernel_target() in this process, so the test asks for a target that this
    // build and machine have, whichever that is.
    const ProcessResult forced = run_process(VANTOR_TUNE_EXE, tiny + Args{"--budget", "0"},
                                             {"VANTOR_TARGET=" + std::string(kernel_target())});
    EXPECT_EQ(forced.status, 0) << forced.err;
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE, tiny + Args{"--budget", "0"}, {"VANTOR_TARGET=AVX9"});
    EXPECT_EQ(r.status, 1);
    // Empty standard output shows that the refusal came before any part of the report.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vantor-tune: VANTOR_TARGET=\"AVX9\" is not a kernel target", 0), 0u)
        << r.err;
}

TEST(Tune, PlotMeasuresWhatItDrawsAndWritesAPng)
{
    if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "gnuplot is not installed";
    const std::string csv = scratch(".csv"), png = scratch(".png");
    // A file left by an earlier run could otherwise pass for this run's plot.
    std::remove(png.c_str());
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE, tiny + Args{"--threads", "2", "--bx", "16", "--by", "1,4",
                                                 "--bz", "4,8", "--search", "descent", "--schedule",
                                                 "dynamic,2", "--csv", csv, "--plot", png});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = slurp(png);
    // The eight bytes that open a PNG file. The length is given explicitly, and substr(0, 8) is
    // valid on an empty string too, so a missing file fails the comparison and does not throw.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The heat map needs the whole 2x2 grid at 2 threads, whatever descent
    // skipped; the scaling curve the best blocks at 1 thread.
    std::set<Key> candidates;
    bool scaled = false;
    for (const Row& row : parse_csv(slurp(csv))) {
        candidates.insert(key(row));
        scaled = scaled || (row.at("phase") == "scaling" && row.at("threads") == "1");
    }
    EXPECT_TRUE(scaled);
    for (int y : {1, 4})
        for (int z : {4, 8})
            EXPECT_EQ(candidates.count({2, 16, y, z, "dynamic,2"}), 1u) << y << "x" << z;
    // The 2x2 grid at 2 threads gives four candidates and the scaling point at 1 thread the fifth.
    // Rows that measure a candidate again fold into its key, so a larger count means that
    // something not drawn was measured.
    EXPECT_EQ(candidates.size(), 5u);
}

// vantor-tune in the background, its report in a file; once the report has
// the line of the last triad (whose time the machine's load decides), the
// shell's commands `then` with $pid; the report on standard output again.
ProcessResult tune_interrupted(const std::string& last_triad, const std::string& then,
                               const Args& args)
{
    const std::string out = scratch(".out");
    const ProcessResult r = run_host_process(
        "/bin/sh", Args{"-c",
                        "\"$@\" > " + out + " & pid=$!; until grep -qs '" + last_triad + "' " +
                            out + " || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done; " + then +
                            "; wait $pid; status=$?; cat " + out + "; exit $status",
                        "sh"} +
                       target_command(VANTOR_TUNE_EXE) + args);
    std::remove(out.c_str());
    return r;
}

// One Ctrl-C: the table and the files from what was measured, the files
// under their temporary names, which the last line gives; the final names
// are never an interrupted run's, and an earlier document stays.
TEST(Tune, CtrlCStopsTheSweepAndKeepsTheResults)
{
    const std::string csv = scratch(".csv"), json = scratch(".json");
    std::remove(csv.c_str());
    std::ofstream(json) << "earlier\n";
    const ProcessResult r = tune_interrupted(
        " 2 threads: triad", "sleep 0.5; kill -INT $pid",
        Args{"--grid",    "32x24x24", "--steps", "2000",  "--repeats", "2",      "--quiet",
             "--threads", "1,2",      "--by",    "1-8",   "--bz",      "1-8",    "--search",
             "full",      "--budget", "60",      "--csv", csv,         "--json", json});
    const std::string kept_csv = temporary_named(r.err, csv);
    const std::string kept_json = temporary_named(r.err, json);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, "vantor-tune: interrupted; the results so far are above and in \"" + kept_csv +
                         "\", \"" + kept_json + "\"\n");
    EXPECT_NE(r.out.find(", interrupted"), std::string::npos) << r.out;
    EXPECT_NE(last_line(r.out).find("vantor 32 24 24 "), std::string::npos) << r.out;
    EXPECT_NE(access(csv.c_str(), F_OK), 0) << csv << " holds an interrupted run";
    EXPECT_EQ(slurp(json), "earlier\n");
    const std::vector<Row> rows = parse_csv(slurp(kept_csv));
    EXPECT_GE(rows.size(), 1u);
    EXPECT_LT(rows.size(), 256u);
    EXPECT_NE(slurp(kept_json).find("\"program\": \"vantor-tune\""), std::string::npos);
    for (const std::string& f : {kept_csv, kept_json, json}) std::remove(f.c_str());
}

// A second Ctrl-C during a long timed run: one line naming what is left
// incomplete, no table, and death by SIGINT (status 130 in a shell); the
// temporaries of files not begun are gone.
TEST(Tune, SecondCtrlCSaysWhyItStops)
{
    const std::string csv = scratch(".csv"), json = scratch(".json");
    std::remove(csv.c_str());
    std::remove(json.c_str());
    const ProcessResult r = tune_interrupted(
        " 1 thread:  triad", "sleep 1; kill -INT $pid; sleep 1; kill -INT $pid",
        Args{"--grid", "32x24x24", "--steps", "1000000", "--threads", "1", "--quiet", "--by", "1-8",
             "--bz", "4", "--budget", "600", "--csv", csv, "--json", json});
    const std::string kept = temporary_named(r.err, csv);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, "vantor-tune: second Ctrl-C: stopped at once; incomplete: \"" + kept + "\"\n");
    EXPECT_EQ(r.out.find("vantor command line"), std::string::npos) << r.out;
    EXPECT_NE(access(csv.c_str(), F_OK), 0);
    EXPECT_EQ(slurp(kept).rfind(std::string(header) + "\n", 0), 0u);
    EXPECT_EQ(temporaries_of(json), std::vector<std::string>{});
    std::remove(kept.c_str());
}

// A budget bounds a candidate's timed runs too: a million steps that would
// take minutes are cut to fit. The bound is tested loosely: 2 s of budget,
// 4 steps of slack, and room for a loaded machine.
TEST(Tune, BudgetBoundsEvenOneLongCandidate)
{
    const std::string csv = scratch(".csv");
    const double start = walltime();
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE,
                    Args{"--grid", "32x24x24", "--steps", "1000000", "--threads", "1", "--quiet",
                         "--by", "1-4", "--bz", "4", "--budget", "2", "--csv", csv});
    // The clock is read before any check, so the bound covers the process alone.
    const double took = walltime() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 2.0 + 30.0);
    EXPECT_NE(r.out.find("with fewer steps or runs to fit the budget"), std::string::npos) << r.out;
    const std::vector<Row> rows = parse_csv(slurp(csv));
    ASSERT_FALSE(rows.empty());
    for (const Row& row : rows) {
        // No row may claim the million steps that were asked for: the column has to give the steps
        // really timed, or the rate could not be worked out from the row. The count stays even, as
        // the benchmark itself runs steps in pairs.
        EXPECT_LT(std::stoi(row.at("steps")), 1000000);
        EXPECT_EQ(std::stoi(row.at("steps")) % 2, 0);
    }
}

// The triads count against the budget: thousands of thread counts stop
// being measured when it runs out, and the search still gives its one
// candidate.
TEST(Tune, BudgetBoundsTheTriads)
{
    // One n2 block and one n3 block leave the thread list as the only axis, so there are 8192
    // candidates and as many thread counts that would each want a triad.
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE,
                    tiny + Args{"--threads", "1-8192", "--by", "1", "--bz", "4", "--budget", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("\n  no triad for ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The search starts at the position found above, so the reason must follow the list of skipped
    // thread counts and cannot be matched earlier in the output.
    EXPECT_NE(r.out.find(" more thread counts: the 1 s budget ran out\n", at), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": 1 of 8192 candidates measured"), std::string::npos) << r.out;
}

TEST(Tune, HelpListsEveryOptionAligned)
{
    const ProcessResult r = run_process(VANTOR_TUNE_EXE, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::set<std::string> options;
    std::set<std::size_t> columns;
    for (const std::string& line : split(r.out, '\n')) {
        // Continuation lines and headings do not start with two spaces and two dashes, and are
        // passed over.
        if (line.rfind("  --", 0) != 0) continue;
        // The name runs from position 2 to the next space. In "  --grid N1xN2xN3" that space is at
        // 8, so substr(2, 6) gives "--grid".
        options.insert(line.substr(2, line.find(' ', 2) - 2));
        // The description starts after the first gap of two or more spaces, so the single space
        // between an option and its value is not taken for the gap. In "  --quiet      text" the
        // gap starts at 9 and the column is 15. One distinct column over all the options means
        // they are aligned.
        columns.insert(line.find_first_not_of(' ', line.find("  ", 4)));
    }
    EXPECT_EQ(options,
              (std::set<std::string>{"--grid", "--steps", "--threads", "--bx", "--by", "--bz",
                                     "--schedule", "--repeats", "--budget", "--init", "--search",
                                     "--csv", "--json", "--plot", "--quiet", "--help"}));
    EXPECT_EQ(columns.size(), 1u) << r.out;
}

// One command line that must be refused. The message is the part between the "vantor-tune: "
// prefix and the line that points to --help; the test adds both.
struct Bad {
    Args args;
    std::string message;
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of Bad.
// Without it a failure would show the object's raw bytes instead of the command line.
void PrintTo(const Bad& b, std::ostream* os)
{
    *os << "vantor-tune";
    for (const std::string& a : b.args) *os << " '" << a << "'";
}

class TuneRejects : public testing::TestWithParam<Bad> {};

TEST_P(TuneRejects, WithAMessageAndStatus1)
{
    const ProcessResult r = run_process(VANTOR_TUNE_EXE, GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so a second message or a warning beside the
    // expected one fails too.
    EXPECT_EQ(r.err, "vantor-tune: " + GetParam().message + "\nTry 'vantor-tune --help'.\n");
}

// The cases sit at the edges of the rules. An axis of 16 passes the minimum but leaves 16 - 2 * 8
// = 0 interior points, so it gets a message of its own. 99999999999 does not fit an int and must
// be refused, not wrapped round. A range that contains a bad value is refused for that value, as
// "0-4" is for its 0.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, TuneRejects,
    testing::Values(
        Bad{{"--fast"}, "unknown option \"--fast\""},
        Bad{{"32x24x24"}, "unexpected argument \"32x24x24\""},
        Bad{{"--steps"}, "--steps needs a value"},
        Bad{{"--threads", "--steps", "4"}, "--threads needs a value"},
        Bad{{"--quiet=yes"}, "--quiet takes no value"},
        Bad{{"--steps", "4", "--steps=6"}, "--steps given twice"},
        Bad{{"--steps", "0"}, "--steps \"0\" is not a whole number from 1 to 1000000"},
        Bad{{"--steps", "12x"}, "--steps \"12x\" is not a whole number from 1 to 1000000"},
        Bad{{"--repeats", "99999999999"},
            "--repeats \"99999999999\" is not a whole number from 1 to 1000"},
        Bad{{"--budget", "-1"}, "--budget \"-1\" is not a number of seconds from 0 to 10000000"},
        Bad{{"--grid", "100x24x24"},
            "--grid \"100x24x24\": Parameter n1=100 must be a multiple of 16"},
        Bad{{"--grid", "32,15,24"}, "--grid \"32,15,24\": Parameter n2=15 must be at least 16"},
        Bad{{"--grid", "32x16x24"},
            "--grid \"32x16x24\": no interior point; every axis needs more than 16 points"},
        Bad{{"--grid", "32x24"}, "--grid \"32x24\" is not N1xN2xN3 or N1,N2,N3 in whole numbers"},
        Bad{{"--bx", "16,40"}, "--bx \"16,40\": Parameter n1_Tblock=40 must be a multiple of 16"},
        Bad{{"--bx", "0"}, "--bx \"0\": Parameter n1_Tblock=0 must be at least 16"},
        Bad{{"--by", "0-4"}, "--by \"0-4\": Parameter n2_Tblock=0 must be at least 1"},
        Bad{{"--bz", "-3"}, "--bz \"-3\": \"-3\" is negative"},
        Bad{{"--bz", "8:0:64"}, "--bz \"8:0:64\": the step of \"8:0:64\" must be at least 1"},
        Bad{{"--bz", "9-2"}, "--bz \"9-2\": the range \"9-2\" is empty"},
        Bad{{"--bz", "1:2"}, "--bz \"1:2\": \"1:2\" is neither a value, A-B nor A:STEP:B"},
        Bad{{"--bz", "1-99999999999"},
            "--bz \"1-99999999999\": \"99999999999\" is not a whole number from 0 to 2147483647"},
        Bad{{"--threads", "1,,2"}, "--threads \"1,,2\": empty item"},
        Bad{{"--threads", "0"}, "--threads \"0\": 0 is not a whole number from 1 to 8192"},
        Bad{{"--threads", "2,100000"},
            "--threads \"2,100000\": 100000 is not a whole number from 1 to 8192"},
        Bad{{"--schedule", "fastest"},
            "--schedule \"fastest\": the kind must be static, dynamic, guided or auto"},
        Bad{{"--schedule", "dynamic,0"},
            "--schedule \"dynamic,0\": the chunk size must be a whole number from 1 to 2147483646"},
        Bad{{"--schedule", "auto,4"}, "--schedule \"auto,4\": auto takes no chunk size"},
        Bad{{"--schedule", "monotonic:static"},
            "--schedule \"monotonic:static\": only dynamic and guided take a modifier"},
        Bad{{"--init", "lazy"}, "--init \"lazy\" is not serial or first-touch"},
        Bad{{"--search", "random"}, "--search \"random\" is not auto, full or descent"}));

// The tool under /bin/sh, which first runs `setup`.
ProcessResult run_tune_after(const std::string& setup, const Args& args)
{
    // The tool's first word becomes $0 and the rest "$@". exec replaces the shell, so
    // redirections, ignored signals and limits made by setup stay in force and the status is the
    // tool's own. setup is pasted in front of exec, so it must be empty or end in ";" or "&&".
    return run_host_process("/bin/sh", Args{"-c", setup + " exec \"$0\" \"$@\""} +
                                           target_command(VANTOR_TUNE_EXE) + tiny + args);
}

// /dev/full takes the open and fails the header's flush; standard output
// sent there fails the same way in CSV mode.
TEST(Tune, UnwritableCsvIsRejectedBeforeMeasuring)
{
    struct Case {
        const char* setup;
        const char* csv;
        const char* message;
    };
    // The first message stops after the path and leaves the system's reason open; the other two
    // pin it.
    for (const Case& c :
         {Case{"", "/nonexistent-dir/x.csv", "\"/nonexistent-dir/x.csv\": "},
          Case{"", "/dev/full", "\"/dev/full\": No space left on device\n"},
          Case{"exec >/dev/full;", "-", "standard output: No space left on device\n"}}) {
        const ProcessResult r = run_tune_after(c.setup, Args{"--csv", c.csv});
        EXPECT_EQ(r.status, 1) << c.csv;
        EXPECT_EQ(r.out, "") << c.csv;
        EXPECT_EQ(r.err.rfind(std::string("vantor-tune: cannot write ") + c.message, 0), 0u)
            << r.err;
        // The hint about --help belongs to mistakes in the command line, not to a file that cannot
        // be written.
        EXPECT_EQ(r.err.find("Try"), std::string::npos) << r.err;
    }
}

// The set holds "." and ".." too, and does not depend on the order of readdir. A directory that
// cannot be opened gives an empty set. Only names are compared, not contents, and subdirectories
// are not entered.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Every output path is checked before anything is measured, each refusal is
// one line with status 1, and nothing is left behind.
TEST(Tune, OutputPathsAreCheckedFirst)
{
    const std::string dir = scratch("_dir");
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/sub'").c_str()), 0);
    const std::string d = dir + "/";
    std::ofstream(d + "old.png") << "earlier\n";
    ASSERT_EQ(symlink("old.png", (d + "link.csv").c_str()), 0);
    const bool gnuplot = access("/usr/bin/gnuplot", X_OK) == 0;
    struct Case {
        Args args;
        std::string message;
        bool plot;
    };
    std::vector<Case> cases = {
        {{"--csv", d + "sub"}, "cannot write \"" + d + "sub\": Is a directory", false},
        {{"--csv", d + "none/x.csv"},
         "cannot write \"" + d + "none/x.csv\": No such file or directory",
         false},
        {{"--csv", d + "a.png", "--plot", d + "./a.png"},
         "--csv \"" + d + "a.png\" and --plot \"" + d + "./a.png\" name the same file",
         true},
        {{"--csv", d + "sub/../a.png", "--plot", d + "a.png"},
         "--csv \"" + d + "sub/../a.png\" and --plot \"" + d + "a.png\" name the same file",
         true},
        {{"--csv", d + "link.csv", "--plot", d + "old.png"},
         "--csv \"" + d + "link.csv\" and --plot \"" + d + "old.png\" name the same file",
         true},
        {{"--csv", d + "r.csv", "--json", d + "./r.csv"},
         "--json \"" + d + "./r.csv\" and --csv \"" + d + "r.csv\" name the same file",
         false},
        {{"--plot", d + "old.png", "--json", d + "link.csv"},
         "--json \"" + d + "link.csv\" and --plot \"" + d + "old.png\" name the same file",
         true},
        {{"--plot", d + "x.jpg"},
         "--plot \"" + d + "x.jpg\": only PNG is written; name a file ending in .png",
         true},
        {{"--plot", d + "png"},
         "--plot \"" + d + "png\": only PNG is written; name a file ending in .png",
         true},
        {{"--plot", "-"},
         "--plot -: the plot is a PNG and does not go to standard output; name a file",
         true},
    };
    // sysfs refuses new files even to root; a directory without write
    // permission refuses them to everyone else.
    struct stat st;
    if (stat("/sys", &st) == 0 && S_ISDIR(st.st_mode))
        cases.push_back({{"--csv", "/sys/vantor-tune.csv"},
                         "cannot write \"/sys/vantor-tune.csv\": Permission denied (creating "
                         "\"/sys/vantor-tune.csv.PID.partial\")",
                         false});
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((d + "sub").c_str(), 0555), 0);
        cases.push_back({{"--csv", d + "sub/x.csv"},
                         "cannot write \"" + d + "sub/x.csv\": Permission denied (creating \"" + d +
                             "sub/x.csv.PID.partial\")",
                         false});
    }
    const std::set<std::string> before = listing(dir);
    for (const Case& c : cases) {
        if (c.plot && !gnuplot) continue;
        const ProcessResult r = run_process(VANTOR_TUNE_EXE, tiny + c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        // The temporary is named after the run's process.
        const std::regex pid("\\.[0-9]+\\.partial\"");
        EXPECT_EQ(std::regex_replace(r.err, pid, ".PID.partial\""),
                  "vantor-tune: " + c.message + "\n");
        EXPECT_EQ(listing(dir), before) << c.message;
    }
    EXPECT_EQ(slurp(d + "old.png"), "earlier\n");
    (void)chmod((d + "sub").c_str(), 0755);
}

// A complete run renames its temporary files: no .partial is left, and a
// file reached through a symbolic link is written there, the link kept.
TEST(Tune, CompleteRunGivesTheFilesTheirNames)
{
    const std::string dir = scratch("_out");
    ASSERT_EQ(system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/target.csv") << "earlier\n";
    ASSERT_EQ(symlink("target.csv", (dir + "/link.csv").c_str()), 0);
    // One candidate with two repeats, which is why the file has two rows at the end.
    const ProcessResult r =
        run_process(VANTOR_TUNE_EXE, tiny + Args{"--by", "1", "--csv", dir + "/link.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An exact set: a leftover .partial beside either the link or its target would show up here.
    EXPECT_EQ(listing(dir), (std::set<std::string>{".", "..", "link.csv", "target.csv"}));
    struct stat st;
    // lstat looks at the link itself. stat would follow it and could not tell whether it had been
    // replaced by a plain file.
    ASSERT_EQ(lstat((dir + "/link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(parse_csv(slurp(dir + "/target.csv")).size(), 2u);
}

// A file size limit of a few KiB (its signal ignored; the OpenMP runtime needs a
// small file of its own) fails the 128 rows part way through: the sweep and
// the table go on, the status says the file is short, and it keeps its
// temporary name.
TEST(Tune, CsvFailingMidSweepEndsWithStatus1)
{
    const std::string csv = scratch(".csv");
    const ProcessResult r = run_tune_after(
        "trap '' XFSZ; ulimit -f 8 &&",
        Args{"--threads", "1", "--bx", "16", "--by", "1-8", "--bz", "1-8", "--csv", csv});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string kept = temporary_named(r.err, csv);
    EXPECT_EQ(r.err, "vantor-tune: cannot write \"" + csv +
                         "\": File too large; what was written is in \"" + kept + "\"\n");
    EXPECT_NE(r.out.find(": 64 of 64 candidates measured"), std::string::npos) << r.out;
    EXPECT_NE(last_line(r.out).find("vantor 32 24 24 "), std::string::npos) << r.out;
    EXPECT_NE(access(csv.c_str(), F_OK), 0);
    const std::string text = slurp(kept);
    EXPECT_EQ(text.rfind(std::string(header) + "\n", 0), 0u);
    EXPECT_LE(text.size(), 8192u);
    std::remove(kept.c_str());
}

// The passes of any team, their median and spread as every roofline reads
// them; none without arrays.
TEST(Stream, MedianAndSpreadOfThePasses)
{
    for (int threads : {1, 2}) {
        const StreamRate r = stream_rate(1 << 16, threads, 5);
        ASSERT_EQ(r.passes.size(), 5u) << threads << " threads";
        std::vector<double> sorted = r.passes;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_GT(sorted.front(), 0.0);
        EXPECT_EQ(r.median, sorted[2]);
        EXPECT_EQ(r.spread, sorted.back() - sorted.front());
        EXPECT_EQ(r.floats, std::size_t{1} << 16);
    }
    EXPECT_TRUE(stream_rate(0, 2, 3).passes.empty());
    EXPECT_EQ(stream_rate(0, 2, 3).median, 0.0);
    EXPECT_EQ(stream_summary(8, {4, 1, 3, 2}).median, 2.5);
}

// The footprint beyond the caches: 4x the grid or 1.5 GiB, whichever is
// larger; where memory is short, three quarters of the room beside what the
// run holds, or none when that is not twice the grid.
TEST(Stream, FootprintBeyondTheCaches)
{
    constexpr std::uint64_t MB = 1000000, GiB = std::uint64_t{1} << 30;
    const struct {
        const char* what;
        std::uint64_t grid, held, memory;
        std::uint64_t bytes;  // of the three arrays, before rounding to whole lines
    } cases[] = {
        {"a small grid: the floor", 276 * MB, 276 * MB, 24 * GiB, GiB * 3 / 2},
        {"a large grid: four times it", 1611 * MB, 1611 * MB, 24 * GiB, 4 * 1611 * MB},
        {"memory unknown", 1611 * MB, 1611 * MB, 0, 4 * 1611 * MB},
        {"just room for it", 276 * MB, 276 * MB, GiB * 3 / 2 + 276 * MB, GiB * 3 / 2},
        {"a cgroup of 1.5 GB: what fits", 276 * MB, 276 * MB, 1500 * MB, (1500 - 276) * MB / 4 * 3},
        {"a cgroup of 4 GB and a large grid: none", 1611 * MB, 1611 * MB, 4000 * MB, 0},
        {"the run holds more than the limit", 276 * MB, 2000 * MB, 1500 * MB, 0},
    };
    for (const auto& c : cases) {
        const std::size_t floats = beyond_caches_floats(c.grid, c.held, c.memory);
        EXPECT_EQ(floats, c.bytes / 12 / 16 * 16) << c.what;
        // Where it runs, it is beyond the grid and fits beside what is held.
        if (floats == 0) continue;
        EXPECT_GE(12 * std::uint64_t{floats}, 2 * c.grid - 12 * 16) << c.what;
        if (c.memory != 0) {
            EXPECT_LE(12 * std::uint64_t{floats} + c.held, c.memory) << c.what;
        }
    }
}

// The note's test: the medians apart by more than the larger spread, either
// way; nothing to say without both triads.
TEST(Stream, TriadsDifferBeyondTheLargerSpread)
{
    const struct {
        const char* what;
        std::vector<double> grid, beyond;
        bool differ;
    } cases[] = {
        {"the caches serve the grid", {100, 110, 120}, {50, 55, 60}, true},
        {"within the grid's spread", {100, 110, 120}, {95, 100, 105}, false},
        {"within the far one's spread", {100, 101, 102}, {70, 90, 130}, false},
        {"apart by the spread exactly", {100, 110, 120}, {85, 90, 95}, false},
        {"the far one faster", {50, 52, 54}, {100, 101, 102}, true},
        {"no triad beyond the caches", {100, 110, 120}, {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streams_differ(stream_summary(1, c.grid), stream_summary(1, c.beyond)), c.differ)
            << c.what;
}

}  // namespace
