// vantor-tune's result file: every candidate measured, with its repeats,
// and the roofline of each thread count.
#include "tune.h"

#include "common/results.h"

#include <algorithm>

namespace tune {

// Turns a sweep into one ordered JSON document: the run's parameters, one variant per measured
// candidate in the order they were measured, and one roofline per thread count. It only reads the
// sweep, so it reports whatever was measured, including a search cut short. The loop over the
// results also gathers their distinct thread counts, and the roofline loop then asks the sweep
// about those. A thread count with a triad but no measured candidate is therefore left out.
nlohmann::ordered_json tune_document(const RunContext& c, const Sweep& sweep, const Options& o,
                                     const Result* best, const std::vector<PhaseNoise>& noise)
{
    nlohmann::ordered_json schedules = nlohmann::ordered_json::array();
    for (const Schedule& s : o.schedules) schedules.push_back(schedule_text(s));
    nlohmann::ordered_json doc = result_document("vantor-tune", c);
    nlohmann::ordered_json parameters = parameters_json(o.grid, o.threads, o.steps);
    parameters.update({{"repeats", o.repeats},
                       {"budget_s", o.budget},
                       {"init", o.first_touch ? "first-touch" : "serial"},
                       {"bx", o.bx},
                       {"by", o.by},
                       {"bz", o.bz},
                       {"schedules", schedules}});
    doc["parameters"] = parameters;
    nlohmann::ordered_json variants = nlohmann::ordered_json::array();
    std::vector<int> threads;
    for (const Result& r : sweep.results()) {
        // A candidate holds its schedule as an index, so `o` must list the same schedules in the
        // same order as during the sweep.
        const std::string sched =
            schedule_text(o.schedules[static_cast<std::size_t>(r.c.schedule)]);
        nlohmann::ordered_json v = {
            {"name", std::to_string(r.c.threads) + " threads, " + blocks_text(r.c) + ", " + sched},
            {"threads", r.c.threads},
            {"blocks", {r.c.bx, r.c.by, r.c.bz}},
            {"schedule", sched},
            {"phase", r.phase}};
        v.update(rate_figures(std::vector<double>(r.rates.begin(), r.rates.end())));
        variants.push_back(v);
        // The linear search drops duplicates and keeps the order of first measurement: results at
        // 8, 8, 4 and 8 threads give 8, 4.
        if (std::find(threads.begin(), threads.end(), r.c.threads) == threads.end())
            threads.push_back(r.c.threads);
    }
    nlohmann::ordered_json rooflines = nlohmann::ordered_json::array();
    for (int t : threads) {
        const StreamRate *grid = sweep.grid_stream(t), *beyond = sweep.beyond_stream(t);
        // The roofline is in MPoints/s, so multiplying by bytes per point gives MB/s and dividing
        // by 1e3 gives GB/s; at 16 bytes, 1000 MPoints/s would be 16 GB/s. Both are 0 where no
        // triad ran, and the comparison beyond the caches is null unless both triads have passes.
        rooflines.push_back({{"threads", t},
                             {"stream_bandwidth_gb_s", sweep.roofline(t) * BYTES_PER_POINT / 1e3},
                             {"roofline_mpoints_s", sweep.roofline(t)},
                             {"triad_spread", sweep.roofline_spread(t)},
                             {"beyond_caches", grid != nullptr && beyond != nullptr
                                                   ? beyond_caches_json(*grid, *beyond)
                                                   : nlohmann::ordered_json(nullptr)}});
    }
    doc["results"] = {{"variants", variants},
                      {"memory",
                       {{"bytes_per_point", BYTES_PER_POINT},
                        {"stream_passes", STREAM_PASSES},
                        {"rooflines", rooflines}}},
                      {"best", best == nullptr ? nlohmann::ordered_json(nullptr)
                                               : nlohmann::ordered_json(vantor_command(*best, o))},
                      {"noise", noise_json(noise, sweep.widest_roofline_spread())}};
    return doc;
}

}  // namespace tune
