// vantor-mpi as a set of processes: the gathered fields against one process's
// run through the library, what rank 0 prints, the rejections every rank
// must agree on, the halo watchdog and the binding report.
#include "driver.h"
#include "fields.h"
#include "process.h"
#include "kernel.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// How mpirun starts the ranks: its own options, and words in front of the
// program (a shell that meddles with it).
struct Launch {
    std::vector<std::string> options{"--oversubscribe"};
    std::vector<std::string> wrapper;
    int threads = 1;  // OMP_NUM_THREADS: the relaxed build takes its team size from there
    int limit = 0;    // seconds after which mpirun is ended, when not 0
};

// `env` entries "NAME=value" reach every rank.
ProcessResult mpirun(int np, const std::vector<std::string>& args,
                     std::vector<std::string> env = {}, const Launch& launch = {})
{
    env.push_back("OMP_NUM_THREADS=" + std::to_string(launch.threads));
    // Single-copy transfers need ptrace rights that containers often withhold.
    env.push_back("OMPI_MCA_btl_vader_single_copy_mechanism=none");
    std::vector<std::string> words{"-np", std::to_string(np)};
    words.insert(words.end(), launch.options.begin(), launch.options.end());
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    for (const std::string& e : env) {
        words.push_back("-x");
        words.push_back(e.substr(0, e.find('=')));
    }
    words.insert(words.end(), launch.wrapper.begin(), launch.wrapper.end());
    words.push_back(VANTOR_MPI_EXE);
    words.insert(words.end(), args.begin(), args.end());
    if (launch.limit == 0) return run_host_process(MPIEXEC, words, env);
    words.insert(words.begin(), {"timeout", "-k", "5", std::to_string(launch.limit), MPIEXEC});
    return run_host_process("/usr/bin/env", words, env);
}

// One rank per entry, each with its own VANTOR_TARGET (none: unset).
ProcessResult mpirun_targets(const std::vector<std::optional<std::string>>& targets,
                             const std::vector<std::string>& args)
{
    // Three ranks on a machine of two CPUs still start.
    std::vector<std::string> words{"--oversubscribe"};
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    for (const std::optional<std::string>& t : targets) {
        if (&t != &targets.front()) words.push_back(":");
        words.insert(words.end(), {"-np", "1", "-x", "OMP_NUM_THREADS=1", "-x",
                                   "OMPI_MCA_btl_vader_single_copy_mechanism=none"});
        if (t) words.insert(words.end(), {"-x", "VANTOR_TARGET=" + *t});
        words.push_back(VANTOR_MPI_EXE);
        words.insert(words.end(), args.begin(), args.end());
    }
    // An entry without "=" removes the variable (glibc's putenv), so an
    // unset rank inherits no value from mpirun either.
    return run_host_process(MPIEXEC, words, {"VANTOR_TARGET"});
}

std::string host()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// text with every "{host}" replaced by this machine's name.
std::string on_this_host(std::string text)
{
    for (std::size_t at; (at = text.find("{host}")) != std::string::npos;)
        text.replace(at, 6, host());
    return text;
}

struct SplitCase {
    int np;
    std::string dims;  // VANTOR_MPI_DIMS, or "" for the default grid
    std::string grid;  // the process grid the run reports
    int threads, b1, b2, b3;
};

void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.np << " processes " << c.grid << ", " << c.threads << " threads, blocks " << c.b1
        << "x" << c.b2 << "x" << c.b3;
}

class Split : public testing::TestWithParam<SplitCase> {};

