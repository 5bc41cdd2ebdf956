// Every program against a hostile environment and its own options, run as
// a process: the OpenMP variables checked before the runtime reads them,
// --help whatever the environment, one option convention for the companions,
// and the values the programs pass on to Google Benchmark.
#include "process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Holds one executable and what the tests need to judge it. When on_stdout is false, name is also
// the "name: " prefix expected in front of each message on standard error. on_stdout decides which
// stream must carry the message and which must stay empty.
struct Program {
    std::string exe, name;
    bool on_stdout;  // vantor's way: every message on standard output
    Args args;       // a quick command line that runs when the environment is good
};

// The order is part of the contract: tests below take vantor-bench as programs()[2] and
// vantor-tune as programs()[3]. For both, args[1] must stay the value of --grid, because
// GridInBothForms overwrites that element.
std::vector<Program> programs()
{
    // The five bare numbers are n1, n2, n3, threads and iterations, so GoodEnvironment expects
    // n1=32 n2=32 n3=32 nreps=2 num_threads=2 from the same command line.
    std::vector<Program> p{
        {VANTOR_EXE, "vantor", true, {"32", "32", "32", "2", "2"}},
        {VANTOR_VERIFY_EXE, "vantor-verify", true, {"32", "32", "32", "2", "2"}},
        {VANTOR_BENCH_EXE,
         "vantor-bench",
         false,
         // The peers compile for a second each run and read no OMP_ variable.
         {"--grid", "32x24x24", "--threads", "2", "--steps", "2", "--repeats", "1", "--sweep-steps",
          "2", "--no-peers"}},
        {VANTOR_TUNE_EXE,
         "vantor-tune",
         false,
         {"--grid", "32x24x24", "--steps", "2", "--repeats", "1", "--budget", "0", "--quiet"}},
    };
#ifdef VANTOR_BLOCK_BENCH_EXE
    // Optional programs join the list only when the build defines their path. They are appended
    // last so that the indices 2 and 3 used below keep their meaning.
    p.push_back({VANTOR_BLOCK_BENCH_EXE,
                 "vantor-block-bench",
                 false,
                 {"--benchmark_filter=ports/without", "--benchmark_min_time=0.01"}});
#endif
#ifdef VANTOR_MPI_EXE
    p.push_back({VANTOR_MPI_EXE, "vantor-mpi", true, {"32", "32", "32", "2", "2"}});
#endif
    return p;
}

