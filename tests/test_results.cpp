// The result files: the --json option, the figures, and the documents the
// programs write on a tiny grid.
#include "process.h"
#include "kernel.h"
#include "results.h"
#include "vantor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The search is case-sensitive, and a match anywhere in the string counts; callers put newlines in
// the part to pin a match to the start or end of a line.
bool contains(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

// The process id keeps test processes that run at the same time apart. Within one process the same
// name gives the same path. Nothing is created here, so whoever uses the path also removes the
// file.
std::string temp_path(const std::string& name)
{
    return (fs::temp_directory_path() / ("vantor-results-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// A missing, empty or malformed file makes the parser throw, which fails the calling test instead
// of handing back an empty document.
json read_json(const std::string& path)
{
    std::ifstream in(path);
    return json::parse(in);
}

// The option parser edits argc and argv in place, so each case builds a writable argument list as
// main would receive it and then inspects what is left of it.
TEST(JsonOption, TakenOutWhereverItStands)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string path;
        std::vector<std::string> rest;
    };
    // Each row gives the words, the expected status, the path taken and the words left. The fourth
    // to sixth rows are the refusals: no value, an empty value and the option given twice. Their
    // path and rest are placeholders that the loop does not compare.
    const Case cases[] = {
        {{"p", "32", "32", "32"}, 0, "", {"p", "32", "32", "32"}},
        {{"p", "--json", "out.json", "32", "32", "32"}, 0, "out.json", {"p", "32", "32", "32"}},
        {{"p", "32", "--json", "-"}, 0, "-", {"p", "32"}},
        {{"p", "--json"}, 1, "", {}},
        {{"p", "--json", ""}, 1, "", {}},
        {{"p", "--json", "a", "--json", "b"}, 1, "", {}},
    };
    for (const Case& c : cases) {
        // The pointers in argv refer to the characters of these strings, so the copy must outlive
        // the call and must not be resized after the pointers are taken.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // As in main, the list ends with a null pointer that argc does not count.
        argv.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        std::string path;
        testing::internal::CaptureStderr();
        const int status = take_json_option(&argc, argv.data(), "p", &path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.args.size();
        if (c.status != 0) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(err.rfind("p: --json ", 0), 0u) << err;
            continue;
        }
        EXPECT_EQ(err, "");
        EXPECT_EQ(path, c.path);
        // The range uses argc as the call left it. In the second case it drops from 6 to 4, and
        // the four remaining words must have moved together in their old order.
        EXPECT_EQ(std::vector<std::string>(argv.data(), argv.data() + argc), c.rest);
        // The terminator has to move down with the words, otherwise code that walks argv up to the
        // null pointer would still meet stale entries.
        EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
    }
}

TEST(JsonFigures, BestMedianAndSpread)
{
    // By default the largest value is the best. The values keep their measured order, and the
    // spread is the largest minus the smallest, here 3 - 1 = 2.
    const json up = figure_json("MPoints/s", {3, 1, 2});
    EXPECT_EQ(up["unit"], "MPoints/s");
    EXPECT_EQ(up["values"], json::array({3, 1, 2}));
    EXPECT_EQ(up["best"], 3.0);
    EXPECT_EQ(up["median"], 2.0);
    EXPECT_EQ(up["spread"], 2.0);
    // Passing false makes the smallest value the best, as suits a time. Sorted, the values are 1,
    // 2, 4, 8, so the median is (2 + 4) / 2 = 3 and the spread 8 - 1 = 7.
    const json down = figure_json("s", {4, 1, 2, 8}, false);
    EXPECT_EQ(down["best"], 1.0);
    EXPECT_EQ(down["median"], 3.0);  // the two middle values' mean
    EXPECT_EQ(down["spread"], 7.0);
    // With no values the median is null rather than 0, so an absent measurement cannot be read as
    // a measured zero.
    EXPECT_TRUE(figure_json("s", {})["median"].is_null());
    // A rate of 1000 MPoints/s becomes 61 GFlops, which fixes the count at 61 floating-point
    // operations per point.
    EXPECT_EQ(rate_figures({1000})["flops"]["values"][0], 61.0);
}

// A result file of this machine's real run, read from disk.
void expect_document(const json& d, const std::string& program)
{
    // The document is const, so looking up a key does not insert it; the keys read here must
    // already exist.
    EXPECT_EQ(d["schema_version"], RESULTS_SCHEMA_VERSION);
    EXPECT_EQ(d["program"], program);
    // The expected target comes from the kernel linked into this test, so the test and the program
    // under test must be built for the same one.
    EXPECT_EQ(d["context"]["kernel_target"], kernel_target());
    EXPECT_GE(d["context"]["cpu"]["logical_cpus"].get<int>(), 1);
    EXPECT_TRUE(d["context"]["load_average"]["end"].is_array());
    EXPECT_TRUE(d["parameters"]["grid"].is_array());
    // A fatal assertion leaves only this helper. The calling test runs on, so callers that index
    // into the variants cannot rely on it to stop them.
    ASSERT_FALSE(d["results"]["variants"].empty());
    for (const json& v : d["results"]["variants"]) {
        EXPECT_TRUE(v["name"].is_string());
        EXPECT_EQ(v["throughput"]["unit"], "MPoints/s");
        EXPECT_GE(v["throughput"]["values"].size(), 1u);
        EXPECT_EQ(v["flops"]["unit"], "GFlops");
    }
}

// With the document going to a file, the readable report stays on standard output and standard
// error must be empty.
TEST(JsonPrograms, VerifyWritesItsRun)
{
    const std::string path = temp_path("verify.json");
    const ProcessResult r =
        run_process(VANTOR_VERIFY_EXE, {"--json", path, "32", "24", "20", "2", "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "\nmachine:\n  cpu     ")) << r.out;
    const json d = read_json(path);
    // Removed as soon as it is parsed, so a check that fails further down leaves no file behind.
    fs::remove(path);
    expect_document(d, "vantor-verify");
    EXPECT_EQ(d["parameters"]["grid"], json::array({32, 24, 20}));
    EXPECT_EQ(d["parameters"]["steps"], 4);
    EXPECT_EQ(d["results"]["verification"]["verdict"], "passed");
    // Bytes as integers; the memory line's figure in 2^20 bytes.
    const auto bytes = d["results"]["memory"]["fields_bytes"];
    ASSERT_TRUE(bytes.is_number_unsigned());
    // For this grid, 4 * 32 * 24 * 20 + 16 = 61456 bytes, and three times that is 184368. The
    // unsigned literals keep both sides of the comparison unsigned.
    EXPECT_EQ(bytes.get<std::uint64_t>(), 3u * (4u * 32 * 24 * 20 + 16));  // as the line counts
    // 184368 / 1048576 prints as 0.175827, and its first six characters are 0.1758. The text is
    // cut, not rounded; the two agree here because the next digit is 2.
    EXPECT_TRUE(contains(
        r.out,
        "total " + std::to_string(double(bytes.get<std::uint64_t>()) / 1048576.0).substr(0, 6)))
        << r.out;
    // The document must carry the figure at full precision, not the shortened one of the printed
    // line.
    EXPECT_DOUBLE_EQ(d["results"]["memory"]["mbytes"].get<double>(),
                     double(bytes.get<std::uint64_t>()) / 1048576.0);
}

// A single dash as the file name sends the document to standard output, and the readable report
// moves to standard error. The option stands last here, after the positional arguments.
TEST(JsonPrograms, StandardOutputHoldsTheDocumentAlone)
{
    const ProcessResult r =
        run_process(VANTOR_VERIFY_EXE, {"32", "32", "32", "1", "2", "--json", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The parser rejects trailing text, so a successful parse also proves that nothing else was
    // written to standard output.
    expect_document(json::parse(r.out), "vantor-verify");
    EXPECT_TRUE(contains(r.err, "\nverdict: passed\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nmachine:\n")) << r.err;
}

TEST(JsonPrograms, UnwritableOrRejectedRunsLeaveNoFile)
{
    // Refused before anything is measured or printed.
    const ProcessResult bad =
        run_process(VANTOR_VERIFY_EXE, {"--json", "/nonexistent/r.json", "32", "32", "32"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    // The whole of standard error is compared, so an extra line of any kind fails the test.
    EXPECT_EQ(bad.err,
              "vantor-verify: cannot write \"/nonexistent/r.json\": No such file or "
              "directory\n");
    const ProcessResult none = run_process(VANTOR_VERIFY_EXE, {"32", "32", "32", "--json"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "--json needs a file name")) << none.err;
    // A rejected command line still gets the benchmark's message and status.
    const std::string path = temp_path("rejected.json");
    // Only the middle dimension is out of range, and the result path is writable, so the refusal
    // comes from the grid and not from the file.
    const ProcessResult rejected =
        run_process(VANTOR_VERIFY_EXE, {"--json", path, "32", "15", "32"});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "Parameter n2=15 must be at least 16\n");
    // The path was given and could have been written, yet a run that is turned down must not leave
    // even an empty file there.
    EXPECT_FALSE(fs::exists(path));
#ifdef VANTOR_TUNE_EXE
    const ProcessResult both =
        run_process(VANTOR_TUNE_EXE, {"--grid", "32x32x32", "--csv", "-", "--json", "-"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.out, "");
    EXPECT_TRUE(contains(both.err, "cannot both take standard output")) << both.err;
#endif
}

#if defined(VANTOR_BENCH_EXE) || defined(VANTOR_TUNE_EXE)
// The triad beyond the caches of a tiny grid: the floor of 1.5 GiB, 5
// passes (the grid's 20).
void expect_beyond_caches(const json& memory, const json& beyond)
{
    // The two arguments are separate because the benchmark keeps this object inside its memory
    // section, while the tuner keeps it in the roofline entry of one thread count.
    EXPECT_EQ(memory["stream_passes"], 20);
    ASSERT_TRUE(beyond.is_object()) << memory.dump();
    // A machine without the room measures none, and says so.
    if (beyond["bytes"].is_null()) {
        EXPECT_TRUE(beyond["roofline"]["values"].empty());
        return;
    }
    // The bound is 1.5 * 2^30 = 1610612736 bytes less an allowance of 192, so slightly smaller
    // arrays still pass.
    EXPECT_GE(beyond["bytes"].get<double>(), 1.5 * (1 << 30) - 12 * 16);
    EXPECT_EQ(beyond["stream_bandwidth"]["unit"], "GB/s");
    EXPECT_EQ(beyond["roofline"]["values"].size(), 5u);
    // The roofline is the bandwidth at 16 bytes a point: 16 GB/s gives 1000 MPoints/s. Dividing by
    // a constant keeps the order of the passes, so the medians obey the same relation as the
    // single values. The tolerance is relative and covers rounding only.
    EXPECT_NEAR(beyond["roofline"]["median"].get<double>(),
                beyond["stream_bandwidth"]["median"].get<double>() * 1e3 / 16,
                1e-9 * beyond["roofline"]["median"].get<double>());
    EXPECT_GT(beyond["ratio_of_grid"].get<double>(), 0);
    EXPECT_TRUE(beyond["differs"].is_boolean());
}
#endif

#ifdef VANTOR_BENCH_EXE
// The document goes to standard output and the tables to standard error, so one run serves to
// check both, and to check that the notes in the tables name the same peers as the document.
TEST(JsonPrograms, BenchKeepsEveryRepeat)
{
    // An interior of 11 rows and 13 planes: the Halide peer's last tiles are
    // cut, where a point computed twice in place would show.
    const ProcessResult r =
        run_process(VANTOR_BENCH_EXE, {"--grid", "32x27x29", "--threads", "2", "--steps", "2",
                                       "--repeats", "3", "--sweep-steps", "2", "--json", "-"});
    const json d = json::parse(r.out);
    expect_document(d, "vantor-bench");
    // The second configuration's plain loop rounds otherwise: status 1, and the
    // document says why.
    EXPECT_EQ(r.status, d["results"]["fields_identical"].get<bool>() ? 0 : 1) << r.err;
    EXPECT_EQ(d["parameters"]["repeats"], 3);
    // The plain loop, the kernel's two, the peers, the flushed run.
    EXPECT_EQ(d["results"]["variants"].size(), 4u + VANTOR_BENCH_PEERS);
    for (const json& v : d["results"]["variants"]) EXPECT_EQ(v["throughput"]["values"].size(), 3u);
    EXPECT_EQ(d["results"]["memory"]["stream_bandwidth"]["unit"], "GB/s");
    EXPECT_EQ(d["results"]["memory"]["stream_bandwidth"]["values"].size(), 3u);
    EXPECT_TRUE(contains(r.err, "\nmachine:\n")) << r.err;
    // The ceilings of every round, and each variant's share of them.
    const json& results = d["results"];
    EXPECT_EQ(results["ceilings"]["in_cache"]["values"].size(), 3u);
    int peers = 0;
    for (const json& v : results["variants"]) {
        if (!v.contains("fraction_of")) continue;  // the flushed run: no ratios
        const std::string name = v["name"];
        // The kernel's own variants are recognised by this name prefix, and the checks on the
        // pattern figures below depend on it.
        const bool kernel = name.rfind("vantor, ", 0) == 0;
        if (v.contains("peer")) {
            peers++;
            // Every peer keeps the kernel's arithmetic; the relaxed build's
            // kernel does not, and the figures must agree with each other.
            const json& fields = v["peer"]["fields"];
#ifndef MODEL_CPU
            EXPECT_TRUE(fields["bit_identical"].get<bool>()) << name;
#endif
            // The flag and the count must tell the same story: identical exactly when no point
            // differs, whichever way the build came out.
            EXPECT_EQ(fields["bit_identical"].get<bool>(), fields["differing_points"] == 0) << name;
            EXPECT_TRUE(contains(r.err, "\n(" + name + ": ")) << name;  // the table's notes
        }
        EXPECT_EQ(v.contains("pattern"), kernel) << v["name"];
        if (kernel) {
            EXPECT_EQ(v["pattern"]["values"].size(), 3u) << v["name"];
        }
        for (const char* c : {"roofline", "baseline", "in_cache"})
            EXPECT_GT(v["fraction_of"][c].get<double>(), 0) << v["name"] << " " << c;
        // The pattern share is present for every variant that has ratios, but is null where there
        // is no pattern rate to compare with.
        EXPECT_EQ(v["fraction_of"]["pattern"].is_null(), !kernel) << v["name"];
    }
    // Without this count, a document that had lost its peer entries would skip the checks on them
    // and still pass.
    EXPECT_EQ(peers, VANTOR_BENCH_PEERS);
    // The sweep, the three rounds and the subnormal runs.
    ASSERT_EQ(results["noise"]["phases"].size(), 5u);
    EXPECT_EQ(results["noise"]["phases"][1]["phase"], "round 1");
    EXPECT_GT(results["noise"]["phases"][1]["seconds"].get<double>(), 0);
    EXPECT_TRUE(contains(r.err, "\nnoise: steal ")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nceilings: in-cache ")) << r.err;
    // The limit of each round is the lower of its roofline and in-cache rate,
    // so a variant's share of it is the larger of its two shares.
    const json &roof = results["memory"]["roofline"]["values"],
               &core = results["ceilings"]["in_cache"]["values"],
               &limit = results["ceilings"]["limit"]["values"];
    // Fatal, because the loop below indexes three rounds.
    ASSERT_EQ(limit.size(), 3u);
    // With a roofline of 900 and an in-cache rate of 700 in one round, the limit of that round is
    // 700. The value is copied from one of the two, so exact equality holds.
    for (std::size_t i = 0; i < 3; i++)
        EXPECT_EQ(limit[i].get<double>(), std::min(roof[i].get<double>(), core[i].get<double>()));
    for (const json& v : results["variants"]) {
        if (!v.contains("fraction_of")) continue;
        const json& f = v["fraction_of"];
        // This is a lower bound, not an equality, because the limit is formed round by round.
        // Rooflines 1, 3, 3 and in-cache rates 3, 1, 3 both have median 3, but their limits 1, 1,
        // 3 have median 1, so a share of the limit can exceed both other shares.
        EXPECT_GE(f["limit"].get<double>(),
                  std::max(f["roofline"].get<double>(), f["in_cache"].get<double>()))
            << v["name"];
    }
    expect_beyond_caches(results["memory"], results["memory"]["beyond_caches"]);
    EXPECT_TRUE(contains(r.err, "\nstream beyond the caches, over ")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nlimit: ")) << r.err;
}

// The picture of a run: refused names before anything is measured, a
// user's file kept; drawn, a PNG under its name and no temporary left.
TEST(BenchPlot, RefusedAtOnceOrDrawnWhole)
{
    // This is a prefix for file names, not a directory; the names below are appended to it
    // directly.
    const std::string d = temp_path("plot-");
    const std::string kept = d + "kept.png";
    // The unnamed stream closes at the end of the statement, so the text is on disk before any
    // program starts.
    std::ofstream(kept) << "the user's";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--plot", "-"},
         "--plot -: the plot is a PNG and does not go to standard output; name a file"},
        {{"--plot", d + "a.jpg"},
         "--plot \"" + d + "a.jpg\": only PNG is written; name a file ending in .png"},
        {{"--plot", "/nonexistent/a.png"},
         "cannot write \"/nonexistent/a.png\": No such file or directory"},
        {{"--json", kept, "--plot", kept},
         "--json \"" + kept + "\" and --plot \"" + kept + "\" name the same file"},
    };
    for (const Case& c : cases) {
        // These arguments are valid by themselves and describe a tiny run, so each refusal is due
        // to the options appended from the case.
        std::vector<std::string> args = {"--grid",    "32x24x24", "--steps",       "2",
                                         "--repeats", "1",        "--sweep-steps", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run_process(VANTOR_BENCH_EXE, args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err, "vantor-bench: " + c.message + "\n");
        EXPECT_EQ(temporaries_of(kept), std::vector<std::string>{}) << c.message;
    }
    // Read once after all the cases: the last one names this existing file for both outputs, and
    // its contents must have survived.
    std::ifstream in(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's");
    // Removed before the skip below, which returns from the test at once. The refusals are thus
    // checked even where gnuplot is absent.
    fs::remove(kept);

    if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "gnuplot is not installed";
    const std::string png = d + "run.png";
    const ProcessResult r =
        run_process(VANTOR_BENCH_EXE, {"--grid", "32x24x24", "--threads", "2", "--steps", "2",
                                       "--repeats", "2", "--sweep-steps", "2", "--plot", png});
    EXPECT_LE(r.status, 1) << r.err;  // 1: the second configuration's loop rounds otherwise
    std::ifstream picture(png, std::ios::binary);
    // The buffer starts as zeros, so a missing or shortened picture fails the comparison with the
    // eight-byte PNG signature.
    std::string head(8, '\0');
    picture.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(temporaries_of(png), std::vector<std::string>{});
    fs::remove(png);
}
#endif

#ifdef VANTOR_TUNE_EXE
// Two thread counts, two values of by and one of bz make 2 * 2 * 1 = 4 candidates, while the
// rooflines are kept once per thread count, hence 2.
TEST(JsonPrograms, TuneListsEveryCandidate)
{
    const std::string path = temp_path("tune.json");
    const ProcessResult r = run_process(
        VANTOR_TUNE_EXE, {"--grid", "32x24x24", "--threads", "1,2", "--by", "1,2", "--bz", "8",
                          "--steps", "2", "--repeats", "2", "--quiet", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const json d = read_json(path);
    fs::remove(path);
    expect_document(d, "vantor-tune");
    EXPECT_EQ(d["results"]["variants"].size(), 4u);
    EXPECT_EQ(d["results"]["memory"]["rooflines"].size(), 2u);
    EXPECT_TRUE(d["results"]["memory"]["rooflines"][0]["triad_spread"].is_number());
    // Beyond the caches only at the most threads.
    for (const json& t : d["results"]["memory"]["rooflines"]) {
        if (t["threads"] == 2) expect_beyond_caches(d["results"]["memory"], t["beyond_caches"]);
        else EXPECT_TRUE(t["beyond_caches"].is_null()) << t.dump();
    }
    ASSERT_EQ(d["results"]["noise"]["phases"].size(), 2u);  // the triad and the search
    EXPECT_EQ(d["results"]["noise"]["phases"][1]["phase"], "the search");
    EXPECT_TRUE(contains(r.out, "\nnoise: ")) << r.out;
    EXPECT_TRUE(contains(d["results"]["best"].get<std::string>(), "vantor 32 24 24 "));
}
#endif

#ifdef VANTOR_MPI_EXE
// Two ranks of vantor-mpi on a tiny grid, the result file named by the
// environment.
ProcessResult mpi_run(const std::string& path)
{
    // Open MPI's own allocations outlive the process's end: no leak reports.
    std::vector<std::string> env = {
        "OMP_NUM_THREADS=1", "OMPI_MCA_btl_vader_single_copy_mechanism=none",
        "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0", "VANTOR_MPI_JSON=" + path};
    // Two ranks are started even on a machine with fewer slots, which Open MPI would otherwise
    // refuse.
    std::vector<std::string> words{"-np", "2", "--oversubscribe"};
    // Open MPI declines to run as root without this flag, as happens in containers.
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    // Only the name before the equals sign follows -x; the launcher takes the value from its own
    // environment, which receives the same list below, and exports it to the ranks.
    for (const std::string& e : env) {
        words.push_back("-x");
        words.push_back(e.substr(0, e.find('=')));
    }
    // The launcher's options must come before the program, since the words after it are passed on
    // as the program's own arguments.
    words.push_back(VANTOR_MPI_EXE);
    for (const char* a : {"32", "40", "72", "1", "2"}) words.emplace_back(a);
    return run_host_process(MPIEXEC, words, env);
}

TEST(JsonPrograms, MpiRankZeroWritesEveryRank)
{
    const ProcessResult bad = mpi_run("/nonexistent/mpi.json");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err,
                         "vantor-mpi: cannot write \"/nonexistent/mpi.json\": No such "
                         "file or directory\n"))
        << bad.err;
    // An unwritable result file must stop the run before a throughput is reported, not after the
    // measuring is done.
    EXPECT_FALSE(contains(bad.out, "throughput:")) << bad.out;

    const std::string path = temp_path("mpi.json");
    const ProcessResult r = mpi_run(path);
    ASSERT_EQ(r.status, 0) << r.err;
    const json d = read_json(path);
    fs::remove(path);
    expect_document(d, "vantor-mpi");
    // Fatal, so that the loop does not index ranks that are absent. The entries must stand in rank
    // order, whichever rank finished first.
    ASSERT_EQ(d["results"]["ranks"].size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(d["results"]["ranks"][i]["rank"], i);
        EXPECT_FALSE(d["results"]["ranks"][i]["host"].get<std::string>().empty());
        EXPECT_GE(d["results"]["ranks"][i]["affinity_cpus"].get<int>(), 1);
    }
}
#endif

#ifdef VANTOR_BLOCK_BENCH_EXE
TEST(JsonPrograms, BlockBenchContextCarriesTheMachine)
{
    // The filter and the very short minimum time keep this run brief; only the context is
    // examined, not the timings.
    const ProcessResult r = run_process(VANTOR_BLOCK_BENCH_EXE,
                                        {"--benchmark_filter=ports/without-shifts",
                                         "--benchmark_min_time=0.001", "--benchmark_format=json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = json::parse(r.out)["context"];
    EXPECT_EQ(c["kernel"], kernel_target());
    for (const char* key : {"vantor_version", "vantor_build", "compiler", "cpu_topology",
                            "cache_sizes", "openmp", "benchmark_library_build"})
        EXPECT_TRUE(c[key].is_string()) << key;
    // The library's own build type decides the note, not this program's.
    const bool debug = c["library_build_type"] == "debug";
    EXPECT_EQ(c["benchmark_library_build"], debug ? "debug" : "release");
    // Compared in both directions: the note must appear with a debug library and must be absent
    // otherwise.
    EXPECT_EQ(contains(r.err, "about the Google Benchmark library"), debug) << r.err;
}
#endif

}  // namespace
