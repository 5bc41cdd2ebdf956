// What else ran while a timed phase did: the hypervisor's steal, other
// processes' CPU time and the load average, from /proc, and the warnings
// that a run's figures are noisy.
#pragma once

#include "statistics.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

// One reading: the machine's CPU time by kind and this process's own, in
// clock ticks, at a moment of the program's clock. ok is false where /proc
// could not be read; a phase with such an end has no figures.
struct CpuSample {
    bool ok = false;
    double at = 0;                // seconds, walltime()
    unsigned long long busy = 0;  // user, nice, system, irq, softirq of all CPUs
    unsigned long long steal = 0;
    unsigned long long total = 0;  // busy, idle, iowait and steal
    unsigned long long own = 0;    // this process's user and system time
    double load1 = -1;             // the 1-minute load average
};

// The aggregate "cpu" line of a /proc/stat text into s (busy, steal, total);
// false when it has none or it is malformed.
bool parse_proc_stat(const std::string& text, CpuSample* s);
// utime + stime of a /proc/PID/stat text; false when malformed.
bool parse_process_stat(const std::string& text, unsigned long long* ticks);

// Reads proc's stat, self/stat and loadavg.
CpuSample sample_cpu(const std::string& proc = "/proc");

// A timed phase between two readings.
struct PhaseNoise {
    std::string phase;
    double seconds = 0;
    double steal = -1;       // share of all CPUs' time the hypervisor took; -1: unknown
    double other_cpus = -1;  // CPUs' worth of time other processes ran; -1: unknown
    double load1 = -1;       // at the phase's end
};

PhaseNoise phase_noise(const std::string& phase, const CpuSample& from, const CpuSample& to,
                       long ticks_per_second);

// Steal above this share of a phase, or a roofline whose rounds spread
// beyond this share of their median, makes the figures suspect.
constexpr double NOISY_STEAL = 0.03;
constexpr double NOISY_ROOFLINE_SPREAD = 0.20;

// One line per reason the figures are noisy ("steal 12.0 % of the CPU time
// in round 2"), none when they are not; steal_phase names the phase of
// the highest steal. A negative figure is unknown and warns of nothing.
std::vector<std::string> noise_warnings(double max_steal, const std::string& steal_phase,
                                        double roofline_spread);

// The same for a run's phases.
std::vector<std::string> noise_warnings(const std::vector<PhaseNoise>& phases,
                                        double roofline_spread);

// The line of the text report: "noise: steal 0.2 % (most 0.5 %, round 2),
// other processes 0.1 CPUs, load 13.1 at the end".
std::string noise_line(const std::vector<PhaseNoise>& phases);

// The phase of the highest steal; null for none known.
const PhaseNoise* stealiest(const std::vector<PhaseNoise>& phases);

// "noise" of a result file: every phase, the highest steal, the roofline's
// relative spread (null where the program has none) and the warnings.
nlohmann::ordered_json noise_json(const std::vector<PhaseNoise>& phases, double roofline_spread);
