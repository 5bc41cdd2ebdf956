// The noise of a run: /proc's texts read, two readings made a phase, and
// the warnings they give.
#include "noise.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(NoiseProc, StatLinesParsedOrRefused)
{
    struct Case {
        const char* text;
        bool ok;
        unsigned long long busy, steal, total;
    };
    // user nice system idle iowait irq softirq steal guest guest_nice
    const Case cases[] = {
        {"cpu  100 2 30 500 7 1 4 60 9 0\ncpu0 1 2 3 4\n", true, 137, 60, 704},
        // Before 2.6.11 there is no steal; the per-CPU lines never count.
        {"cpu0 9 9 9 9 9 9 9 9\ncpu  10 0 5 80\n", true, 15, 0, 95},
        {"cpu0 1 2 3 4 5 6 7 8\n", false, 0, 0, 0},
        {"cpu  1 2 x\n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CpuSample s;
        EXPECT_EQ(parse_proc_stat(c.text, &s), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(s.busy, c.busy) << c.text;
        EXPECT_EQ(s.steal, c.steal) << c.text;
        EXPECT_EQ(s.total, c.total) << c.text;
    }
    unsigned long long ticks = 0;
    // A command name with blanks and a bracket of its own.
    EXPECT_TRUE(parse_process_stat("42 (a) b) S 1 2 3 4 5 6 7 8 9 10 250 17 0 0 20", &ticks));
    EXPECT_EQ(ticks, 267u);
    EXPECT_FALSE(parse_process_stat("42 (a) S 1 2 3", &ticks));
    EXPECT_FALSE(parse_process_stat("no brackets", &ticks));
}

TEST(NoiseProc, ReadFromATreeAndUnknownWithoutOne)
{
    const fs::path root = fs::temp_directory_path() / ("vantor-noise-" + std::to_string(getpid()));
    fs::create_directories(root / "self");
    std::ofstream(root / "stat") << "cpu  100 0 20 800 0 0 0 80\n";
    std::ofstream(root / "self" / "stat") << "7 (vantor-bench) R 1 1 1 0 -1 0 0 0 0 0 30 10 0 0\n";
    std::ofstream(root / "loadavg") << "13.50 9.00 4.00 14/500 99\n";
    const CpuSample s = sample_cpu(root.string());
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.own, 40u);
    EXPECT_EQ(s.load1, 13.5);
    fs::remove(root / "self" / "stat");
    EXPECT_FALSE(sample_cpu(root.string()).ok);
    fs::remove_all(root);
    EXPECT_FALSE(sample_cpu(root.string()).ok);
    EXPECT_EQ(sample_cpu(root.string()).load1, -1);
}

CpuSample at(double t, unsigned long long busy, unsigned long long steal, unsigned long long total,
             unsigned long long own)
{
    CpuSample s;
    s.ok = true;
    s.at = t;
    s.busy = busy;
    s.steal = steal;
    s.total = total;
    s.own = own;
    s.load1 = 2.5;
    return s;
}

TEST(NoisePhase, StealAndOtherProcessesBetweenTwoReadings)
{
    // 2 s at 100 ticks a second on 4 CPUs: 800 ticks, 40 of them stolen;
    // 500 busy, 300 of them this process's: one CPU's worth of others.
    const PhaseNoise n =
        phase_noise("round 1", at(10, 1000, 100, 5000, 50), at(12, 1500, 140, 5800, 350), 100);
    EXPECT_EQ(n.phase, "round 1");
    EXPECT_DOUBLE_EQ(n.seconds, 2);
    EXPECT_DOUBLE_EQ(n.steal, 0.05);
    EXPECT_DOUBLE_EQ(n.other_cpus, 1.0);
    EXPECT_EQ(n.load1, 2.5);
    // The process charged more ticks than the machine counted: no others,
    // not a negative count.
    EXPECT_EQ(phase_noise("p", at(0, 100, 0, 400, 0), at(1, 110, 0, 500, 30), 100).other_cpus, 0);
    // An end /proc did not give, or no tick between: unknown.
    CpuSample lost = at(1, 0, 0, 0, 0);
    lost.ok = false;
    EXPECT_EQ(phase_noise("p", at(0, 100, 0, 400, 0), lost, 100).steal, -1);
    EXPECT_EQ(phase_noise("p", at(0, 100, 0, 400, 0), at(1, 100, 0, 400, 0), 100).other_cpus, -1);
}

TEST(NoiseWarnings, StealAndSpreadBeyondTheirThresholds)
{
    struct Case {
        double steal, spread;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {0.0, 0.0, {}},
        {0.03, 0.20, {}},  // at the thresholds: quiet
        {-1, -1, {}},      // unknown
        {0.12, 0.0, {"the hypervisor took 12.0 % of the CPU time (steal) in round 2"}},
        {0.0, 0.35, {"the roofline spread over 35.0 % of its median between rounds"}},
        {0.5, 1.5, {"the hypervisor took 50.0 %", "the roofline spread over 150.0 %"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> w = noise_warnings(c.steal, "round 2", c.spread);
        ASSERT_EQ(w.size(), c.starts.size()) << c.steal << " " << c.spread;
        for (std::size_t i = 0; i < w.size(); i++)
            EXPECT_EQ(w[i].rfind(c.starts[i], 0), 0u) << w[i];
    }
    EXPECT_DOUBLE_EQ(relative_spread({100, 120, 80}), 0.4);
    EXPECT_EQ(relative_spread({100}), 0);
    EXPECT_EQ(relative_spread({0, 0}), 0);
}

TEST(NoiseReport, LineAndDocumentOfThePhases)
{
    std::vector<PhaseNoise> phases(2);
    phases[0] = {"the sweep", 3, 0.01, 2, 1};
    phases[1] = {"round 1", 1, 0.09, 6, 4};
    // Weighted by time: steal (0.03 + 0.09) / 4, others (6 + 6) / 4.
    EXPECT_EQ(noise_line(phases),
              "noise: steal 3.0 % (most 9.0 %, round 1), other processes "
              "3.0 CPUs, load 4.0 at the end");
    const nlohmann::ordered_json j = noise_json(phases, 0.5);
    EXPECT_EQ(j["phases"].size(), 2u);
    EXPECT_EQ(j["steal_max_phase"], "round 1");
    EXPECT_EQ(j["warnings"].size(), 2u);
    EXPECT_EQ(noise_line({{"round 1", 1, -1, -1, -1}}), "noise: unknown (/proc/stat unreadable)");
    EXPECT_TRUE(noise_json({}, -1)["steal_max"].is_null());
}

}  // namespace