// The value is handed to the process raw, while the message holds it as the program must echo it,
// quoted and with control characters escaped.
struct EnvCase {
    std::string var, value;
    std::string message;  // the whole line, without the program's prefix
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of EnvCase. Without it a failing parameter would be shown as a dump of bytes.
void PrintTo(const EnvCase& c, std::ostream* os)
{
    *os << c.var << "='" << c.value << "'";
}

// CPU numbers start at 0, so the highest is the count less one: 8 configured CPUs give "7". The
// configured count is used, not the online one, so the expected text does not change when a CPU is
// taken offline.
std::string cpus_tail()
{
    return std::to_string(sysconf(_SC_NPROCESSORS_CONF) - 1);
}

// echoed: the value as the message quotes it.
EnvCase bad(const std::string& var, const std::string& value, const std::string& echoed,
            const std::string& what)
{
    // For OMP_NUM_THREADS and abc the message begins OMP_NUM_THREADS="abc" is not a whole number
    // from 1 to 8192. The caller passes echoed separately because it differs from the value by
    // more than quotes once a control character is involved.
    return {var, value, var + "=" + echoed + " is not " + what};
}

// Builds the parameters while GoogleTest registers its tests, before a test body runs. Values are
// grouped by the message they must draw, so a variable with several kinds of fault, such as
// OMP_SCHEDULE, appears in several loops.
std::vector<EnvCase> bad_environments()
{
    // The values tried against this text sit on its edges: 8193 is the first count past the
    // ceiling, and 4294967297 is 2^32 + 1, which would turn into 1 if it were cut to 32 bits
    // before the range check. In "3,,2" and "3,0" one element is good and another is not, so each
    // element has to be checked.
    const std::string threads =
        "a whole number from 1 to 8192 or a list of them separated by "
        "commas";
    const std::string limit = "a whole number from 1 to 2147483647";
    const std::string kind = "a schedule: the kind must be static, dynamic, guided or auto";
    // The ceiling is one below the largest 32-bit int. 2147483647 is refused here and 2147483646
    // is accepted in GoodEnvironment, which pins the limit from both sides.
    const std::string chunk =
        "a schedule: the chunk size must be a whole number from 1 to 2147483646";
    const std::string bind =
        "true, false or a list of primary, master, close and spread separated by commas";
    // In the {start:length:stride} notation, {0:2:-1} means CPUs 0 and -1, and {0}:2:99999 means
    // the places {0} and {99999}. Both are well formed and fail only because a CPU falls outside
    // the range. The upper cases rely on the machine having fewer than 100000 CPUs.
    const std::string places =
        "threads, cores, ll_caches, numa_domains or sockets (with an optional count, as in "
        "cores(4)) or a list of places such as {0,1},{2,3} or {0:2}:4:2 of CPUs 0 to " +
        cpus_tail();
    std::vector<EnvCase> cases;
    // Only adds the quotes and escapes nothing, so values with control characters must not go
    // through it; they are written out by hand below.
    auto q = [](const std::string& v) { return "\"" + v + "\""; };
    // libomp aborts, or sizes its thread table from uninitialised memory, on
    // most of these; libgomp warns and goes on with its default.
    for (const char* v : {"", " ", "abc", "-1", "0", "+3", "3x", "0x10", "99999999999",
                          "2147483648", "4294967297", "8193", "100000", "3,,2", ",3", "3,0", "3;2"})
        cases.push_back(bad("OMP_NUM_THREADS", v, q(v), threads));
    // The newline has to come back as a backslash and an n, or the message would break into two
    // lines.
    cases.push_back(bad("OMP_NUM_THREADS", "4\n", "\"4\\n\"", threads));
    // Sent raw to a terminal, this sequence clears the screen, so the escape byte must be echoed
    // as \e. The hex escape in the literal ends at the bracket; a hex digit in that place would be
    // read as part of the byte.
    cases.push_back(bad("OMP_NUM_THREADS", "\x1b[2J", "\"\\e[2J\"", threads));
    // "3,2" is good for OMP_NUM_THREADS but refused here, since the limit is a single number and
    // not a list.
    for (const char* v : {"", "abc", "-1", "0", "+3", "3,2", "2147483648"})
        cases.push_back(bad("OMP_THREAD_LIMIT", v, q(v), limit));
    // These fail on the word before the comma, whatever follows it. "monotonic,dynamic" has a
    // comma where the colon belongs, so monotonic stands as the kind. Blanks inside the value are
    // refused, although GoodEnvironment shows " guided,2 " accepted with blanks around it.
    for (const char* v : {"", "abc", "runtime", "dyn", "dynamicx", "monotonic,dynamic",
                          "monotonic: dynamic", "dynamic ,4"})
        cases.push_back(bad("OMP_SCHEDULE", v, q(v), kind));
    // Here the kind is good and the part after the comma is at fault. "dynamic, 4" fails for its
    // inner blank, while OMP_NUM_THREADS accepts "2, 1".
    for (const char* v :
         {"dynamic,", "dynamic,0", "dynamic,-1", "dynamic,x", "dynamic,4x", "dynamic, 4",
          "dynamic,+3", "static,0", "dynamic,2147483647", "guided,99999999999"})
        cases.push_back(bad("OMP_SCHEDULE", v, q(v), chunk));
    // The chunk 4 would be valid elsewhere; the fault is giving one to auto at all, hence a
    // message of its own.
    cases.push_back(
        bad("OMP_SCHEDULE", "auto,4", q("auto,4"), "a schedule: auto takes no chunk size"));
    for (const char* v : {"monotonic:static", "nonmonotonic:auto"})
        cases.push_back(
            bad("OMP_SCHEDULE", v, q(v), "a schedule: only dynamic and guided take a modifier"));
    // "true,close" is refused because true and false stand alone and cannot be mixed into a list
    // of policies.
    for (const char* v : {"", "abc", "on", "true,close", "close,", "close, spread"})
        cases.push_back(bad("OMP_PROC_BIND", v, q(v), bind));
    for (const char* v :
         {"", "abc", " cores", "cores ", "core", "cores()", "cores(0)", "cores(x)", "{0,1", "{}",
          "{-1}", "{0:0}", "{0:2:-1}", "!{0}", "{!0}", "{0}{1}", "{0},", "{99999}", "{0}:2:99999"})
        cases.push_back(bad("OMP_PLACES", v, q(v), places));
    // libomp aborts past what one mmap per thread can reserve (1T, 99T);
    // each runtime reads some of the others in its own way.
    const std::string stack =
        "a stack size from 16K to 1G: a whole number of kilobytes, or one "
        "followed by B, K, M or G";
    // Both variables follow one rule, and the limits are tried in several units: 1048577K is 1G
    // plus one kilobyte, 1073741825B is 1G plus one byte, and 16383B is one byte short of 16K.
    for (const char* var : {"OMP_STACKSIZE", "KMP_STACKSIZE"})
        for (const char* v :
             {"", "abc", "1T", "99T", "2G", "1048577K", "1073741825B", "15K", "16383B", "0", "-4M",
              "+4M", "0x10M", "1.5M", "4MB", "4M4", "99999999999999999999"})
            cases.push_back(bad(var, v, q(v), stack));
    return cases;
}

// The fixture holds no state; the parameter carries the whole case, so each value is reported as a
// test of its own.
class BadEnvironment : public testing::TestWithParam<EnvCase> {};

// One line and status 1, before the runtime has been called: nothing of it
// on standard error, in every program and both configurations.
TEST_P(BadEnvironment, RefusedByEveryProgram)
{
    const EnvCase& c = GetParam();
    for (const Program& p : programs()) {
        // A case sets one variable and starts every program once, so adding a value costs a
        // process for each entry in programs().
        const ProcessResult r = run_process(p.exe, p.args, {c.var + "=" + c.value});
        EXPECT_EQ(r.status, 1) << p.name;
        // Both streams are compared in full, not searched, so a single extra line from the OpenMP
        // runtime is enough to fail the case.
        if (p.on_stdout) {
            EXPECT_EQ(r.out, c.message + "\n") << p.name;
            EXPECT_EQ(r.err, "") << p.name;
        } else {
            EXPECT_EQ(r.out, "") << p.name;
            EXPECT_EQ(r.err, p.name + ": " + c.message + "\n") << p.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, BadEnvironment, testing::ValuesIn(bad_environments()));

// What both runtimes take as written runs, and neither runtime has a
// warning to print about it.
TEST(GoodEnvironment, RunsWithoutAWordFromTheRuntime)
{
    // Places of a CPU this test may run on, whatever CPU set it runs in.
    const std::string cpu = std::to_string(first_allowed_cpu());
    // Each value must leave room for two threads, because every run is expected to report
    // num_threads=2; a thread limit of 1 would not belong here. Several entries are the accepted
    // side of a limit tested above: a bare stack size is in kilobytes, so 1048576 is exactly 1G.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"OMP_NUM_THREADS", "2"},
        {"OMP_NUM_THREADS", " 2 "},
        {"OMP_NUM_THREADS", "2,1"},
        {"OMP_NUM_THREADS", "2, 1"},
        {"OMP_THREAD_LIMIT", "2"},
        {"OMP_THREAD_LIMIT", " 2 "},
        {"OMP_THREAD_LIMIT", "2147483647"},
        {"OMP_SCHEDULE", "static"},
        {"OMP_SCHEDULE", "static,3"},
        {"OMP_SCHEDULE", "DYNAMIC,4"},
        {"OMP_SCHEDULE", " guided,2 "},
        {"OMP_SCHEDULE", "auto"},
        {"OMP_SCHEDULE", "monotonic:dynamic,2"},
        {"OMP_SCHEDULE", "nonmonotonic:guided"},
        {"OMP_SCHEDULE", "dynamic,2147483646"},
        {"OMP_PROC_BIND", "false"},
        {"OMP_PROC_BIND", "TRUE"},
        {"OMP_PROC_BIND", " close "},
        {"OMP_PROC_BIND", "spread,close"},
        {"OMP_PROC_BIND", "primary"},
        {"OMP_PROC_BIND", "master"},
        {"OMP_PLACES", "threads"},
        {"OMP_PLACES", "CORES"},
        {"OMP_PLACES", "cores(2)"},
        {"OMP_PLACES", "sockets"},
        {"OMP_PLACES", "{" + cpu + "}"},
        {"OMP_PLACES", "{" + cpu + ":1}:1"},
        {"OMP_PLACES", "{" + cpu + "},{" + cpu + "}"},
        {"OMP_STACKSIZE", "64K"},
        {"OMP_STACKSIZE", "1G"},
        {"OMP_STACKSIZE", " 4 m "},
        {"OMP_STACKSIZE", "65536b"},
        {"OMP_STACKSIZE", "1048576"},
        {"KMP_STACKSIZE", "1024M"},
        {"KMP_STACKSIZE", "64k"},
    };
    for (const auto& [var, value] : good) {
        // The relaxed build takes its team size from OMP_NUM_THREADS.
        std::vector<std::string> env{"OMP_NUM_THREADS=2", var + "=" + value};
        const ProcessResult r = run_process(VANTOR_EXE, {"32", "32", "32", "2", "2"}, env);
        EXPECT_EQ(r.status, 0) << var << "='" << value << "'\n" << r.out;
        EXPECT_EQ(r.err, "") << var << "='" << value << "'";
        // rfind with start position 0 can match only at the beginning, so a result of 0 means the
        // output starts with this line. The same idiom is used further down.
        EXPECT_EQ(r.out.rfind("n1=32 n2=32 n3=32 nreps=2 num_threads=2 HALF_LENGTH=8\n", 0), 0u)
            << var << "='" << value << "'\n"
            << r.out;
    }
}

// vantor-bench's status after a run.
constexpr int ran = 0;

// The schedule line of vantor-bench names the schedule the runtime took.
TEST(GoodEnvironment, BenchReportsTheScheduleAsTheRuntimeTookIt)
{
    // The first string goes into the environment, the second is what the report must show. A
    // dynamic schedule given without a chunk is shown with OpenMP's default of 1, while static
    // without a chunk is shown bare.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DYNAMIC,4", "dynamic,4"},
        {" guided,2 ", "guided,2"},
        {"static", "static"},
        {"monotonic:dynamic", "monotonic:dynamic,1"},
        {"auto", "auto"}};
    const Program bench = programs()[2];
    for (const auto& [value, shown] : cases) {
        const ProcessResult r = run_process(bench.exe, bench.args, {"OMP_SCHEDULE=" + value});
        EXPECT_EQ(r.status, ran) << value << r.err;
        // The numbers repeat the quick command line of vantor-bench in programs(), so a change
        // there must be made here too. The newlines at both ends force a whole-line match:
        // "dynamic,4" cannot pass on the strength of "dynamic,40".
        const std::string line =
            "\ngrid 32 x 24 x 24, 2 threads, 2 steps, 1 round, OMP_SCHEDULE " + shown + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << value << "\n" << r.out;
        // --no-peers: not a row of them.
        EXPECT_EQ(r.out.find("Polly"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Halide"), std::string::npos) << r.out;
    }
}

// --help prints help and exits 0 whatever the environment and the other
// arguments hold.
TEST(Help, WorksInAHostileEnvironment)
{
    struct HelpProgram {
        std::string exe, first_line;
    };
    std::vector<HelpProgram> helped = {
        {VANTOR_VERIFY_EXE,
         "usage: vantor-verify [--json FILE] [n1 n2 n3] [# threads] [# iterations]"},
        {VANTOR_BENCH_EXE, "usage: vantor-bench [options]"},
        {VANTOR_TUNE_EXE, "Usage: vantor-tune [options]"},
    };
#ifdef VANTOR_BLOCK_BENCH_EXE
    helped.push_back(
        {VANTOR_BLOCK_BENCH_EXE, "usage: vantor-block-bench [--benchmark_FLAG=VALUE ...]"});
#endif
    // Each inner list is one complete environment and may set two bad variables at once. None may
    // be empty, since the failure messages read env[0].
    const std::vector<std::string> hostile[] = {
        {"VANTOR_TARGET=AVX9"},   {"VANTOR_TARGET=\x1b[31m"},
        {"OMP_NUM_THREADS=abc"},  {"OMP_NUM_THREADS=-1", "OMP_THREAD_LIMIT=0"},
        {"OMP_SCHEDULE=fastest"}, {"OMP_PROC_BIND=x", "OMP_PLACES={"},
    };
    // In the third command line the bad value comes before --help, so help has to win over a fault
    // that stands earlier. With six environments that makes 18 runs per program, or 6 for
    // vantor-verify, which skips the other two forms.
    for (const HelpProgram& h : helped)
        for (const std::vector<std::string>& env : hostile)
            for (const Args& args :
                 {Args{"--help"}, Args{"-h"}, Args{"--threads", "abc", "--help"}}) {
                // vantor-verify takes --help alone; anything else is vantor's arguments.
                if (h.exe == VANTOR_VERIFY_EXE && args[0] != "--help") continue;
                const ProcessResult r = run_process(h.exe, args, env);
                EXPECT_EQ(r.status, 0) << h.exe << " " << env[0] << " " << args[0];
                EXPECT_EQ(r.err, "") << h.exe << " " << env[0];
                // Only the first line is pinned, case included, so the rest of the help text can
                // change freely. If there is no newline, substr takes the whole output.
                EXPECT_EQ(r.out.substr(0, r.out.find('\n')), h.first_line)
                    << h.exe << " " << env[0];
            }
}

// Holds arguments and the bare message; the tests add the program name in front and the hint line
// behind. CompanionOptions and LibraryFlags share it.
struct OptionCase {
    Args args;
    std::string message;
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    // Quotes around each argument keep an empty one visible, as in '--steps' ''.
    for (const std::string& a : c.args) *os << " '" << a << "'";
}

// The parameterised cases are registered under CommandLines/CompanionOptions, so they do not clash
// with the plain TESTs of the same suite name below, which use another fixture.
class CompanionOptions : public testing::TestWithParam<OptionCase> {};

// vantor-bench and vantor-tune share the parser: the same faults give the
// same line, then the hint, with status 1 and nothing on standard output.
TEST_P(CompanionOptions, SameMessageInEveryCompanion)
{
    // The first element spells out the pair type, which lets the second be written as a bare
    // braced list.
    for (const auto& [exe, name] :
         {std::pair<std::string, std::string>{VANTOR_BENCH_EXE, "vantor-bench"},
          {VANTOR_TUNE_EXE, "vantor-tune"}}) {
        const ProcessResult r = run_process(exe, GetParam().args);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, name + ": " + GetParam().message + "\nTry '" + name + " --help'.\n");
    }
}

// An argument that begins with two dashes is not taken as a value, so "--grid --steps 2" lacks
// one, but -1 is taken and then fails the range. Spaced and = forms count as the same option when
// looking for repeats. The last three grids parse and fail later rules: 100 is 6 x 16 + 4, 15 is
// below the minimum, and 16 meets the minimum but leaves no interior point.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, CompanionOptions,
    testing::Values(
        OptionCase{{"--fast"}, "unknown option \"--fast\""},
        OptionCase{{"--gr\x1bid", "32x24x24"}, "unknown option \"--gr\\eid\""},
        OptionCase{{"32x24x24"}, "unexpected argument \"32x24x24\""},
        OptionCase{{"--steps"}, "--steps needs a value"},
        OptionCase{{"--grid", "--steps", "2"}, "--grid needs a value"},
        OptionCase{{"--steps", "2", "--steps=4"}, "--steps given twice"},
        OptionCase{{"--steps=0"}, "--steps \"0\" is not a whole number from 1 to 1000000"},
        OptionCase{{"--steps", "-1"}, "--steps \"-1\" is not a whole number from 1 to 1000000"},
        OptionCase{{"--steps", "+2"}, "--steps \"+2\" is not a whole number from 1 to 1000000"},
        OptionCase{{"--steps", ""}, "--steps \"\" is not a whole number from 1 to 1000000"},
        OptionCase{{"--steps", "1000001"},
                   "--steps \"1000001\" is not a whole number from 1 to 1000000"},
        OptionCase{{"--steps", "99999999999999999999"},
                   "--steps \"99999999999999999999\" is not a whole number from 1 to 1000000"},
        OptionCase{{"--repeats", "0"}, "--repeats \"0\" is not a whole number from 1 to 1000"},
        OptionCase{{"--repeats", "2\n"}, "--repeats \"2\\n\" is not a whole number from 1 to 1000"},
        OptionCase{{"--grid", "32x24"},
                   "--grid \"32x24\" is not N1xN2xN3 or N1,N2,N3 in whole numbers"},
        OptionCase{{"--grid", "32x24x24x24"},
                   "--grid \"32x24x24x24\" is not N1xN2xN3 or N1,N2,N3 in whole numbers"},
        OptionCase{{"--grid", "32,24x24"},
                   "--grid \"32,24x24\" is not N1xN2xN3 or N1,N2,N3 in whole numbers"},
        OptionCase{{"--grid", "32x-24x24"},
                   "--grid \"32x-24x24\" is not N1xN2xN3 or N1,N2,N3 in whole numbers"},
        OptionCase{{"--grid", "100x24x24"},
                   "--grid \"100x24x24\": Parameter n1=100 must be a multiple of 16"},
        OptionCase{{"--grid", "32,15,24"},
                   "--grid \"32,15,24\": Parameter n2=15 must be at least 16"},
        OptionCase{
            {"--grid", "32x24x16"},
            "--grid \"32x24x16\": no interior point; every axis needs more than 16 points"}));

// vantor-bench's --threads is one count; vantor-tune's a LIST: each value
// against the same ceiling, the OpenMP thread limit where lower.
TEST(CompanionOptions, OneThreadCeiling)
{
    // env is a single NAME=value setting, or empty for none.
    struct Case {
        std::string exe, name, value, env, message;
    };
    // vantor-tune quotes the whole list and then names the element at fault. "2-4" stands for 2, 3
    // and 4, so under a limit of 3 the message singles out 4. "abc" fails earlier, as not being a
    // number, and so gets the wider range from 0 to 2147483647; "0" is a number and fails only
    // against the ceiling.
    const Case cases[] = {
        {VANTOR_BENCH_EXE, "vantor-bench", "0", "",
         "--threads \"0\" is not a whole number from 1 to 8192"},
        {VANTOR_BENCH_EXE, "vantor-bench", "abc", "",
         "--threads \"abc\" is not a whole number from 1 to 8192"},
        {VANTOR_BENCH_EXE, "vantor-bench", "8193", "",
         "--threads \"8193\" is not a whole number from 1 to 8192"},
        {VANTOR_BENCH_EXE, "vantor-bench", "4", "OMP_THREAD_LIMIT=3",
         "--threads \"4\" is not a whole number from 1 to 3"},
        {VANTOR_TUNE_EXE, "vantor-tune", "0", "",
         "--threads \"0\": 0 is not a whole number from 1 to 8192"},
        {VANTOR_TUNE_EXE, "vantor-tune", "abc", "",
         "--threads \"abc\": \"abc\" is not a whole number from 0 to 2147483647"},
        {VANTOR_TUNE_EXE, "vantor-tune", "1,8193", "",
         "--threads \"1,8193\": 8193 is not a whole number from 1 to 8192"},
        {VANTOR_TUNE_EXE, "vantor-tune", "2-4", "OMP_THREAD_LIMIT=3",
         "--threads \"2-4\": 4 is not a whole number from 1 to 3"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env;
        // An empty string is not a NAME=value setting, so it is left out instead of being passed
        // on.
        if (!c.env.empty()) env.push_back(c.env);
        const ProcessResult r = run_process(c.exe, {"--threads", c.value}, env);
        EXPECT_EQ(r.status, 1) << c.name << " " << c.value;
        EXPECT_EQ(r.err, c.name + ": " + c.message + "\nTry '" + c.name + " --help'.\n");
    }
}

// Both companions take the grid in both forms.
TEST(CompanionOptions, GridInBothForms)
{
    for (const char* grid : {"32x24x24", "32,24,24"}) {
        const Program bench = programs()[2];
        Args args = bench.args;
        // Element 1 is the value that follows --grid in the quick command line.
        args[1] = grid;
        const ProcessResult b = run_process(bench.exe, args);
        EXPECT_EQ(b.status, ran) << grid << b.err;
        // Whichever separator was typed, the report must show the same grid, which proves that
        // both forms were read as the same three numbers.
        EXPECT_NE(b.out.find("\ngrid 32 x 24 x 24, "), std::string::npos) << b.out;
        const Program tune = programs()[3];
        args = tune.args;
        args[1] = grid;
        const ProcessResult t = run_process(tune.exe, args);
        EXPECT_EQ(t.status, 0) << grid << t.err;
        EXPECT_EQ(t.out.rfind("vantor-tune: grid 32x24x24 ", 0), 0u) << t.out;
    }
}

// A grid the machine cannot hold is refused before anything is touched,
// not left to the OOM killer.
TEST(CompanionOptions, BenchRefusesARunLargerThanTheMachine)
{
    // 16384 cubed is 2^42 points, and at 4 bytes each that is the 17592186044416 bytes in the
    // message. Eight times that is 128 TiB, so the test assumes a machine with less. The grid
    // itself breaks no rule, each axis being a multiple of 16 and well above the minimum.
    const ProcessResult r = run_process(VANTOR_BENCH_EXE, {"--grid", "16384x16384x16384"});
    // This refusal has its own status, unlike the 1 that a faulty command line gives.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // The match stops at "more than the " because what follows depends on the machine.
    EXPECT_EQ(
        r.err.rfind("vantor-bench: the run needs 8 x 17592186044416 bytes, more than the ", 0), 0u)
        << r.err;
    // The first newline must be the last character, so the message is exactly one line. On empty
    // output both sides would equal npos, so it is the prefix check above that rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

#ifdef VANTOR_BLOCK_BENCH_EXE
// Exists only when the block benchmark is built, and reuses OptionCase together with its printer.
class LibraryFlags : public testing::TestWithParam<OptionCase> {};

// Values Google Benchmark cannot use are refused before it sees them: no
// exception, no run without end, no usage text with status 0.
TEST_P(LibraryFlags, RefusedBeforeTheLibrarySeesThem)
{
    const ProcessResult r = run_process(VANTOR_BLOCK_BENCH_EXE, GetParam().args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vantor-block-bench: " + GetParam().message + "\nTry 'vantor-block-bench --help'.\n");
}

// Some values parse and still must be refused: 1e308 is a finite double far past the ceiling, and
// nan compares false with every bound, so a test that only asks whether it is too small or too
// large would let it through. The case for --benchmark_out relies on the directory not existing
// and expects the system's own error text after the escaped name. A bare word such as block/L2 is
// not taken as a filter.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, LibraryFlags,
    testing::Values(
        OptionCase{{"--benchmark_repetitions=-3"},
                   "--benchmark_repetitions \"-3\" is not a whole number from 1 to 1000"},
        OptionCase{{"--benchmark_repetitions=0"},
                   "--benchmark_repetitions \"0\" is not a whole number from 1 to 1000"},
        OptionCase{{"--benchmark_repetitions=1000000"},
                   "--benchmark_repetitions \"1000000\" is not a whole number from 1 to 1000"},
        OptionCase{{"--benchmark_repetitions=99999999999"},
                   "--benchmark_repetitions \"99999999999\" is not a whole number from 1 to 1000"},
        OptionCase{{"--benchmark_repetitions"}, "--benchmark_repetitions needs a value"},
        OptionCase{{"--benchmark_repetitions=2", "--benchmark_repetitions=3"},
                   "--benchmark_repetitions given twice"},
        OptionCase{{"--benchmark_min_time=nan"},
                   "--benchmark_min_time \"nan\" is not a number of seconds from 0 to 10000000"},
        OptionCase{{"--benchmark_min_time=1e308"},
                   "--benchmark_min_time \"1e308\" is not a number of seconds from 0 to 10000000"},
        OptionCase{{"--benchmark_min_time=-1"},
                   "--benchmark_min_time \"-1\" is not a number of seconds from 0 to 10000000"},
        OptionCase{{"--benchmark_min_warmup_time=abc"},
                   "--benchmark_min_warmup_time \"abc\" is not a number of seconds from 0 to "
                   "10000000"},
        OptionCase{{"--v=-5"}, "--v \"-5\" is not a whole number from 0 to 2147483647"},
        OptionCase{{"--benchmark_format=xml"},
                   "--benchmark_format \"xml\" is not console, json or csv"},
        OptionCase{{"--benchmark_out_format=xml"},
                   "--benchmark_out_format \"xml\" is not console, json or csv"},
        OptionCase{{"--benchmark_time_unit=h"},
                   "--benchmark_time_unit \"h\" is not ns, us, ms or s"},
        OptionCase{{"--benchmark_color=maybe"},
                   "--benchmark_color \"maybe\" is not auto, true or false"},
        OptionCase{{"--benchmark_list_tests=maybe"},
                   "--benchmark_list_tests \"maybe\" is not true or false"},
        OptionCase{{"--benchmark_context=x"},
                   "--benchmark_context \"x\" is not KEY=VALUE pairs separated by commas"},
        OptionCase{{"--benchmark_filter=["},
                   "--benchmark_filter \"[\" is not a regular expression"},
        OptionCase{{"--benchmark_out="}, "--benchmark_out needs a file name"},
        OptionCase{{"--benchmark_out=/nonexistent-dir/\x1b.json"},
                   "--benchmark_out \"/nonexistent-dir/\\e.json\": No such file or directory"},
        OptionCase{{"--foo"}, "unknown option \"--foo\""},
        OptionCase{{"block/L2"}, "unknown option \"block/L2\""}));
#endif

}  // namespace
