// Hostile command lines: every one ends with a defined status, the decided
// text on standard output and nothing on standard error. The table takes rows
// for any built program.
#include "memory_limit.h"
#include "output.h"
#include "process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class Expect {
    Exact,       // stdout is `out`
    Report,      // stdout is `out` followed by the four report lines
    ReportZero,  // the same, with throughput and flops 0.00
    Matches,     // stdout matches the regular expression `out`
};

struct Row {
    std::string program;
    std::vector<std::string> args;
    int status;
    Expect expect;
    std::string out;
    std::vector<std::string> env = {};
    unsigned long long as_limit = 0;  // address-space limit of the child, bytes
    bool many_threads = false;        // thousands of threads: minutes under an emulator
};

void PrintTo(const Row& r, std::ostream* os)
{
    for (const std::string& e : r.env) *os << e << " ";
    *os << r.program.substr(r.program.rfind('/') + 1);
    for (const std::string& a : r.args) *os << " '" << a << "'";
    if (r.as_limit > 0) *os << " (address space " << r.as_limit << " bytes)";
}

class Robust : public testing::TestWithParam<Row> {};

TEST_P(Robust, DefinedStatusAndOutput)
{
    const Row& row = GetParam();
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's shadow memory alone exceeds any such limit.
    if (row.as_limit > 0) GTEST_SKIP() << "address-space limit under AddressSanitizer";
#endif
    if (!emulator_words().empty()) {
        if (row.as_limit > 0) GTEST_SKIP() << emulated_limit_note;
        if (row.many_threads) GTEST_SKIP() << "thousands of emulated threads take minutes";
    }
    // In the build that takes the thread count from the runtime, this makes
    // it the 2 that the command lines say.
    std::vector<std::string> env{"OMP_NUM_THREADS=2"};
    env.insert(env.end(), row.env.begin(), row.env.end());
    const ProcessResult r = run_process(row.program, row.args, env, row.as_limit);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(program_stderr(r.err),
              row.program == VANTOR_EXE ? inherited_mask_warning(r.status, r.out) : std::string());
    switch (row.expect) {
    case Expect::Exact: EXPECT_EQ(r.out, row.out); break;
    case Expect::Matches: EXPECT_TRUE(std::regex_match(r.out, std::regex(row.out))) << r.out; break;
    case Expect::Report:
    case Expect::ReportZero:
        ASSERT_EQ(r.out.substr(0, row.out.size()), row.out);
        expect_report(r.out.substr(row.out.size()), row.expect == Expect::ReportZero);
        break;
    }
}

Row rejects(std::vector<std::string> args, const std::string& message)
{
    return {VANTOR_EXE, std::move(args), 1, Expect::Exact, message + "\n"};
}

Row runs(std::vector<std::string> args, const std::string& head, bool zero_rates = false)
{
    return {VANTOR_EXE, std::move(args), 0, zero_rates ? Expect::ReportZero : Expect::Report, head};
}

// A regular expression that matches `text` only.
std::string literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// 32 x 32 x 32, 2 threads, 2 steps, blocks 32 x 1 x 124
const std::string small = echo(32, 32, 32, 2, 2, 32, 1, 124);

