#include "context.h"
#include "kernel.h"

#include "omp_env.h"
#include "text.h"
#include "vantor.h"

#include <dlfcn.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#if __has_include("vantor_version.h")
#include "vantor_version.h"
#endif
#ifndef VANTOR_VERSION
#define VANTOR_VERSION "unknown"
#endif
#ifndef VANTOR_BUILD_TYPE
#define VANTOR_BUILD_TYPE "unknown"
#endif
#ifndef VANTOR_BUILD_FLAGS
#define VANTOR_BUILD_FLAGS ""
#endif
#ifndef VANTOR_NATIVE_BUILD
#define VANTOR_NATIVE_BUILD 0
#endif

extern char** environ;

namespace {

// The file's first line, or "" when it cannot be read.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    return line;
}

// What surrounds a line of a file or a library's text.
std::string trim(const std::string& s)
{
    return trimmed(s, " \t\r\n");
}

// The value of the first "key : value" line of /proc/cpuinfo with one of keys.
std::string cpuinfo_value(const std::string& proc, std::initializer_list<const char*> keys)
{
    std::ifstream in(proc + "/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        for (const char* k : keys)
            if (key == k) return trim(line.substr(colon + 1));
    }
    return "";
}

std::string cpu_list_text(const std::vector<int>& cpus)
{
    std::string out;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) j++;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[i]);
        if (j > i) out += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

// The flags that decide which of the kernel's vector targets can run.
void read_features(const std::string& proc, RunContext* c)
{
    static const char* const wanted[] = {"sse4_2",      "avx",      "avx2",     "fma",
                                         "avx512f",     "avx512bw", "avx512dq", "avx512vl",
                                         "avx512_vnni", "asimd",    "sve",      "sve2"};
    std::istringstream flags(cpuinfo_value(proc, {"flags", "Features"}));
    std::set<std::string> have;
    std::string f;
    while (flags >> f) have.insert(f);
    for (const char* w : wanted)
        if (have.count(w) != 0) c->vector_features.emplace_back(w);
}

void read_load(const std::string& proc, double out[3])
{
    std::ifstream in(proc + "/loadavg");
    double l[3];
    if (in >> l[0] >> l[1] >> l[2]) std::copy(l, l + 3, out);
}

std::string proc_bind_text(omp_proc_bind_t b)
{
    switch (b) {
    case omp_proc_bind_false: return "false";
    case omp_proc_bind_true: return "true";
    case omp_proc_bind_master: return "primary";
    case omp_proc_bind_close: return "close";
    case omp_proc_bind_spread: return "spread";
    }
    return "unknown";
}

void read_openmp(RunContext* c)
{
    c->openmp_date = _OPENMP;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&omp_get_max_threads), &info) != 0 &&
        info.dli_fname != nullptr) {
        char* real = realpath(info.dli_fname, nullptr);
        c->openmp_library = real != nullptr ? real : info.dli_fname;
        std::free(real);
    }
    const std::string file = c->openmp_library.substr(c->openmp_library.rfind('/') + 1);
    c->openmp_runtime = file.rfind("libomp", 0) == 0    ? "libomp"
                        : file.rfind("libgomp", 0) == 0 ? "libgomp"
                                                        : file;
    c->omp_max_threads = omp_get_max_threads();
    c->omp_schedule = schedule_text(current_schedule());
    c->omp_proc_bind = proc_bind_text(omp_get_proc_bind());
    c->omp_places = omp_get_num_places();
    c->omp_dynamic = omp_get_dynamic() != 0;
    c->omp_thread_limit = omp_get_thread_limit();
    c->omp_max_active_levels = omp_get_max_active_levels();
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        const std::string kv = *e;
        if (kv.rfind("OMP_", 0) != 0 && kv.rfind("KMP_", 0) != 0 && kv.rfind("GOMP_", 0) != 0)
            continue;
        const auto eq = kv.find('=');
        c->environment.emplace_back(kv.substr(0, eq),
                                    eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    std::sort(c->environment.begin(), c->environment.end());
}

std::string compiler_text()
{
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown";
#endif
}