// Slabs of 28 down to 9 planes, y rows split in two and three, uneven
// shares, blocks that cut the slabs anywhere: the same bits as one process,
// boundary layers included.
TEST_P(Split, GatheredFieldsMatchOneProcess)
{
    const SplitCase c = GetParam();
    const std::size_t n1 = 32, n2 = 40, n3 = 72;
    const int nreps = 4;
    const std::string path = testing::TempDir() + "vantor_mpi_dump_" + std::to_string(c.np) + "_" +
                             c.grid + "_" + std::to_string(getpid());
    std::vector<std::string> env{"VANTOR_MPI_DUMP=" + path};
    if (!c.dims.empty()) env.push_back("VANTOR_MPI_DIMS=" + c.dims);
    const ProcessResult r = mpirun(
        c.np,
        {std::to_string(n1), std::to_string(n2), std::to_string(n3), std::to_string(c.threads),
         std::to_string(nreps), std::to_string(c.b1), std::to_string(c.b2), std::to_string(c.b3)},
        env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("processes: " + c.grid + " (z x y)"), std::string::npos) << r.out;

    Grid expected(n1, n2, n3), actual(n1, n2, n3);
    enable_flush_to_zero();  // as the program runs (one thread, so this one alone)
    expected.init();
    expected.run(1, 2, c.b1, c.b2, c.b3);  // the warm-up steps
    expected.run(1, nreps, c.b1, c.b2, c.b3);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(actual.prev.data()), std::streamsize(actual.size() * 4));
    in.read(reinterpret_cast<char*>(actual.next.data()), std::streamsize(actual.size() * 4));
    ASSERT_TRUE(in) << "dump " << path << " shorter than two fields";
    EXPECT_EQ(in.peek(), EOF) << "dump longer than two fields";
    std::remove(path.c_str());
    EXPECT_EQ(first_difference(expected.prev, actual.prev), -1);
    EXPECT_EQ(first_difference(expected.next, actual.next), -1);
    Grid initial(n1, n2, n3);
    initial.init();
    EXPECT_FALSE(same_bits(initial.prev, actual.prev)) << "the wave never moved";
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Split,
    testing::Values(SplitCase{1, "", "1 x 1", 1, 32, 1, 124},
                    SplitCase{2, "", "2 x 1", 1, 16, 3, 5},
                    SplitCase{3, "", "3 x 1", 1, 32, 1, 124},
                    SplitCase{4, "", "4 x 1", 2, 32, 7, 9}, SplitCase{6, "", "6 x 1", 1, 32, 1, 4},
                    SplitCase{8, "", "4 x 2", 1, 32, 1, 124},  // z alone would leave 7 planes
                    SplitCase{4, "2x2", "2 x 2", 1, 16, 3, 5},
                    SplitCase{3, "1x3", "1 x 3", 2, 32, 5, 124}));