std::vector<Row> vantor_rows()
{
    std::vector<Row> rows{
        // one and two arguments, whatever they hold
        {VANTOR_EXE, {""}, 1, Expect::Exact, usage},
        {VANTOR_EXE, {"", ""}, 1, Expect::Exact, usage},
        // numbers past 32 bits keep their low 32 bits, as atoi does
        runs({"4294967328", "32", "32", "2", "2"}, small),
        runs({"32", "-4294967264", "32", "4294967298", "4294967298", "4294967328", "4294967297",
              "4294967420"},
             small),
        rejects({"4294967295", "32", "32"}, "Parameter n1=-1 must be a multiple of 16"),
        rejects({"99999999999999999999", "32", "32"}, "Parameter n1=-1 must be a multiple of 16"),
        rejects({"-99999999999999999999", "32", "32"}, "Parameter n1=0 must be at least 16"),
        rejects({"2147483648", "32", "32"}, "Parameter n1=-2147483648 must be at least 16"),
        rejects({"32", "2147483648", "32"}, "Parameter n2=-2147483648 must be at least 16"),
        rejects({"32", "32", "-4294967296"}, "Parameter n3=0 must be at least 16"),
        // no step, and the rate formula divides by the negative count
        {VANTOR_EXE,
         {"32", "32", "32", "2", "2147483648"},
         0,
         Expect::Matches,
         literal(echo(32, 32, 32, -2147483646, 2, 32, 1, 124)) +
             "-{31}\ntime: +[0-9]+\\.[0-9]{2} sec\n"
             "throughput: +-([0-9]+\\.[0-9]{2}|inf) MPoints/s\n"
             "flops: +-([0-9]+\\.[0-9]{2}|inf) GFlops\n"},
        rejects({"32", "32", "32", "2", "2", "4294967295"},
                "Parameter n1_Tblock=-1 must be a multiple of 16"),
        rejects({"32", "32", "32", "2", "2", "32", "2147483648"},
                "Parameter n2_Tblock=-2147483648 must be at least 1"),
        runs({"32", "32", "32", "2", "2", "32", "1", "-2147483649"},
             echo(32, 32, 32, 2, 2, 32, 1, 2147483647)),
        // signs and blanks
        rejects({"-0", "32", "32"}, "Parameter n1=0 must be at least 16"),
        rejects({"32", "32", "32", "2", "2", "32", "1", "-0"},
                "Parameter n3_Tblock=0 must be at least 1"),
        runs({"+16", "+16", "+16"}, echo(16, 16, 16, 100, 24, 16, 1, 124), true),
        runs({"32", "32", "32", "+2", "+2", "+16", "+1", "+124"},
             echo(32, 32, 32, 2, 2, 16, 1, 124)),
        runs({" \t32", "\n 32", "  32", " 2", "\t2"}, small),
        rejects({"   ", "32", "32"}, "Parameter n1=0 must be at least 16"),
        rejects({"- 32", "32", "32"}, "Parameter n1=0 must be at least 16"),
        // empty strings in every position
        rejects({"", "32", "32"}, "Parameter n1=0 must be at least 16"),
        rejects({"32", "", "32"}, "Parameter n2=0 must be at least 16"),
        rejects({"32", "32", ""}, "Parameter n3=0 must be at least 16"),
        runs({"32", "32", "32", "2", ""}, echo(32, 32, 32, 0, 2, 32, 1, 124), true),
        rejects({"32", "32", "32", "2", "2", ""}, "Parameter n1_Tblock=0 must be at least 16"),
        rejects({"32", "32", "32", "2", "2", "32", ""}, "Parameter n2_Tblock=0 must be at least 1"),
        rejects({"32", "32", "32", "2", "2", "32", "1", ""},
                "Parameter n3_Tblock=0 must be at least 1"),
        // text in every position
        rejects({"abc", "32", "32"}, "Parameter n1=0 must be at least 16"),
        rejects({"32", "x32", "32"}, "Parameter n2=0 must be at least 16"),
        rejects({"32", "32", "?"}, "Parameter n3=0 must be at least 16"),
        runs({"32", "32", "32", "2", "--2"}, echo(32, 32, 32, 0, 2, 32, 1, 124), true),
        rejects({"32", "32", "32", "2", "2", "0x20"}, "Parameter n1_Tblock=0 must be at least 16"),
        rejects({"32", "32", "32", "2", "2", "32", "e5"},
                "Parameter n2_Tblock=0 must be at least 1"),
        rejects({"32", "32", "32", "2", "2", "32", "1", "one"},
                "Parameter n3_Tblock=0 must be at least 1"),
        runs({"32.9", "32e3", "32abc", "2.5", "2,000"}, small),
        // zero and negative values not met above
        rejects({"32", "0", "32"}, "Parameter n2=0 must be at least 16"),
        rejects({"32", "-16", "32"}, "Parameter n2=-16 must be at least 16"),
        rejects({"32", "32", "0"}, "Parameter n3=0 must be at least 16"),
        rejects({"-15", "32", "32"}, "Parameter n1=-15 must be a multiple of 16"),
        rejects({"32", "32", "32", "2", "2", "-16"}, "Parameter n1_Tblock=-16 must be at least 16"),
        rejects({"32", "32", "32", "2", "2", "32", "-1"},
                "Parameter n2_Tblock=-1 must be at least 1"),
        rejects({"32", "32", "32", "2", "2", "32", "1", "0"},
                "Parameter n3_Tblock=0 must be at least 1"),
        // block sizes beyond the grid
        runs({"32", "32", "32", "2", "2", "2147483632", "2147483647", "2147483647"},
             echo(32, 32, 32, 2, 2, 2147483632, 2147483647, 2147483647)),
        rejects({"32", "32", "32", "2", "2", "2147483647"},
                "Parameter n1_Tblock=2147483647 must be a multiple of 16"),
        runs({"32", "32", "32", "2", "2", "64"}, echo(32, 32, 32, 2, 2, 64, 1, 124)),
        runs({"32", "32", "32", "2", "2", "48", "40", "33"}, echo(32, 32, 32, 2, 2, 48, 40, 33)),
        // argument counts not met above
        runs({"32", "32", "32", "2"}, echo(32, 32, 32, 100, 2, 32, 1, 124)),
        runs({"32", "32", "32", "2", "2", "32"}, small),
        runs({"32", "32", "32", "2", "2", "32", "1"}, small),
        runs({"32", "32", "32", "2", "2", "32", "1", "124", "-1"}, small),
        runs({"32", "32", "32", "2", "2", "32", "1", "124", "", "x", "99999999999"}, small),
        runs({"32", "32", "32", "2", "2", "32", "1", "124", "0", "0", "0", "0"}, small),
        // 16 points on an axis: an empty interior; 17: one line of points
        runs({"16", "32", "32"}, echo(16, 32, 32, 100, 24, 16, 1, 124), true),
        runs({"32", "16", "32"}, echo(32, 16, 32, 100, 24, 32, 1, 124), true),
        rejects({"17", "32", "32"}, "Parameter n1=17 must be a multiple of 16"),
        runs({"32", "17", "32"}, echo(32, 17, 32, 100, 24, 32, 1, 124)),
        runs({"32", "32", "17"}, echo(32, 32, 17, 100, 24, 32, 1, 124)),
        runs({"16", "17", "17", "2", "2", "16", "1", "1"}, echo(16, 17, 17, 2, 2, 16, 1, 1), true),
        // storage: bytes past 64 bits, and a grid larger than the address
        // space the child is given
        {VANTOR_EXE,
         {"2147483632", "2147483647", "2147483647"},
         255,
         Expect::Exact,
         echo("n1=2147483632 n2=2147483647 n3=2147483647 nreps=100 num_threads=24",
              "n1_thrd_block=2147483632 n2_thrd_block=1 n3_thrd_block=124", "1.13337e+23") +
             alloc_failed_nil},
        {VANTOR_EXE,
         {"256", "512", "512"},
         255,
         Expect::Matches,
         literal(echo(256, 512, 512, 100, 24, 256, 1, 124)) +
             "couldn't allocate CPU memory prev_base=(0x[0-9a-f]+|\\(nil\\)) "
             "next=_base(0x[0-9a-f]+|\\(nil\\)) vel_base=(0x[0-9a-f]+|\\(nil\\))\n"
             "  TEST FAILED!\n",
         {},
         512ull << 20},
        // thread counts: the ceiling, and the OpenMP thread limit; past the
        // ceiling OMP_NUM_THREADS is refused before the runtime reads it
        {VANTOR_EXE,
         {"32", "32", "32", "100000", "2"},
         1,
         Expect::Exact,
         "OMP_NUM_THREADS=\"100000\" is not a whole number from 1 to 8192 or a list of them "
         "separated by commas\n",
         {"OMP_NUM_THREADS=100000"}},
        {VANTOR_EXE,
         {"32", "32", "32", "8193", "2"},
         1,
         Expect::Exact,
         "OMP_NUM_THREADS=\"8193\" is not a whole number from 1 to 8192 or a list of them "
         "separated by commas\n",
         {"OMP_NUM_THREADS=8193"}},
        {VANTOR_EXE,
         {"32", "32", "32", "8192", "2"},
         0,
         Expect::Report,
         echo(32, 32, 32, 2, 8192, 32, 1, 124),
         {"OMP_NUM_THREADS=8192"},
         0,
         true},
        {VANTOR_EXE,
         {"32", "32", "32", "4", "2"},
         1,
         Expect::Exact,
         "Parameter num_threads=4 must be at most 3\n",
         {"OMP_NUM_THREADS=4", "OMP_THREAD_LIMIT=3"}},
        {VANTOR_EXE,
         {"32", "32", "32", "3", "2"},
         0,
         Expect::Report,
         echo(32, 32, 32, 2, 3, 32, 1, 124),
         {"OMP_NUM_THREADS=3", "OMP_THREAD_LIMIT=3"}},
    };
#ifdef MODEL_CPU
    // Argument 4 is not read.
    rows.push_back(runs({"32", "32", "32", "abc", "2"}, small));
    rows.push_back(runs({"32", "32", "32", "-1", "2"}, small));
#else
    // Argument 4 past the ceiling, whatever OMP_NUM_THREADS says.
    rows.push_back(rejects({"32", "32", "32", "100000", "2"},
                           "Parameter num_threads=100000 must be at most 8192"));
    rows.push_back(rejects({"32", "32", "32", "8193", "2"},
                           "Parameter num_threads=8193 must be at most 8192"));
    const std::pair<const char*, const char*> threads[] = {
        {"", "0"},          {"-", "0"}, {"-0", "0"}, {"-1", "-1"}, {"2147483648", "-2147483648"},
        {"4294967296", "0"}};
    for (const auto& [text, value] : threads)
        rows.push_back(
            rejects({"32", "32", "32", text, "2"},
                    std::string("Parameter num_threads=") + value + " must be at least 1"));
#endif
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Vantor, Robust, testing::ValuesIn(vantor_rows()));