std::string march_of(const std::string& flags)
{
    std::istringstream words(flags);
    std::string w, march;
    while (words >> w)
        if (w.rfind("-march=", 0) == 0) march = w.substr(7);
    return march;
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char text[32] = "";
    if (gmtime_r(&now, &tm) != nullptr)
        (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string count_text(int n, const char* one, const char* many)
{
    if (n < 0) return std::string("? ") + many;
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string size_text(long long bytes)
{
    if (bytes < 0) return "?";
    if (bytes >= (1LL << 20) && bytes % (1LL << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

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

std::string caches_text(const RunContext& c)
{
    std::string caches;
    for (const CacheLevel& l : c.caches)
        caches += (caches.empty() ? "" : ", ") + cache_name(l) + " " + size_text(l.size_bytes);
    if (caches.empty()) return "unknown";
    std::string domains;
    for (const CacheLevel& l : c.llc_domains) domains += " " + l.shared_cpu_list;
    if (!domains.empty()) caches += "; " + cache_name(c.llc_domains[0]) + " domains" + domains;
    return caches;
}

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

nlohmann::ordered_json count_json(long long n)
{
    return n < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(n);
}

nlohmann::ordered_json text_json(const std::string& s)
{
    return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s);
}

nlohmann::ordered_json load_json(const double l[3])
{
    if (l[0] < 0) return nullptr;
    return nlohmann::ordered_json::array({l[0], l[1], l[2]});
}

// A CPU number of a list, -1 for anything else.
int cpu_number(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return -1;
    return static_cast<int>(v);
}

}  // namespace

std::vector<int> parse_cpu_list(const std::string& text)
{
    std::vector<int> cpus;
    std::istringstream parts(trim(text));
    std::string part;
    while (std::getline(parts, part, ',')) {
        const auto dash = part.find('-', 1);
        const int a = cpu_number(part.substr(0, dash));
        const int b = dash == std::string::npos ? a : cpu_number(part.substr(dash + 1));
        if (a < 0 || b < a || b - a > 1 << 20) return {};
        for (int i = a; i <= b; i++) cpus.push_back(i);
    }
    return cpus;
}

RunContext collect_context(const ContextRoots& roots)
{
    RunContext c;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> usable;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set)) usable.push_back(i);
    // Once the OpenMP runtime has bound this thread to its first place, the
    // CPUs of the process are those of all the places.
    if (static_cast<int>(usable.size()) < omp_get_num_procs() && omp_get_num_places() > 0) {
        std::set<int> all;
        for (int place = 0; place < omp_get_num_places(); place++) {
            std::vector<int> ids(static_cast<std::size_t>(omp_get_place_num_procs(place)));
            omp_get_place_proc_ids(place, ids.data());
            all.insert(ids.begin(), ids.end());
        }
        if (all.size() > usable.size()) usable.assign(all.begin(), all.end());
    }
    if (!usable.empty()) {
        c.affinity_cpus = static_cast<int>(usable.size());
        c.affinity_list = cpu_list_text(usable);
    }
    read_topology(roots.topology, usable, &c);
    if (c.logical_cpus < 0) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0 && n <= INT_MAX) c.logical_cpus = static_cast<int>(n);
    }
    if (c.cpu_model.empty())
        c.cpu_model = cpuinfo_value(roots.proc, {"model name", "Model", "Hardware", "cpu model"});
    read_features(roots.proc, &c);
    c.kernel_target = kernel_target();

    c.compiler = compiler_text();
    c.build_type = VANTOR_BUILD_TYPE;
    c.build_flags = trim(VANTOR_BUILD_FLAGS);
    c.march = march_of(c.build_flags);
    c.native = VANTOR_NATIVE_BUILD != 0;
#ifdef MODEL_CPU
    c.configuration = "second";
#else
    c.configuration = "primary";
#endif
    c.version = VANTOR_VERSION;
    read_openmp(&c);

    const std::string thp = first_line(roots.sys + "/kernel/mm/transparent_hugepage/enabled");
    const auto open = thp.find('['), close = thp.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
        c.thp = thp.substr(open + 1, close - open - 1);
    read_load(roots.proc, c.load_start);
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0) c.host = host;
    c.date_utc = utc_now();
    return c;
}

void finish_context(RunContext* c, const ContextRoots& roots)
{
    read_load(roots.proc, c->load_end);
}

void print_machine(std::FILE* out, const RunContext& c)
{
    const std::string caches = caches_text(c), cpus = cpus_text(c);
    const std::string build = c.compiler + ", " + c.build_type + ", " +
                              (c.native ? "native" : "portable") +
                              (c.march.empty() ? "" : " (-march=" + c.march + ")") + ", " +
                              c.configuration + " configuration, vantor " + c.version;
    const std::string openmp = c.openmp_runtime + " (OpenMP " + std::to_string(c.openmp_date) +
                               "), " + std::to_string(c.omp_max_threads) + " threads, schedule " +
                               c.omp_schedule + ", proc_bind " + c.omp_proc_bind + ", " +
                               count_text(c.omp_places, "place", "places");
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

nlohmann::ordered_json context_json(const RunContext& c)
{
    const auto caches = [](const std::vector<CacheLevel>& levels) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const CacheLevel& l : levels)
            out.push_back({{"level", l.level},
                           {"type", l.type},
                           {"size_bytes", count_json(l.size_bytes)},
                           {"shared_cpu_list", l.shared_cpu_list}});
        return out;
    };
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
