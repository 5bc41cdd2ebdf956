// The run's context as the reports and the result files give it: the
// "machine:" block, the JSON object and the flat pairs.
#include "context.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// A negative count stands for unknown and prints as "?" with the plural word. So -1 gives "?
// cores", 0 gives "0 cores" and 1 gives "1 core".
std::string count_text(int n, const char* one, const char* many)
{
    if (n < 0) return std::string("? ") + many;
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The level with a suffix for split caches: level 1 of type "Data" becomes "L1d", of type
// "Instruction" "L1i". Another type adds nothing, so a level 3 cache is plain "L3".
std::string cache_name(const CacheLevel& l)
{
    std::string n = "L" + std::to_string(l.level);
    if (l.type == "Data") n += "d";
    if (l.type == "Instruction") n += "i";
    return n;
}

std::string or_unknown(const std::string& s)
{
    return s.empty() ? "unknown" : s;
}

// Only the first of the three values is tested: a negative one marks the whole reading as unknown.
// load_json follows the same rule, so the text and the JSON agree on when a load is known.
std::string load_text(const double l[3])
{
    if (l[0] < 0) return "unknown";
    char t[64];
    (void)std::snprintf(t, sizeof t, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return t;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The caches in the order of c.caches, then the CPU lists of the last-level domains after a
// semicolon. Without caches the answer is "unknown" and the domains are not looked at.
std::string caches_text(const RunContext& c)
{
    std::string caches;
    for (const CacheLevel& l : c.caches)
        caches += (caches.empty() ? "" : ", ") + cache_name(l) + " " + size_text(l.size_bytes);
    if (caches.empty()) return "unknown";
    // Each domain adds a blank and its CPU list, so this text is empty exactly when llc_domains
    // is. That makes the check below enough to guard llc_domains[0], whose name stands for all the
    // domains: lists 0-7 and 8-15 at level 3 give "; L3 domains 0-7 8-15".
    std::string domains;
    for (const CacheLevel& l : c.llc_domains) domains += " " + l.shared_cpu_list;
    if (!domains.empty()) caches += "; " + cache_name(c.llc_domains[0]) + " domains" + domains;
    return caches;
}

// The allowed count is shown only when it is known and differs from the logical CPUs: with 16
// logical and 8 allowed the text has "8 allowed" and its list, with 16 and 16 it has neither. The
// brackets around that choice are needed, as + binds tighter than ?:. Both the machine block and
// the flat pairs take their CPU text from here.
std::string cpus_text(const RunContext& c)
{
    return or_unknown(c.cpu_model) + "; " +
           count_text(c.logical_cpus, "logical CPU", "logical CPUs") + ", " +
           count_text(c.affinity_cpus, "usable", "usable") + " (" + c.affinity_list + "), " +
           (c.allowed_cpus >= 0 && c.allowed_cpus != c.logical_cpus
                ? count_text(c.allowed_cpus, "allowed", "allowed") + " (" + c.allowed_list + "), "
                : "") +
           count_text(c.cores, "core", "cores") + ", " +
           count_text(c.sockets, "socket", "sockets") + ", " +
           count_text(c.numa_nodes, "NUMA node", "NUMA nodes");
}

// Unknown counts become null, so a reader of the JSON can tell them from a real 0. The parameter
// is long long so that cache sizes in bytes fit as well as CPU counts.
nlohmann::ordered_json count_json(long long n)
{
    return n < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(n);
}

// Empty text means unknown here as in or_unknown, but the JSON gets null where the text report
// prints the word.
nlohmann::ordered_json text_json(const std::string& s)
{
    return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

nlohmann::ordered_json load_json(const double l[3])
{
    if (l[0] < 0) return nullptr;
    return nlohmann::ordered_json::array({l[0], l[1], l[2]});
}

}  // namespace

// The longer texts are built as named strings first, since the c_str() pointers given to fprintf
// must stay valid during the call. The temporary from joined() lives until the end of that same
// statement, which is just long enough; its pointer must not be stored before the call.
void print_machine(std::FILE* out, const RunContext& c)
{
    const std::string caches = caches_text(c), cpus = cpus_text(c);
    // The -march part appears only when c.march is set, so a build without it reads "portable, "
    // or "native, " followed directly by the configuration.
    const std::string build = c.compiler + ", " + c.build_type + ", " +
                              (c.native ? "native" : "portable") +
                              (c.march.empty() ? "" : " (-march=" + c.march + ")") + ", " +
                              c.configuration + " configuration, vantor " + c.version;
    const std::string openmp = c.openmp_runtime + " (OpenMP " + std::to_string(c.openmp_date) +
                               "), " + std::to_string(c.omp_max_threads) + " threads, schedule " +
                               c.omp_schedule + ", proc_bind " + c.omp_proc_bind + ", " +
                               count_text(c.omp_places, "place", "places");
    // Only the load at the start is printed here; context_json gives the one at the end too.
    const std::string system = or_unknown(c.host) + ", THP " + or_unknown(c.thp) + ", load " +
                               load_text(c.load_start) + ", " + c.date_utc;
    (void)std::fprintf(out,
                       "machine:\n"
                       "  cpu     %s\n"
                       "  caches  %s\n"
                       "  vector  %s; kernel %s\n"
                       "  build   %s\n"
                       "  openmp  %s\n"
                       "  system  %s\n",
                       cpus.c_str(), caches.c_str(),
                       c.vector_features.empty() ? "unknown" : joined(c.vector_features).c_str(),
                       c.kernel_target.c_str(), build.c_str(), openmp.c_str(), system.c_str());
}

// The ordered JSON type keeps the keys in the order written here. A braced list becomes an object
// when each of its items is a pair that starts with a string, so one item of another shape would
// turn its whole block into an array.
nlohmann::ordered_json context_json(const RunContext& c)
{
    // Used for both the caches and the last-level domains, so the two have the same fields.
    // Starting from array() makes an empty list [] instead of null.
    const auto caches = [](const std::vector<CacheLevel>& levels) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const CacheLevel& l : levels)
            out.push_back({{"level", l.level},
                           {"type", l.type},
                           {"size_bytes", count_json(l.size_bytes)},
                           {"shared_cpu_list", l.shared_cpu_list}});
        return out;
    };
    // Starting from object() gives {} when no variable was recorded, where a default value would
    // be null. A name met twice keeps its later value.
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (const auto& [k, v] : c.environment) env[k] = v;
    return {
        {"vantor_version", c.version},
        {"date_utc", c.date_utc},
        {"host", text_json(c.host)},
        {"cpu",
         {{"model", text_json(c.cpu_model)},
          {"logical_cpus", count_json(c.logical_cpus)},
          {"affinity_cpus", count_json(c.affinity_cpus)},
          {"affinity_list", text_json(c.affinity_list)},
          {"allowed_cpus", count_json(c.allowed_cpus)},
          {"allowed_list", text_json(c.allowed_list)},
          {"cores", count_json(c.cores)},
          {"sockets", count_json(c.sockets)},
          {"numa_nodes", count_json(c.numa_nodes)},
          {"caches", caches(c.caches)},
          {"llc_domains", caches(c.llc_domains)},
          {"vector_features", c.vector_features}}},
        {"kernel_target", c.kernel_target},
        {"build",
         {{"compiler", c.compiler},
          {"build_type", c.build_type},
          {"flags", c.build_flags},
          {"march", text_json(c.march)},
          {"native", c.native},
          {"configuration", c.configuration}}},
        {"openmp",
         {{"runtime", c.openmp_runtime},
          {"library", text_json(c.openmp_library)},
          {"openmp_date", c.openmp_date},
          {"max_threads", c.omp_max_threads},
          {"schedule", c.omp_schedule},
          {"proc_bind", c.omp_proc_bind},
          {"places", c.omp_places},
          {"dynamic", c.omp_dynamic},
          {"thread_limit", c.omp_thread_limit},
          {"max_active_levels", c.omp_max_active_levels},
          {"environment", env}}},
        {"thp", text_json(c.thp)},
        {"load_average", {{"start", load_json(c.load_start)}, {"end", load_json(c.load_end)}}},
    };
}

// Every value is plain text here, so numbers and flags are folded into sentences. The CPU and
// cache texts come from the same helpers as the machine block and read the same in both places.
std::vector<std::pair<std::string, std::string>> context_pairs(const RunContext& c)
{
    return {
        {"vantor_version", c.version},
        {"vantor_build", c.build_type + ", " + (c.native ? "native" : "portable") + ", " +
                             c.configuration + " configuration"},
        {"vantor_build_flags", c.build_flags},
        {"compiler", c.compiler},
        {"cpu_topology", cpus_text(c)},
        {"cache_sizes", caches_text(c)},
        {"vector_features", joined(c.vector_features)},
        {"openmp", c.openmp_runtime + " (" + c.openmp_library + "), " +
                       std::to_string(c.omp_max_threads) + " threads, schedule " + c.omp_schedule +
                       ", proc_bind " + c.omp_proc_bind},
        {"thp", or_unknown(c.thp)},
    };
}
