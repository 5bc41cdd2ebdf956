// The command-line contract of the built benchmark, checked as a process.
#include "output.h"
#include "process.h"
#include "kernel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct CliCase {
    std::vector<std::string> args;
    int status;
    std::string out;    // exact output, or the exact part before the report
    bool report;        // a report follows `out`
    std::string rates;  // "zero": throughput and flops must print 0.00
};

void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << "vantor";
    for (const std::string& a : c.args) *os << " '" << a << "'";
}

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, PrintsExactlyAndExits)
{
    const CliCase& c = GetParam();
    std::vector<std::string> env;
#ifdef MODEL_CPU
    // Argument 4 is not read here: the runtime's maximum takes its place, so
    // the table's echo lines hold when that maximum is the given count.
    if (c.args.size() >= 4) {
        if (c.out.find("num_threads=") != std::string::npos &&
            c.out.find("must be at least") != std::string::npos)
            GTEST_SKIP() << "argument 4 is not checked in this configuration";
        env.push_back("OMP_NUM_THREADS=" + c.args[3]);
    }
#endif
    const ProcessResult r = run_process(VANTOR_EXE, c.args, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(program_stderr(r.err), inherited_mask_warning(r.status, r.out));
    if (!c.report) {
        EXPECT_EQ(r.out, c.out);
        return;
    }
    ASSERT_EQ(r.out.substr(0, c.out.size()), c.out);
    expect_report(r.out.substr(c.out.size()), c.rates == "zero");
}

const std::string small32 = "n1=32 n2=32 n3=32 nreps=%d num_threads=2";

std::string small(int nreps)
{
    char line[96];
    std::snprintf(line, sizeof line, small32.c_str(), nreps);
    return echo(line, "n1_thrd_block=32 n2_thrd_block=1 n3_thrd_block=124", "0.375046");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Cli,
    testing::Values(
        // usage: one or two arguments, nothing parsed
        CliCase{{"5"}, 1, usage, false, ""}, CliCase{{"abc", "-3"}, 1, usage, false, ""},
        // the two multiple-of-16 checks, the first failure alone
        CliCase{{"100", "32", "32"}, 1, "Parameter n1=100 must be a multiple of 16\n", false, ""},
        CliCase{{"256", "32", "32", "2", "2", "40"},
                1,
                "Parameter n1_Tblock=40 must be a multiple of 16\n",
                false,
                ""},
        CliCase{{"100", "32", "32", "2", "2", "40"},
                1,
                "Parameter n1=100 must be a multiple of 16\n",
                false,
                ""},
        // values the kernel cannot run, rejected before the echo
        CliCase{{"-16", "32", "32"}, 1, "Parameter n1=-16 must be at least 16\n", false, ""},
        CliCase{{"0", "32", "32"}, 1, "Parameter n1=0 must be at least 16\n", false, ""},
        CliCase{{"32", "15", "32"}, 1, "Parameter n2=15 must be at least 16\n", false, ""},
        CliCase{{"32", "32", "-1"}, 1, "Parameter n3=-1 must be at least 16\n", false, ""},
        CliCase{
            {"32", "32", "32", "0"}, 1, "Parameter num_threads=0 must be at least 1\n", false, ""},
        CliCase{{"32", "32", "32", "2", "2147483647"},
                1,
                "Parameter nreps=2147483647 must be at most 2147483646\n",
                false,
                ""},
        CliCase{{"32", "32", "32", "2", "2", "0"},
                1,
                "Parameter n1_Tblock=0 must be at least 16\n",
                false,
                ""},
        CliCase{{"32", "32", "32", "2", "2", "-32"},
                1,
                "Parameter n1_Tblock=-32 must be at least 16\n",
                false,
                ""},
        CliCase{{"32", "32", "32", "2", "2", "32", "0"},
                1,
                "Parameter n2_Tblock=0 must be at least 1\n",
                false,
                ""},
        CliCase{{"32", "32", "32", "2", "2", "32", "1", "-7"},
                1,
                "Parameter n3_Tblock=-7 must be at least 1\n",
                false,
                ""},
        // storage that cannot be had, and a byte count past 64 bits
        CliCase{{"1048576", "1048576", "1024"},
                255,
                "n1=1048576 n2=1048576 n3=1024 nreps=100 num_threads=24 HALF_LENGTH=8\n"
                "n1_thrd_block=1048576 n2_thrd_block=1 n3_thrd_block=124\n"
                "allocating prev, next and vel: total 1.28849e+10 Mbytes\n" +
                    alloc_failed_nil,
                false,
                ""},
        // complete runs: step rounding, atoi text, ignored extra arguments
        CliCase{{"32", "32", "32", "2", "0"}, 0, small(0), true, "zero"},
        CliCase{{"32", "32", "32", "2", "7"}, 0, small(8), true, ""},
        CliCase{{"32", "32", "32", "2", "-1"}, 0, small(0), true, "zero"},
        CliCase{{"32", "32", "32", "2", "abc"}, 0, small(0), true, "zero"},
        CliCase{
            {"32x", " 32", "+32", "2", "2", "32", "1", "124", "0", "junk"}, 0, small(2), true, ""},
        CliCase{{"64", "48", "16", "3", "4", "32", "5", "7"},
                0,
                echo("n1=64 n2=48 n3=16 nreps=4 num_threads=3",
                     "n1_thrd_block=32 n2_thrd_block=5 n3_thrd_block=7", "0.562546"),
                true,
                "zero"}));

TEST(Cli, DefaultRunEchoesDefaults)
{
    if (!emulator_words().empty()) GTEST_SKIP() << "the default grid takes far too long emulated";
    const ProcessResult r = run_process(VANTOR_EXE, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(program_stderr(r.err), inherited_mask_warning(r.status, r.out));
    const std::string head = echo("n1=256 n2=300 n3=300 nreps=100 num_threads=24",
                                  "n1_thrd_block=256 n2_thrd_block=1 n3_thrd_block=124", "263.672");
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    expect_report(r.out.substr(head.size()), false);
}

// VANTOR_TARGET forces the kernel's target, in any case (empty: the default);
// a name this build or
// CPU lacks ends the run before anything else, as a rejected command line does.
TEST(Cli, TargetFromTheEnvironment)
{
    const char* names[MAX_KERNEL_TARGETS];
    const int n = kernel_targets(names, MAX_KERNEL_TARGETS);
    std::string list;
    for (int i = 0; i < n; i++) {
        list += (i ? ", " : "") + std::string(names[i]);
        std::string lower = names[i];
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        for (const std::string& name : {std::string(names[i]), lower, std::string()}) {
            // OMP_NUM_THREADS: the relaxed build takes its thread count from there.
            const ProcessResult r = run_process(VANTOR_EXE, {"32", "32", "32", "2", "2"},
                                                {"VANTOR_TARGET=" + name, "OMP_NUM_THREADS=2"});
            EXPECT_EQ(r.status, 0) << name;
            ASSERT_EQ(r.out.substr(0, small(2).size()), small(2)) << name;
            expect_report(r.out.substr(small(2).size()), false);
        }
    }
    // Echoed quoted and escaped: one line, and no escape reaches the terminal.
    const std::pair<std::string, std::string> bad_names[] = {
        {"AVX9", "\"AVX9\""},           {"AVX2 ", "\"AVX2 \""},
        {"SSE4,AVX2", "\"SSE4,AVX2\""}, {"  AVX2", "\"  AVX2\""},
        {"AVX\n2", "\"AVX\\n2\""},      {"\x1b[31mAVX2", "\"\\e[31mAVX2\""},
        {"A\"V\\X", "\"A\\\"V\\\\X\""}};
    for (const auto& [bad, echoed] : bad_names) {
        const ProcessResult r =
            run_process(VANTOR_EXE, {"32", "32", "32", "2", "2"}, {"VANTOR_TARGET=" + bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "VANTOR_TARGET=" + echoed +
                             " is not a kernel target of this build on this CPU; choose one of: " +
                             list + "\n");
        EXPECT_EQ(program_stderr(r.err), "");
    }
}

#ifdef MODEL_CPU
TEST(Cli, ThreadCountComesFromTheRuntime)
{
    for (const char* arg4 : {"7", "0", "-5", "abc"}) {
        const ProcessResult r =
            run_process(VANTOR_EXE, {"32", "32", "32", arg4, "2"}, {"OMP_NUM_THREADS=3"});
        EXPECT_EQ(r.status, 0) << arg4;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                  "n1=32 n2=32 n3=32 nreps=2 num_threads=3 HALF_LENGTH=8")
            << arg4;
    }
    // With three arguments the default stays.
    const ProcessResult r = run_process(VANTOR_EXE, {"32", "32", "32"}, {"OMP_NUM_THREADS=3"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "n1=32 n2=32 n3=32 nreps=100 num_threads=24 HALF_LENGTH=8");
}
#endif

// The floating-point mode as the kernel is entered, read by a debugger.
#if defined(__aarch64__)
// FPCR bit 24 (FZ) flushes subnormal operands and results; there is no MXCSR.
TEST(Cli, SubnormalModeWhenTheKernelStarts)
{
    const std::vector<std::string> emulator = emulator_words();
    const std::vector<std::string> program{VANTOR_EXE, "32", "32", "32", "2", "2"};
    ProcessResult r;
    if (emulator.empty()) {
        if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
        std::vector<std::string> args{"-nx", "-batch", "-ex",   "break vantor_it",
                                      "-ex", "run",    "-ex",   "p/x $fpcr",
                                      "-ex", "kill",   "--args"};
        args.insert(args.end(), program.begin(), program.end());
        r = run_host_process("/usr/bin/gdb", args);
    } else {
        if (access("/usr/bin/gdb-multiarch", X_OK) != 0)
            GTEST_SKIP() << "gdb-multiarch is not installed";
        // qemu's gdb stub, started by the debugger and reached once it listens.
        // A break that the team's threads reach fails there (a dropped
        // connection, a debugger assertion), so the break is where the initial
        // thread enters the kernel, before the team starts.
        const std::string port = std::to_string(20000 + getpid() % 20000);
        std::string start = "shell timeout 300 " + emulator.front() + " -g " + port;
        for (std::size_t i = 1; i < emulator.size(); i++) start += " " + emulator[i];
        for (const std::string& w : program) start += " " + w;
        r = run_host_process("/usr/bin/gdb-multiarch",
                             {"-nx", "-batch", "-ex", "set tcp connect-timeout 60", "-ex",
                              start + " &", "-ex", "target remote :" + port, "-ex", "break vantor",
                              "-ex", "continue", "-ex", "p/x $fpcr", "-ex", "kill", VANTOR_EXE});
    }
    static const std::regex fpcr("\\$1 = 0x([0-9a-f]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, fpcr)) << r.out << r.err;
    const bool fz = (std::stoull(m[1].str(), nullptr, 16) >> 24 & 1) != 0;
#ifdef MODEL_CPU
    EXPECT_TRUE(fz) << m[0];
#else
    EXPECT_FALSE(fz) << m[0];
#endif
}
#else
TEST(Cli, SubnormalModeWhenTheKernelStarts)
{
    if (access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "gdb is not installed";
    // chosen_block is where every sweep starts, on a thread of the team, and
    // lives in a file of its own: no build inlines it away from the break.
    const ProcessResult r =
        run_host_process("/usr/bin/gdb", {"-nx", "-batch", "-ex", "break chosen_block", "-ex",
                                          "run", "-ex", "p $mxcsr", "-ex", "kill", "--args",
                                          VANTOR_EXE, "32", "32", "32", "2", "2"});
    static const std::regex mxcsr("\\$1 = \\[([A-Z ]*)\\]");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, mxcsr)) << r.out << r.err;
    const std::string flags = " " + m[1].str() + " ";
#ifdef MODEL_CPU
    EXPECT_NE(flags.find(" FZ "), std::string::npos) << flags;
    EXPECT_NE(flags.find(" DAZ "), std::string::npos) << flags;
#else
    EXPECT_EQ(flags.find(" FZ "), std::string::npos) << flags;
    EXPECT_EQ(flags.find(" DAZ "), std::string::npos) << flags;
#endif
}
#endif

}  // namespace