// The echo, both memory lines, one report and the process line, from rank 0
// alone.
TEST(MpiOutput, RankZeroPrintsOnce)
{
    const ProcessResult r = mpirun(3, {"32", "40", "72", "1", "3", "16"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head =
        "n1=32 n2=40 n3=72 nreps=4 num_threads=1 HALF_LENGTH=8\n"
        "n1_thrd_block=16 n2_thrd_block=1 n3_thrd_block=124\n"
        "allocating prev, next and vel: total 1.05473 Mbytes\n"
        "per process: 0.512741 Mbytes (largest subdomain 32 x 40 x 35, halos included)\n"
        "-------------------------------\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const std::string tail = r.out.substr(head.size());
    // In fewer CPUs than ranks the three share them, unless mpirun bound them
    // to CPUs outside this mask, as it may.
    const std::string binding =
        allowed_cpus() >= 3 ? "a CPU for every thread"
                            : "(a CPU for every thread|fewer CPUs than threads on 1 of 1 host)";
    const std::regex rest(
        "time: +[0-9]+\\.[0-9]{2} sec\n"
        "throughput: +[0-9]+\\.[0-9]{2} MPoints/s\n"
        "flops: +[0-9]+\\.[0-9]{2} GFlops\n"
        "processes: 3 x 1 \\(z x y\\), halo exchange: +[0-9]+\\.[0-9]{2} sec "
        "\\([0-9]+\\.[0-9]{2} sec not overlapped\\)\n"
        "halo waits: median [0-9]+\\.[0-9]{3} ms, longest [0-9]+\\.[0-9]{3} ms "
        "\\(rank [0-2] \\(" +
        host() +
        "\\), step [3-6]\\)\n"
        "binding: 1 thread and [0-9]+(-[0-9]+)? CPUs? per process, " +
        binding +
        "\n"
        "kernel: " +
        std::string(kernel_target()) + "\n");
    EXPECT_TRUE(std::regex_match(tail, rest)) << tail;
}

// A target that one rank cannot run, or one kernel on some ranks and another
// on others, stops them all; rank 0 names the first such rank, its host and
// its value.
TEST(MpiOutput, TargetsCheckedOnEveryRank)
{
    const char* names[MAX_KERNEL_TARGETS];
    const int n = kernel_targets(names, MAX_KERNEL_TARGETS);
    std::string list;
    for (int i = 0; i < n; i++) list += (i ? ", " : "") + std::string(names[i]);
    const std::string cannot =
        " is not a kernel target of this build on this CPU; choose one of: " + list;
    const std::string best = kernel_target();
    struct Case {
        std::vector<std::optional<std::string>> targets;  // by rank
        int status;
        std::string out;  // all of stdout, or the start of a run's
    };
    std::vector<Case> cases{
        {{"AVX9", "AVX9"},
         1,
         "rank 0 ({host}): VANTOR_TARGET=\"AVX9\"" + cannot + " (and on 1 more process)\n"},
        {{std::nullopt, "AVX9"}, 1, "rank 1 ({host}): VANTOR_TARGET=\"AVX9\"" + cannot + "\n"},
        {{best, std::nullopt, "\x1b[2J\nAVX"},
         1,
         "rank 2 ({host}): VANTOR_TARGET=\"\\e[2J\\nAVX\"" + cannot + "\n"},
        // the same kernel, whether named or chosen
        {{std::nullopt, best}, 0, "n1=32 n2=40 n3=72 nreps=2"},
    };
    if (n > 1) {
        const std::string other = names[0] == best ? names[1] : names[0];
        cases.push_back({{std::nullopt, other},
                         1,
                         "rank 1 ({host}) runs the kernel target " + other + " (VANTOR_TARGET=\"" +
                             other + "\"), rank 0 ({host}) runs " + best +
                             " (VANTOR_TARGET=(unset)); every process must run the same one: "
                             "give them one VANTOR_TARGET (mpirun -x VANTOR_TARGET)\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const ProcessResult r = mpirun_targets(c.targets, {"32", "40", "72", "1", "2"});
        // A refusal of mpirun's own has status 1 too, and no rank's output.
        ASSERT_NE(r.out, "") << "mpirun started no rank: " << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string want = on_this_host(c.out);
        if (c.status == 0) EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
        else EXPECT_EQ(r.out, want);
    }
}

struct RejectCase {
    int np;
    std::string env;  // "NAME=value" for every rank, or ""
    std::vector<std::string> args;
    int status;
    std::string out;  // all of stdout
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.np << " processes, '" << c.env << "', " << c.out;
}

class Reject : public testing::TestWithParam<RejectCase> {};

// Every rank stops with the same status, none waits for the others, and the
// message appears once.
TEST_P(Reject, AllRanksStopWithOneMessage)
{
    const RejectCase c = GetParam();
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    const ProcessResult r = mpirun(c.np, c.args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, on_this_host(c.out));
}

std::string timeout_error(const std::string& value)
{
    return "rank 0 ({host}): VANTOR_MPI_TIMEOUT=" + value +
           " must be a whole number of seconds from 0 (no deadline) to 1000000";
}

const std::string thin_z =
    "Process grid 8x1 leaves 3 planes along z to a process; each process needs at least 8\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Reject,
    testing::Values(
        RejectCase{3, "", {"100", "32", "32"}, 1, "Parameter n1=100 must be a multiple of 16\n"},
        RejectCase{2,
                   "",
                   {"5"},
                   1,
                   " usage: [n1 n2 n3] [# threads] [# iterations] [thread block n1] "
                   "[thread block n2] [thread block n3]\n"},
        RejectCase{8, "VANTOR_MPI_DIMS=8x1", {"32", "40", "40", "1", "2"}, 1, thin_z},
        // the default grid falls back to 4 x 2, still too thin along z
        RejectCase{8,
                   "",
                   {"32", "32", "32", "1", "2"},
                   1,
                   "Process grid 4x2 leaves 4 planes along z to a process; each process needs "
                   "at least 8\n"},
        RejectCase{4,
                   "VANTOR_MPI_DIMS=1x4",
                   {"32", "40", "72", "1", "2"},
                   1,
                   "Process grid 1x4 leaves 6 rows along y to a process; each process needs at "
                   "least 8\n"},
        RejectCase{
            4,
            "VANTOR_MPI_DIMS=3x2",
            {"32", "40", "72", "1", "2"},
            1,
            "VANTOR_MPI_DIMS=\"3x2\" must be PZxPY, two positive counts whose product is the "
            "number of processes (4)\n"},
        RejectCase{2,
                   "VANTOR_MPI_DIMS=2x1x",
                   {"32", "40", "72", "1", "2"},
                   1,
                   "VANTOR_MPI_DIMS=\"2x1x\" must be PZxPY, two positive counts whose product is "
                   "the number of processes (2)\n"},
        // the halo deadline: whole seconds, 0 for none, each rank its own value
        RejectCase{2,
                   "VANTOR_MPI_TIMEOUT=abc",
                   {"32", "40", "72", "1", "2"},
                   1,
                   timeout_error("\"abc\"") + " (and on 1 more process)\n"},
        RejectCase{2,
                   "VANTOR_MPI_TIMEOUT=-1",
                   {"32", "40", "72", "1", "2"},
                   1,
                   timeout_error("\"-1\"") + " (and on 1 more process)\n"},
        RejectCase{3,
                   "VANTOR_MPI_TIMEOUT=1000001",
                   {"32", "40", "72", "1", "2"},
                   1,
                   timeout_error("\"1000001\"") + " (and on 2 more processes)\n"},
        RejectCase{2,
                   "VANTOR_MPI_TIMEOUT= 5",
                   {"32", "40", "72", "1", "2"},
                   1,
                   timeout_error("\" 5\"") + " (and on 1 more process)\n"},
        RejectCase{2,
                   "VANTOR_MPI_TIMEOUT=99999999999999999999",
                   {"32", "40", "72", "1", "2"},
                   1,
                   timeout_error("\"99999999999999999999\"") + " (and on 1 more process)\n"},
        // every subdomain too large to allocate
        RejectCase{2,
                   "",
                   {"1048576", "1048576", "1024"},
                   255,
                   "n1=1048576 n2=1048576 n3=1024 nreps=100 num_threads=24 HALF_LENGTH=8\n"
                   "n1_thrd_block=1048576 n2_thrd_block=1 n3_thrd_block=124\n"
                   "allocating prev, next and vel: total 1.28849e+10 Mbytes\n"
                   "per process: 6.54311e+09 Mbytes (largest subdomain 1048576 x 1048576 x 520, "
                   "halos included)\n"
                   "couldn't allocate CPU memory on 2 of 2 processes\n"
                   "  TEST FAILED!\n"}));

// Rank 1 stopped (SIGSTOP) once it has run a second, for `pause` seconds or
// for good: a shell that execs the program, so that the stop reaches it. The
// stop makes the file VANTOR_TEST_STOPPED names; a run that ended first
// leaves none.
Launch stopping_rank_1(const std::string& pause)
{
    Launch l;
    l.wrapper = {"sh", "-c",
                 "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then\n"
                 "  (until [ \"$(cut -d' ' -f14 /proc/$$/stat 2>/dev/null || echo 1000000)\" "
                 "-ge 100 ]; do sleep 0.05; done\n"
                 "   kill -STOP $$ && : >\"$VANTOR_TEST_STOPPED\" || exit\n"
                 "   [ \"$0\" = forever ] || { sleep \"$0\"; kill -CONT $$; }) "
                 ">/dev/null 2>&1 &\n"
                 "fi\n"
                 "exec \"$@\"",
                 pause};
    l.limit = 60;  // a watchdog that never fires ends here, without its line
    return l;
}

// The seconds a step took in the run that `out` reports, of `steps` steps;
// 0 without a report.
double seconds_per_step(const std::string& out, int steps)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\ntime: *([0-9.]+) sec\n"))) return 0;
    return std::max(std::stod(m[1]), 0.01) / steps;
}

// The halo deadline: a rank stopped past it ends the job with the waiting
// rank's line and status 124; a pause within it, or with no deadline, only
// shows in the time not overlapped.
TEST(Watchdog, StoppedRankEndsTheJobPauseDoesNot)
{
    struct Case {
        std::string timeout, pause;
        int status;
    };
    const std::vector<Case> cases{{"2", "forever", 124}, {"", "2", 0}, {"0", "2", 0}};
    const std::string stopped =
        testing::TempDir() + "vantor_watchdog_stopped_" + std::to_string(getpid());
    // Rank 1 is stopped after a second of its time. A short run times the
    // machine as it is now: the runs are sized to about 6 s of it and
    // limited to 10 times that, 40 times on a try after a run the limit ended.
    const int probe = 1000;
    double per_step =
        seconds_per_step(mpirun(2, {"32", "40", "72", "1", std::to_string(probe)}).out, probe);
    ASSERT_GT(per_step, 0) << "the timing run failed";
    int steps = std::max(probe, static_cast<int>(6 / per_step / 2) * 2);
    for (const Case& c : cases) {
        // A run that ended before the stop, so fast was the machine then or
        // so little of a CPU had rank 1, is tried again 4 times as long; one
        // that the limit ended (no watchdog line), so slow was the machine
        // then, with 4 times the limit. Not so a stopped run that the
        // watchdog should have ended: its line is due 2 s after the stop.
        ProcessResult r;
        bool was_stopped = false;
        double limit = 10 * steps * per_step + 10;
        for (int attempt = 0;; attempt++) {
            (void)std::remove(stopped.c_str());
            Launch l = stopping_rank_1(c.pause);
            l.limit = std::max(l.limit, static_cast<int>(limit));
            r = mpirun(2, {"32", "40", "72", "1", std::to_string(steps)},
                       {"VANTOR_MPI_TIMEOUT=" + c.timeout, "VANTOR_TEST_STOPPED=" + stopped}, l);
            was_stopped = std::ifstream(stopped).good();
            const bool limited = r.status == 124 && r.err.find("waited") == std::string::npos &&
                                 !(was_stopped && c.status != 0);
            if ((was_stopped && !limited) || attempt == 2) break;
            if (limited) {
                limit = 4 * std::max(limit, 60.0);
                continue;
            }
            per_step = std::max(per_step, seconds_per_step(r.out, steps));
            steps *= 4;
            limit = 10 * steps * per_step + 10;
        }
        SCOPED_TRACE("VANTOR_MPI_TIMEOUT='" + c.timeout + "', rank 1 stopped for " + c.pause +
                     ", " + std::to_string(steps) + " steps");
        ASSERT_TRUE(was_stopped) << "every run ended before rank 1 was stopped\n" << r.out << r.err;
        (void)std::remove(stopped.c_str());
        const std::regex line("vantor-mpi: rank 0 \\(" + host() +
                              "\\) waited [0-9]+\\.[0-9] s for the halo from rank 1 \\(" + host() +
                              "\\) in step [0-9]+ of " + std::to_string(steps + 2) +
                              " \\(the first 2 warm up\\), VANTOR_MPI_TIMEOUT=2; ending the job\n");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
            EXPECT_EQ(r.out.find("time:"), std::string::npos) << r.out;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\\(([0-9.]+) sec not overlapped")))
            << r.out;
        EXPECT_GE(std::stod(m[1]), 1.5) << "the pause does not show";
        EXPECT_EQ(r.err.find("waited"), std::string::npos) << r.err;
    }
}

// Ranks started with the library that stops one of them (SIGSTOP, for good)
// as it enters an MPI call: VANTOR_TEST_STOP="RANK CALL [N]".
Launch stopping_in_call(const std::string& stop)
{
    Launch l;
    // The sanitized build wants its runtime first; here the stopper is.
    l.wrapper = {"env", std::string("LD_PRELOAD=") + MPI_STOP_LIB, "VANTOR_TEST_STOP=" + stop,
                 "ASAN_OPTIONS=verify_asan_link_order=0:allocator_may_return_null=1:"
                 "detect_leaks=0"};
    l.limit = 60;  // a deadline that never fires ends here, without its line
    return l;
}

struct HeldCase {
    int np;
    std::string stop;  // VANTOR_TEST_STOP
    std::string line;  // the line's regex, "{host}" for this host
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.np << " processes, '" << c.stop << "'";
}

class Held : public testing::TestWithParam<HeldCase> {};

// Every phase's wait has the deadline: a rank held in any of them ends the
// job with status 124 and one line from a rank that waits for it, naming
// the phase and, where it knows, the rank held, not the others that wait
// beside it; no result file's temporary stays.
TEST_P(Held, RankHeldInAnyPhaseEndsTheJob)
{
    const HeldCase c = GetParam();
    const std::string path = testing::TempDir() + "vantor_mpi_held_" + std::to_string(getpid());
    const std::string json = path + ".json";
    const ProcessResult r =
        mpirun(c.np, {"32", "40", "72", "1", "2"},
               {"VANTOR_MPI_TIMEOUT=5", "VANTOR_MPI_DUMP=" + path, "VANTOR_MPI_JSON=" + json},
               stopping_in_call(c.stop));
    std::remove(path.c_str());
    std::remove(json.c_str());
    EXPECT_EQ(r.status, 124) << r.out << r.err;
    // MPI_Abort skips the clean-up: the rank that ends the job removes it.
    EXPECT_FALSE(std::filesystem::exists(json + ".partial"));
    std::remove((json + ".partial").c_str());
    const std::string line =
        "vantor-mpi: " + on_this_host(c.line) + ", VANTOR_MPI_TIMEOUT=5; ending the job\n";
    // the first line of the job's end, whichever rank gives it
    const std::size_t first = r.err.find("vantor-mpi: rank");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_match(r.err.substr(first, r.err.find('\n', first) - first + 1),
                                 std::regex(line)))
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, Held,
    testing::Values(
        HeldCase{2, "1 MPI_Init_thread", "rank 0 \\({host}\\) waited [0-9.]+ s in MPI_Init"},
        HeldCase{2, "1 MPI_Ibcast",
                 "rank 0 \\({host}\\) waited [0-9.]+ s for rank 1 \\({host}\\) in the start-up "
                 "checks"},
        // The start-up checks' last gather: the others do not go on into
        // the blocking call that follows, where they would send no notices
        // and be named too.
        HeldCase{4, "1 MPI_Igather 6",
                 "rank [023] \\({host}\\) waited [0-9.]+ s for rank 1 \\({host}\\) in (the "
                 "start-up checks|the process grid)"},
        HeldCase{3, "0 MPI_Ibarrier",
                 "rank [12] \\({host}\\) waited [0-9.]+ s for rank 0 \\({host}\\) in the barrier "
                 "before the timed steps"},
        HeldCase{2, "1 MPI_Ireduce",
                 "rank 0 \\({host}\\) waited [0-9.]+ s for rank 1 \\({host}\\) in the final "
                 "reductions"},
        // the fourth broadcast: the dump's first
        HeldCase{2, "1 MPI_Ibcast 4",
                 "rank 0 \\({host}\\) waited [0-9.]+ s for the fields from rank 1 \\({host}\\) in "
                 "the dump"},
        HeldCase{2, "0 MPI_Ibcast 4",
                 "rank 1 \\({host}\\) waited [0-9.]+ s for rank 0 \\({host}\\) in the dump"},
        HeldCase{2, "1 MPI_Finalize", "rank 0 \\({host}\\) waited [0-9.]+ s in MPI_Finalize"}));

struct HoldCase {
    int np;
    std::string hold;  // VANTOR_TEST_STOP, with the seconds held
    std::string line;  // the warning's regex, "{host}" for this host
};

void PrintTo(const HoldCase& c, std::ostream* os)
{
    *os << c.np << " processes, '" << c.hold << "'";
}

class HeldAWhile : public testing::TestWithParam<HoldCase> {};

// A rank held 4 s, well within the deadline: the run finishes, and the
// stall is told, where it was and by whom; in the timed steps, the rank
// waited for, not only the one that waited.
TEST_P(HeldAWhile, StallOutsideTheStepsIsTold)
{
    const HoldCase c = GetParam();
    const ProcessResult r = mpirun(c.np, {"32", "40", "72", "1", "100"}, {"VANTOR_MPI_TIMEOUT=60"},
                                   stopping_in_call(c.hold));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("(^|\n)vantor-mpi: warning: " + on_this_host(c.line) + "\n")))
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Phases, HeldAWhile,
    testing::Values(
        // The held rank's own MPI_Init lasts as long: either may be named.
        HoldCase{2, "1 MPI_Init_thread 1 4",
                 "rank [01] \\({host}\\) waited [4-9]\\.[0-9]+ s in MPI_Init: a rank or a link "
                 "stalled outside the timed steps, which the figures do not include"},
        HoldCase{2, "0 MPI_Ibarrier 1 4",
                 "rank 1 \\({host}\\) waited [4-9]\\.[0-9]+ s in the barrier before the timed "
                 "steps: a rank or a link stalled outside the timed steps, which the figures do "
                 "not include"},
        HoldCase{2, "1 MPI_Finalize 1 4",
                 "rank 0 \\({host}\\) waited [4-9]\\.[0-9]+ s in MPI_Finalize: a rank or a "
                 "link stalled as the job ended"},
        // The middle one of three, in a timed step; 100 steps, so that the
        // 4 s stand out of their mean.
        HoldCase{
            3, "1 MPI_Irecv 21 4",
            "a halo wait of [4-9]\\.[0-9]+ s for rank 1 \\({host}\\), by rank [02] "
            "\\({host}\\) in step [0-9]+, the median [0-9.]+ ms: a rank or a link stalled, and "
            "the figures include it"}));