// The verifier shares the parser, the checks and the storage: every
// rejection and failed allocation ends it exactly as it ends the benchmark.
std::vector<Row> verify_rows()
{
    std::vector<Row> rows;
    for (Row row : vantor_rows()) {
        if (row.status == 0) continue;  // complete runs print the checks too
        row.program = VANTOR_VERIFY_EXE;
        rows.push_back(row);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Verify, Robust, testing::ValuesIn(verify_rows()));

}  // namespace

namespace {

// The memory cgroup's limit, from a fake hierarchy: the smallest limit from
// the process's cgroup up to the root, in either version, "max" and v1's
// largest value meaning none.
TEST(MemoryLimit, SmallestOnTheWayToTheRoot)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("vantor-cgroup-" + std::to_string(getpid()));
    const std::string v1_none = "9223372036854771712\n";
    struct Case {
        const char* what;
        const char* list;  // /proc/self/cgroup; null: no such file
        std::vector<std::pair<const char*, std::string>> files;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"v2, the parent's",
         "0::/a/b\n",
         {{"a/memory.max", "1000\n"}, {"a/b/memory.max", "max\n"}},
         1000},
        {"v2, the child's",
         "0::/a/b\n",
         {{"a/memory.max", "max\n"}, {"a/b/memory.max", "500\n"}},
         500},
        {"v2, a namespace's root", "0::/\n", {{"memory.max", "700\n"}}, 700},
        {"v2, no limit", "0::/a\n", {{"a/memory.max", "max\n"}}, 0},
        {"v1, the container's root",
         "9:pids:/x\n4:memory:/x\n",
         {{"memory/x/memory.limit_in_bytes", v1_none}, {"memory/memory.limit_in_bytes", "300\n"}},
         300},
        {"v1 beside others",
         "4:cpu,memory:/y\n",
         {{"memory/y/memory.limit_in_bytes", "400\n"}},
         400},
        {"v1, no limit", "4:memory:/y\n", {{"memory/y/memory.limit_in_bytes", v1_none}}, 0},
        {"v1's path under v2's name", "4:cpu:/y\n", {{"y/memory.max", "9\n"}}, 0},
        {"hybrid, the smaller",
         "4:memory:/z\n0::/z\n",
         {{"memory/z/memory.limit_in_bytes", "800\n"}, {"z/memory.max", "900\n"}},
         800},
        {"unreadable values", "0::/a\n", {{"a/memory.max", "12abc\n"}, {"memory.max", "-5\n"}}, 0},
        {"no limit files", "0::/a\n4:memory:/a\n", {}, 0},
        {"no list", nullptr, {{"memory.max", "100\n"}}, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root / "sys");
        for (const auto& [name, text] : c.files) {
            fs::create_directories((root / "sys" / name).parent_path());
            std::ofstream(root / "sys" / name) << text;
        }
        if (c.list != nullptr) std::ofstream(root / "cgroup") << c.list;
        EXPECT_EQ(cgroup_memory_limit((root / "cgroup").c_str(), (root / "sys").c_str()), c.limit)
            << c.what;
    }
    fs::remove_all(root);
}

}  // namespace
