// The progress line of the companion programs' long runs: drawn on a
// terminal's standard error (here a pty of script(1)), ending at N/N, and
// never where standard error is a pipe or standard output carries CSV.
#include "process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

std::string shell_words(const Args& words)
{
    std::string line;
    for (const std::string& w : words) {
        std::string q = "'";
        for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "" : " ") + q + "'";
    }
    return line;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct TerminalRun {
    std::string terminal;  // what reached the pty: standard error only
    std::string out;       // standard output, sent to a file
    int status;
};

// The program with its standard error on a pty and its standard output in a file.
TerminalRun on_terminal(const std::string& exe, const Args& args)
{
    const std::string out =
        testing::TempDir() + "vantor_progress_" + std::to_string(getpid()) + ".out";
    Args words = target_command(exe);
    words.insert(words.end(), args.begin(), args.end());
    const ProcessResult r = run_host_process(
        "/usr/bin/script", {"-qec", shell_words(words) + " >" + shell_words({out}), "/dev/null"});
    const std::string written = slurp(out);
    (void)std::remove(out.c_str());
    return {r.out, written, r.status};
}

struct Case {
    const char* name;
    std::string exe;
    Args args;
    std::string total;  // the final count N/N, or taken from standard output by:
    std::regex count;
    int plus = 0;  // added to the count taken from standard output
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Progress : public testing::TestWithParam<Case> {};

TEST_P(Progress, OnATerminalOnlyEndingAtNOfN)
{
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
    const Case& c = GetParam();
    const TerminalRun t = on_terminal(c.exe, c.args);
    // The status is the program's own: the same with and without a terminal.
    const ProcessResult piped = run_process(c.exe, c.args);
    EXPECT_EQ(t.status, piped.status) << t.terminal;
    std::string n = c.total;
    std::smatch m;
    if (n.empty()) {
        ASSERT_TRUE(std::regex_search(t.out, m, c.count)) << t.out;
        n = std::to_string(std::stol(m[1]) + c.plus);
    }
    // The last line drawn: after the last carriage return before the final
    // newline, which the pty writes as \r\n.
    std::string before = t.terminal.substr(0, t.terminal.rfind('\n'));
    if (!before.empty() && before.back() == '\r') before.pop_back();
    const std::string last = before.substr(before.rfind('\r') + 1);
    EXPECT_NE(last.find("] " + n + "/" + n + " in "), std::string::npos) << last;
    // Every count drawn is of a total no smaller than the count.
    static const std::regex drawn("\\] ([0-9]+)/([0-9]+) ");
    for (auto it = std::sregex_iterator(t.terminal.begin(), t.terminal.end(), drawn);
         it != std::sregex_iterator(); ++it)
        EXPECT_LE(std::stol((*it)[1]), std::stol((*it)[2])) << it->str();

    EXPECT_EQ(piped.err, "") << "nothing when standard error is not a terminal";
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Progress,
    testing::Values(
        Case{"tune_descent",
             VANTOR_TUNE_EXE,
             {"--grid", "32x24x24", "--steps", "2", "--repeats", "1", "--threads", "1,2", "--by",
              "1-8", "--bz", "1-8", "--search", "descent"},
             "",
             std::regex(": ([0-9]+) of 128 candidates measured")},
        Case{"tune_full",
             VANTOR_TUNE_EXE,
             {"--grid", "32x24x24", "--steps", "2", "--repeats", "1", "--by", "1-8", "--bz", "4"},
             "",
             std::regex(": ([0-9]+) of 8 candidates measured")},
        // The sweep's candidates, then the stream, the in-cache rate, 3 variants, 2
        // patterns, 2 runs and the peers of a round, and the stream beyond the caches.
        Case{"bench",
             VANTOR_BENCH_EXE,
             {"--grid", "32x24x24", "--threads", "2", "--steps", "2", "--repeats", "1",
              "--sweep-steps", "2"},
             "",
             std::regex("sweep: ([0-9]+) candidates"),
             10 + VANTOR_BENCH_PEERS},
        // 2 warm-up steps and 2 timed ones.
        Case{"verify_scalar", VANTOR_VERIFY_EXE, {"32", "32", "32", "2", "2"}, "4", std::regex()}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// CSV on standard output is a mode of its own: no progress even on a terminal.
TEST(ProgressInCsvMode, Quiet)
{
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is not installed";
    const TerminalRun t =
        on_terminal(VANTOR_TUNE_EXE, {"--grid", "32x24x24", "--steps", "2", "--repeats", "1",
                                      "--by", "1-4", "--bz", "4", "--csv", "-"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.terminal.find("candidate ["), std::string::npos) << t.terminal;
}

}  // namespace