// Rank 0 stopped during the steps, of three ranks in a row: rank 1 names
// it; rank 2, which waits for rank 1, names no healthy rank as the cause.
// Rank 0 posts two receives a step: it stops in step 200.
TEST(Deadline, OnlyTheStoppedRankIsBlamed)
{
    const ProcessResult r = mpirun(3, {"32", "40", "72", "1", "1000"}, {"VANTOR_MPI_TIMEOUT=2"},
                                   stopping_in_call("0 MPI_Irecv 400"));
    EXPECT_EQ(r.status, 124) << r.out << r.err;
    const std::regex blamed(
        "vantor-mpi: rank ([0-9]) \\([^)]*\\) waited [0-9.]+ s for the halo "
        "from ([^;]*) in step");
    int lines = 0;
    for (std::sregex_iterator i(r.err.begin(), r.err.end(), blamed), end; i != end; ++i) {
        const std::string from = (*i)[2];
        SCOPED_TRACE((*i)[0].str());
        if ((*i)[1] == "1") EXPECT_EQ(from, "rank 0 (" + host() + ")");
        else EXPECT_NE(from.find("itself waiting"), std::string::npos);
        lines++;
    }
    EXPECT_GE(lines, 1) << r.err;
}

// The longest run counts its steps past an int: the warm-up's two and
// 2147483646 timed ones.
TEST(Deadline, LongestRunCountsItsSteps)
{
    const ProcessResult r = mpirun(2, {"32", "40", "72", "1", "2147483646"},
                                   {"VANTOR_MPI_TIMEOUT=2"}, stopping_in_call("0 MPI_Irecv 400"));
    EXPECT_EQ(r.status, 124) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(" in step [0-9]+ of 2147483648\\b"))) << r.err;
}

