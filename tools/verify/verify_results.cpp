/*
 * Builds the JSON report for one verification run, joining run parameters, a single timed variant,
 * memory use, and the verdict with figures computed from p.prev.
 */
#include "verify_results.h"

#include "driver.h"
#include "results.h"

#include <cinttypes>
#include <cstdio>

nlohmann::ordered_json verify_document(const RunContext& c, const Parameters& p, float elapsed_time,
                                       const Verification& v)
{
    const nlohmann::ordered_json blocks = {p.n1_Tblock, p.n2_Tblock, p.n3_Tblock};
    nlohmann::ordered_json doc = result_document("vantor-verify", c);
    doc["parameters"] = parameters_json(p, p.num_threads, p.nreps);
    // Must follow the assignment above, which replaces the whole parameters value.
    doc["parameters"]["blocks"] = blocks;
    const float rate = throughput_mpoints(elapsed_time, p.nreps, interior_points(&p));
    nlohmann::ordered_json run = {{"name", "vantor"}, {"blocks", blocks}};
    // Merges keys into run, so a name already present is overwritten.
    run.update(rate_figures({static_cast<double>(rate)}));
    run["time"] = figure_json("s", {static_cast<double>(elapsed_time)}, false);
    const FieldFigures f = field_figures(p.prev, p.n1, p.n2, p.n3);
    // Sixteen zero-padded hex digits plus the terminator need 17 bytes; as a string, the 64-bit
    // hash escapes rounding in readers that hold numbers as doubles.
    char hash[24];
    (void)std::snprintf(hash, sizeof hash, "%016" PRIx64, f.fnv1a64);
    doc["results"] = {
        {"variants", nlohmann::ordered_json::array({run})},
        {"memory", memory_json(p)},
        {"verification",
         {{"verdict", verdict_word(v.verdict)},
          {"fnv1a64", hash},
          {"l2_norm", f.l2_norm},
          {"max_abs", f.max_abs},
          {"centre", f.centre}}},
    };
    return doc;
}
