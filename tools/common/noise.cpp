/*
 * Turns readings of /proc into a verdict on how far other work disturbed a run. sample_cpu takes a
 * reading of running totals, phase_noise subtracts two of them into shares and rates for one
 * phase, and the report functions condense a list of phases into a line, warnings or JSON.
 * Negative values mean unknown all the way through: they are skipped in means and maxima, warn of
 * nothing and become null in the JSON.
 */
#include "noise.h"

#include "clock.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened gives "", which both parsers refuse, so sample_cpu needs no error
// path of its own.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string();
}

std::string percent(double share)
{
    char t[32];
    (void)std::snprintf(t, sizeof t, "%.1f %%", 100.0 * share);
    return t;
}

}  // namespace

bool parse_proc_stat(const std::string& text, CpuSample* s)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        // The name must match whole: "cpu0" and its like are single CPUs, already summed in the
        // "cpu" line.
        if (name != "cpu") continue;
        // user nice system idle iowait irq softirq steal; guest time is
        // already inside user, and kernels before 2.6.11 have no steal.
        unsigned long long v[8] = {};
        // The first four fields are required; later ones that are absent stay 0.
        int n = 0;
        while (n < 8 && in >> v[n]) n++;
        if (n < 4) return false;
        // For 100 0 50 800 20 5 5 20 busy is 160, steal 20 and total 160 + 800 + 20 + 20 = 1000.
        s->busy = v[0] + v[1] + v[2] + v[5] + v[6];
        s->steal = v[7];
        s->total = s->busy + v[3] + v[4] + v[7];
        return true;
    }
    return false;
}

bool parse_process_stat(const std::string& text, unsigned long long* ticks)
{
    // The command name in brackets may hold blanks and brackets itself.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // The text after the bracket begins with the third field, so eleven words are skipped to reach
    // the 14th.
    std::istringstream in(text.substr(close + 1));
    std::string field;
    // State is the third field; utime and stime the 14th and 15th.
    for (int i = 3; i <= 13; i++)
        if (!(in >> field)) return false;
    unsigned long long utime = 0, stime = 0;
    if (!(in >> utime >> stime)) return false;
    *ticks = utime + stime;
    return true;
}

CpuSample sample_cpu(const std::string& proc)
{
    CpuSample s;
    s.at = walltime();
    // ok needs both the machine's and the process's ticks. The load average is read apart from it:
    // its absence leaves load1 at -1 and the sample still usable.
    s.ok = parse_proc_stat(read_text(proc + "/stat"), &s) &&
           parse_process_stat(read_text(proc + "/self/stat"), &s.own);
    std::istringstream load(read_text(proc + "/loadavg"));
    if (!(load >> s.load1)) s.load1 = -1;
    return s;
}

PhaseNoise phase_noise(const std::string& phase, const CpuSample& from, const CpuSample& to,
                       long ticks_per_second)
{
    PhaseNoise n;
    n.phase = phase;
    n.seconds = to.at - from.at;
    n.load1 = to.load1;
    // The figures stay at -1 here, while the phase keeps its name, length and load. A total that
    // did not grow would otherwise be a division by zero.
    if (!from.ok || !to.ok || to.total <= from.total || ticks_per_second <= 0) return n;
    // The counters are unsigned, so one that went backwards would wrap to a huge difference;
    // taking the smaller value first makes it 0.
    n.steal = double(to.steal - std::min(to.steal, from.steal)) / double(to.total - from.total);
    // Ticks are sampled: over a short phase the process may be charged a
    // tick more than the machine counted, never a negative load.
    const double busy = double(to.busy - std::min(to.busy, from.busy));
    const double own = double(to.own - std::min(to.own, from.own));
    // Ticks to CPUs: 900 busy less 400 own at 100 ticks a second over 2.5 seconds is 500 / 100 /
    // 2.5 = 2.0 CPUs.
    if (n.seconds > 0)
        n.other_cpus = std::max(0.0, busy - own) / double(ticks_per_second) / n.seconds;
    return n;
}

