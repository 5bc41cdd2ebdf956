// The run's context: the machine, the build, the OpenMP runtime and the
// moment, collected outside any timed region, for the companion programs'
// text reports and result files.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdio>
#include <string>
#include <vector>

struct CacheLevel {
    int level = 0;
    std::string type;             // "Data", "Instruction", "Unified"
    long long size_bytes = -1;    // -1: not reported
    std::string shared_cpu_list;  // the CPUs sharing one instance, "0-1"
};

// Counts are -1 and texts empty where the system does not say.
struct RunContext {
    std::string cpu_model;
    int logical_cpus = -1;
    int affinity_cpus = -1;
    std::string affinity_list;  // "0-3,8"
    int allowed_cpus = -1;      // of logical_cpus, those the cgroups allow
    std::string allowed_list;
    int cores = -1;
    int sockets = -1;
    int numa_nodes = -1;
    std::vector<CacheLevel> caches;            // of the first CPU the process may run on
    std::vector<CacheLevel> llc_domains;       // every last-level cache of the machine
    std::vector<std::string> vector_features;  // those of the kernel's targets
    std::string kernel_target;

    std::string compiler;
    std::string build_type;
    std::string build_flags;
    std::string march;  // "native", or the architecture flag, or "" for the default
    bool native = false;
    std::string configuration;  // "primary" or "second"
    std::string version;

    std::string openmp_runtime;  // "libomp", "libgomp" or the library's file name
    std::string openmp_library;  // the file the process loaded
    int openmp_date = 0;         // _OPENMP of the compiler
    int omp_max_threads = 0;
    std::string omp_schedule;  // "dynamic,1"; "static" without a chunk
    std::string omp_proc_bind;
    int omp_places = 0;
    bool omp_dynamic = false;
    long long omp_thread_limit = 0;
    int omp_max_active_levels = 0;
    std::vector<std::pair<std::string, std::string>> environment;  // OMP_*, KMP_*, GOMP_*

    std::string thp;  // the selected mode of transparent huge pages
    double load_start[3] = {-1, -1, -1};
    double load_end[3] = {-1, -1, -1};
    std::string host;
    std::string date_utc;  // ISO 8601, "2026-12-20T16:30:00Z"
};

// Where the system's descriptions are read; tests point them at a fixture.
struct ContextRoots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string topology;  // an hwloc XML file; "" for this machine
};

// Everything at the start of a run: call it before the first timed step.
RunContext collect_context(const ContextRoots& roots = {});
// The load average at the end, after the last timed step.
void finish_context(RunContext* c, const ContextRoots& roots = {});

// "0-3,8" as the CPU numbers it names; empty for a malformed list.
std::vector<int> parse_cpu_list(const std::string& text);
// The machine's topology from hwloc (this machine's, or that of an XML file):
// CPU model, counts, the allowed CPUs, the caches of the first of `usable`
// that hwloc knows and allows, the last-level caches. False, with `c`
// untouched, where hwloc cannot load it or the build has no hwloc.
bool read_topology(const std::string& xml, const std::vector<int>& usable, RunContext* c);

// The aligned "machine:" block, a few lines.
void print_machine(std::FILE* out, const RunContext& c);

// The context as the result files hold it.
nlohmann::ordered_json context_json(const RunContext& c);
// Flat key-value pairs, for reports that take strings only (without the
// kernel target, which such a report names on its own).
std::vector<std::pair<std::string, std::string>> context_pairs(const RunContext& c);