// A rank that did not run for a while, stopped in its own wait, does not
// blame the rank it waited for when it resumes past its deadline: it says
// so, its deadline starts again, and the run ends as usual, reporting the
// stall. Rank 0 stops itself in step 200 (two receives a step), so that
// rank 1 is in its wait when it is stopped too; rank 0 goes on after 0.5 s,
// rank 1 after 4.5 s.
TEST(Deadline, FrozenRankSaysSoAndGoesOn)
{
    const std::string pid_file =
        testing::TempDir() + "vantor_mpi_rank1_" + std::to_string(getpid());
    Launch l = stopping_in_call("0 MPI_Irecv 400");
    l.wrapper.insert(
        l.wrapper.end(),
        {"sh", "-c",
         "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then\n"
         "  echo $$ >\"$0\"; export VANTOR_MPI_TIMEOUT=2\n"
         "else\n"
         "  (until [ \"$(cut -d' ' -f3 /proc/$$/stat 2>/dev/null || echo T)\" = T ]; do sleep "
         "0.05; done\n"
         "   other=$(cat \"$0\"); sleep 0.5; kill -STOP $other; sleep 0.5\n"
         "   kill -CONT $$; sleep 4; kill -CONT $other) >/dev/null 2>&1 &\n"
         "fi\n"
         "exec \"$@\"",
         pid_file});
    const ProcessResult r = mpirun(2, {"32", "40", "72", "1", "1000"}, {}, l);
    std::remove(pid_file.c_str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::regex frozen("vantor-mpi: warning: rank 1 \\(" + host() +
                            "\\) did not run for [0-9.]+ s \\(stopped, its host frozen or "
                            "overloaded\\) while waiting in step 200 of 1002 \\(the first 2 "
                            "warm up\\); its deadline starts again\n");
    EXPECT_TRUE(std::regex_search(r.err, frozen)) << r.err;
    // Rank 0 waited for it all that time: the run says so.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("\nhalo waits: median [0-9.]+ ms, longest "
                                             "([0-9.]+) ms \\(rank [01] \\(")))
        << r.out;
    EXPECT_GE(std::stod(m[1]), 4000.0) << r.out;
    EXPECT_NE(r.err.find("vantor-mpi: warning: a halo wait of "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ending the job"), std::string::npos) << r.err;
}

// The CPUs this process may run on.
int allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// On one host Open MPI binds each of 2 ranks to one core unless told not
// to: each rank warns on standard error, with advice that keeps the ranks'
// mapping, and the report line counts them. Unbound ranks that each fit
// but together outnumber the CPUs warn once for their host.
TEST(Binding, RanksShortOfCpusWarnBeforeTheRun)
{
    if (allowed_cpus() < 2) GTEST_SKIP() << "needs 2 CPUs for 2 ranks";
    struct Case {
        std::vector<std::string> options;
        int threads;  // more than a core's hardware threads, or at most one per CPU
        std::string summary;
        std::string fix;  // each rank's advice, "" for no warning
        bool crowded;     // the host's warning
    };
    const int cpus = allowed_cpus();
    const std::vector<Case> cases{
        {{},
         3,
         "fewer CPUs than threads on 2 of 2 processes",
         "start the ranks with --bind-to none, or --map-by slot:PE=3 --bind-to core",
         false},
        {{"--map-by", "node"},
         3,
         "fewer CPUs than threads on 2 of 2 processes",
         "start the ranks with --bind-to none, or --map-by node:PE=3 --bind-to core",
         false},
        {{"--bind-to", "none"}, 1, "a CPU for every thread", "", false},
        {{"--bind-to", "none"}, cpus, "fewer CPUs than threads on 1 of 1 host", "", true},
    };
    for (const Case& c : cases) {
        Launch l;
        l.options = c.options;
        l.threads = c.threads;
        const std::string threads = std::to_string(c.threads);
        SCOPED_TRACE(threads + " threads, " + c.summary);
        const ProcessResult r = mpirun(2, {"32", "40", "72", threads, "2"}, {}, l);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m,
                                      std::regex("\nbinding: " + threads +
                                                 " threads? and [0-9-]+ CPUs? per "
                                                 "process, (.*)\n")))
            << r.out;
        EXPECT_EQ(m[1], c.summary);
        const bool warns = !c.fix.empty();
        for (const int rank : {0, 1}) {
            const std::string warning = "vantor-mpi: warning: rank " + std::to_string(rank) + " (" +
                                        host() + "): " + threads +
                                        " threads but the affinity mask allows ";
            EXPECT_EQ(r.err.find(warning) != std::string::npos, warns) << r.err;
        }
        if (warns) {
            EXPECT_NE(r.err.find(c.fix + "\n"), std::string::npos) << r.err;
        }
        const std::string crowded = "vantor-mpi: warning: " + host() + ": 2 processes with " +
                                    std::to_string(2 * c.threads) + " threads in all share ";
        EXPECT_EQ(r.err.find(crowded) != std::string::npos, c.crowded) << r.err;
    }
}

}  // namespace
