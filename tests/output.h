// What the benchmark prints: the usage line, the echo and memory lines, the
// allocation failure, and the check of the four report lines that end a
// complete run.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

inline const std::string usage =
    " usage: [n1 n2 n3] [# threads] [# iterations] [thread block n1] [thread block n2] "
    "[thread block n3]\n";

// The allocation-failure lines when no field was allocated.
inline const std::string alloc_failed_nil =
    "couldn't allocate CPU memory prev_base=(nil) next=_base(nil) vel_base=(nil)\n"
    "  TEST FAILED!\n";

// The two echo lines and the memory line.
inline std::string echo(const std::string& grid_steps_threads, const std::string& blocks,
                        const std::string& mbytes)
{
    return grid_steps_threads + " HALF_LENGTH=8\n" + blocks + "\n" +
           "allocating prev, next and vel: total " + mbytes + " Mbytes\n";
}

// The same lines from the run's values, the memory figure from the three
// fields' bytes: (4 n1 n2 n3 + 16) each.
inline std::string echo(long long n1, long long n2, long long n3, int nreps, int threads,
                        long long b1, long long b2, long long b3)
{
    char line[160], blocks[96], mbytes[32];
    std::snprintf(line, sizeof line, "n1=%lld n2=%lld n3=%lld nreps=%d num_threads=%d", n1, n2, n3,
                  nreps, threads);
    std::snprintf(blocks, sizeof blocks, "n1_thrd_block=%lld n2_thrd_block=%lld n3_thrd_block=%lld",
                  b1, b2, b3);
    const double field = 4.0 * double(n1) * double(n2) * double(n3) + 16.0;
    std::snprintf(mbytes, sizeof mbytes, "%g", field * 3.0 / 1048576.0);
    return echo(line, blocks, mbytes);
}

// Standard error without the notices that AddressSanitizer's allocator prints
// when it returns null for a request it cannot serve; the program handles the
// null itself, so they are not the program's output.
inline std::string program_stderr(const std::string& err)
{
#ifdef __SANITIZE_ADDRESS__
    static const std::regex notice(
        "==[0-9]+==WARNING: AddressSanitizer failed to allocate "
        "0x[0-9a-f]+ bytes\n");
    return std::regex_replace(err, notice, "");
#else
    return err;
#endif
}

// What vantor prints on standard error for a run that ended with `status` 0
// and whose echo on `out` names its team (num_threads=N): its binding warning
// when the affinity mask it inherits from this test, and so from the CPU set
// the suite runs in (taskset, a container's cpuset), is narrower than the
// machine and than the team; else nothing.
inline std::string inherited_mask_warning(int status, const std::string& out)
{
    std::smatch m;
    if (status != 0 ||
        !std::regex_search(out, m,
                           std::regex("^n1=[0-9]+ n2=[0-9]+ n3=[0-9]+ nreps=-?[0-9]+ "
                                      "num_threads=([0-9]+) ")))
        return "";
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return "";
    const long cpus = CPU_COUNT(&mask), online = sysconf(_SC_NPROCESSORS_ONLN);
    const long threads = std::stol(m[1]);
    if (cpus >= online || threads <= cpus) return "";
    const std::string at_most = std::to_string(cpus) + (cpus == 1 ? " thread" : " threads");
    return "vantor: warning: " + m[1].str() + " threads but the affinity mask allows " +
           std::to_string(cpus) + " of this machine's " + std::to_string(online) +
           " CPUs, so threads share CPUs; widen it (taskset, numactl, the launcher's binding) " +
           "or run at most " + at_most + "\n";
}

// The four report lines: numbers right-aligned in at least 8 columns.
inline void expect_report(const std::string& tail, bool zero_rates)
{
    static const std::regex report(
        "-------------------------------\n"
        "time:       ( *[0-9]+\\.[0-9]{2}) sec\n"
        "throughput: ( *[0-9]+\\.[0-9]{2}) MPoints/s\n"
        "flops:      ( *[0-9]+\\.[0-9]{2}) GFlops\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tail, m, report)) << tail;
    for (int i = 1; i <= 3; i++) EXPECT_GE(m[i].length(), 8) << tail;
    if (zero_rates) {
        EXPECT_EQ(m[2].str(), "    0.00");
        EXPECT_EQ(m[3].str(), "    0.00");
    }
}
