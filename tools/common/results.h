// The result files of the companion programs: one JSON document each, its
// figures with units and repeats, and the --json option that names it.
#pragma once

#include "context.h"
#include "output_file.h"
#include "schema.h"
#include "statistics.h"
#include "stream.h"
#include "vantor.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

// One measured figure: its unit, each repeat's value, the best (largest, or
// smallest where lower is better), the median and the spread (largest minus
// smallest), all in the unit.
nlohmann::ordered_json figure_json(const std::string& unit, const std::vector<double>& values,
                                   bool higher_is_better = true);

// A run's rates as the result files give them: "throughput" in MPoints/s
// and "flops" in GFlops, each over the repeats.
nlohmann::ordered_json rate_figures(const std::vector<double>& mpoints_per_s);

// [n1, n2, n3]
nlohmann::ordered_json grid_json(const Parameters& p);

// The head of every "parameters" block: grid, threads (a count, or the
// list searched) and steps, as run; each program adds its own after them.
nlohmann::ordered_json parameters_json(const Parameters& grid,
                                       const nlohmann::ordered_json& threads, int steps);

// The memory line's figure: "fields_bytes" (an integer) and "mbytes" (2^20
// bytes), the three fields as the line counts them.
nlohmann::ordered_json memory_json(const Parameters& p);

// The triad beyond the caches beside the one over the grid: "bytes" (its
// three arrays; null where the memory had no room), "stream_bandwidth" (GB/s) and
// "roofline" (MPoints/s) over its passes, "ratio_of_grid" (the grid's median
// over its own) and "differs" (by more than the larger spread).
nlohmann::ordered_json beyond_caches_json(const StreamRate& grid, const StreamRate& beyond);

// schema_version, program and context; the program adds "parameters" and
// "results".
nlohmann::ordered_json result_document(const std::string& program, const RunContext& c);

// Where the document goes: its temporary opened at the start, so that a bad
// name is refused before anything is measured. A run that ends before its
// results, by any return, removes only the temporary: an earlier file of the
// name stays as it was.
struct JsonTarget {
    std::string path;  // empty: no document
    OutputFile out;
    std::FILE* file = nullptr;
    JsonTarget() = default;
    JsonTarget(const JsonTarget&) = delete;
    JsonTarget& operator=(const JsonTarget&) = delete;
    ~JsonTarget();
};

// Takes "--json FILE" out of the command line, wherever it stands, so the
// program's own arguments read as before. Returns 0, or 1 after a message on
// standard error.
int take_json_option(int* argc, char** argv, const char* program, std::string* path);

// Opens path for writing (output_file.h); for "-" (or /dev/stdout) the text
// report moves to standard error and standard output holds the document
// alone. Returns 0, or 1 after a
// message on standard error.
int open_json(const std::string& path, const char* program, JsonTarget* t);

// Writes doc and gives the file its name (nothing without one); with keep,
// leaves it under its temporary name, t->out.partial. Returns 0, or 1 after
// a message on standard error.
int write_json(JsonTarget* t, const nlohmann::ordered_json& doc, const char* program,
               bool keep = false);