// Both limits must be exceeded, not just met: a steal of exactly 0.03 gives no line. The two
// checks are independent, so there may be none, one or two lines.
std::vector<std::string> noise_warnings(double max_steal, const std::string& steal_phase,
                                        double roofline_spread)
{
    std::vector<std::string> lines;
    if (max_steal > NOISY_STEAL)
        lines.push_back("the hypervisor took " + percent(max_steal) +
                        " of the CPU time (steal) in " + steal_phase +
                        ": the figures are not the machine's own");
    if (roofline_spread > NOISY_ROOFLINE_SPREAD)
        lines.push_back("the roofline spread over " + percent(roofline_spread) +
                        " of its median between rounds: the memory system was shared");
    return lines;
}

std::vector<std::string> noise_warnings(const std::vector<PhaseNoise>& phases,
                                        double roofline_spread)
{
    // With no known steal, -1 is passed on, which drops the steal warning but still lets the
    // roofline be judged.
    const PhaseNoise* top = stealiest(phases);
    return noise_warnings(top == nullptr ? -1 : top->steal, top == nullptr ? "" : top->phase,
                          roofline_spread);
}

// The first of equal phases wins. The pointer leads into the caller's vector and is good only
// while that vector lives unchanged.
const PhaseNoise* stealiest(const std::vector<PhaseNoise>& phases)
{
    const PhaseNoise* top = nullptr;
    for (const PhaseNoise& p : phases)
        if (p.steal >= 0 && (top == nullptr || p.steal > top->steal)) top = &p;
    return top;
}

std::string noise_line(const std::vector<PhaseNoise>& phases)
{
    // The means are weighted by length: 2 seconds at 1 % and 8 seconds at 6 % steal give (0.02 +
    // 0.48) / 10 = 5 %, not 3.5 %. The load is that of the last phase counted.
    double seconds = 0, steal = 0, others = 0, load = -1;
    for (const PhaseNoise& p : phases) {
        if (p.steal < 0 || p.other_cpus < 0) continue;
        seconds += p.seconds;
        steal += p.steal * p.seconds;
        others += p.other_cpus * p.seconds;
        load = p.load1;
    }
    const PhaseNoise* top = stealiest(phases);
    if (top == nullptr || seconds <= 0) return "noise: unknown (/proc/stat unreadable)";
    // snprintf cuts the line at 255 characters, so a very long phase name shortens it and cannot
    // overrun.
    char t[256];
    (void)std::snprintf(t, sizeof t,
                        "noise: steal %s (most %s, %s), other processes %.1f CPUs, load %.1f at "
                        "the end",
                        percent(steal / seconds).c_str(), percent(top->steal).c_str(),
                        top->phase.c_str(), others / seconds, load);
    return t;
}

nlohmann::ordered_json noise_json(const std::vector<PhaseNoise>& phases, double roofline_spread)
{
    using json = nlohmann::ordered_json;
    auto known = [](double v) { return v < 0 ? json(nullptr) : json(v); };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PhaseNoise& p : phases)
        list.push_back({{"phase", p.phase},
                        {"seconds", p.seconds},
                        {"steal", known(p.steal)},
                        {"other_cpus", known(p.other_cpus)},
                        {"load_average_1min", known(p.load1)}});
    const PhaseNoise* top = stealiest(phases);
    // An explicit array, so that a quiet run gives [] and not null.
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const std::string& w : noise_warnings(phases, roofline_spread)) warnings.push_back(w);
    return {{"phases", list},
            {"steal_max", top == nullptr ? json(nullptr) : json(top->steal)},
            {"steal_max_phase", top == nullptr ? json(nullptr) : json(top->phase)},
            {"roofline_spread", known(roofline_spread)},
            {"warnings", warnings}};
}
