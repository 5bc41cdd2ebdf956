// The binding warning of the single-process programs: one line on standard
// error when their threads outnumber the CPUs of the affinity mask, none when
// every thread has a CPU, and in vantor none for a mask the run was given
// whole or narrowed by a binding asked of the OpenMP runtime (a thread count
// above the machine's CPUs and such a binding were chosen, and its standard
// output is fixed either way).
#include "process.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The affinity mask of this test process, and so of the programs it starts,
// narrowed to its first CPU while in scope (with `narrow`; else left alone).
class OneCpu {
public:
    explicit OneCpu(bool narrow)
    {
        CPU_ZERO(&saved_);
        narrowed_wanted_ = narrow;
        if (!narrow) return;
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) > 1;
        if (!ok_) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &one);
                break;
            }
        }
        ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu()
    {
        if (ok_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    // False when a mask was wanted and could not be narrowed.
    bool ok() const { return ok_ || !narrowed_wanted_; }

private:
    cpu_set_t saved_;
    bool ok_ = false, narrowed_wanted_ = false;
};

std::string online_cpus()
{
    return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
}

struct BindingCase {
    std::string name, exe;
    std::vector<std::string> args;
    bool one_cpu;     // run under a mask of one CPU
    std::string err;  // all of stderr
    std::vector<std::string> env = {};
};

void PrintTo(const BindingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Binding : public testing::TestWithParam<BindingCase> {};

TEST_P(Binding, WarnsOnceWhenThreadsShareCpus)
{
    const BindingCase& c = GetParam();
    // The relaxed build takes vantor's thread count from the runtime.
    std::vector<std::string> env = c.env;
    if (c.exe == VANTOR_EXE) env.push_back("OMP_NUM_THREADS=" + c.args[3]);
    const OneCpu mask(c.one_cpu);
    if (!mask.ok()) GTEST_SKIP() << "needs a mask of two CPUs or more to narrow";
    cpu_set_t own;
    CPU_ZERO(&own);
    if (!c.one_cpu && (sched_getaffinity(0, sizeof own, &own) != 0 ||
                       CPU_COUNT(&own) < sysconf(_SC_NPROCESSORS_ONLN)))
        GTEST_SKIP() << "the tests run under a mask narrower than the machine";
    const ProcessResult r = run_process(c.exe, c.args, env);
    // An exit of its own: vantor-bench's relaxed build may end with 1 when
    // its variants' fields differ in the last bits.
    EXPECT_LT(r.status, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
}

std::string warning(const std::string& program)
{
    return program + ": warning: 2 threads but the affinity mask allows 1 of this machine's " +
           online_cpus() +
           " CPUs, so threads share CPUs; widen it (taskset, numactl, the launcher's binding) "
           "or run at most 1 thread\n";
}

// The peers compile for a second each run and bind nothing of the team's.
const std::vector<std::string> bench_args{
    "--grid", "32x32x32", "--steps", "2", "--repeats", "1", "--sweep-steps", "2", "--no-peers"};
const std::vector<std::string> tune_args{"--grid",    "32x32x32", "--bx",   "16",      "--by",
                                         "1",         "--bz",     "4",      "--steps", "2",
                                         "--repeats", "1",        "--quiet"};

std::vector<std::string> with(std::vector<std::string> args, const std::string& option,
                              const std::string& value)
{
    args.push_back(option);
    args.push_back(value);
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Binding,
    testing::Values(
        BindingCase{"vantor_2_threads_1_cpu",
                    VANTOR_EXE,
                    {"32", "32", "32", "2", "2"},
                    true,
                    warning("vantor")},
        BindingCase{"vantor_1_thread_1_cpu", VANTOR_EXE, {"32", "32", "32", "1", "2"}, true, ""},
        // a binding asked of the runtime is the user's, in vantor's fixed output
        BindingCase{"vantor_2_threads_on_asked_places",
                    VANTOR_EXE,
                    {"32", "32", "32", "2", "2"},
                    true,
                    "",
                    {"OMP_PLACES={" + std::to_string(first_allowed_cpu()) + "}"}},
        BindingCase{"bench_2_threads_on_asked_places",
                    VANTOR_BENCH_EXE,
                    with(bench_args, "--threads", "2"),
                    true,
                    warning("vantor-bench"),
                    {"OMP_PLACES={" + std::to_string(first_allowed_cpu()) + "}"}},
        // more threads than the machine has, the mask whole: the benchmark's own choice
        BindingCase{"vantor_above_the_machine",
                    VANTOR_EXE,
                    {"32", "32", "32", std::to_string(sysconf(_SC_NPROCESSORS_ONLN) + 1), "2"},
                    false,
                    ""},
        BindingCase{"bench_2_threads_1_cpu", VANTOR_BENCH_EXE, with(bench_args, "--threads", "2"),
                    true, warning("vantor-bench")},
        BindingCase{"bench_1_thread_1_cpu", VANTOR_BENCH_EXE, with(bench_args, "--threads", "1"),
                    true, ""},
        // the largest of the counts tried
        BindingCase{"tune_1_and_2_threads_1_cpu", VANTOR_TUNE_EXE,
                    with(tune_args, "--threads", "1,2"), true, warning("vantor-tune")},
        BindingCase{"tune_1_thread_1_cpu", VANTOR_TUNE_EXE, with(tune_args, "--threads", "1"), true,
                    ""}),
    [](const testing::TestParamInfo<BindingCase>& info) { return info.param.name; });

}  // namespace
