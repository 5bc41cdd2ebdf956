/*
 * Takes a snapshot of the machine, the build and the OpenMP runtime into one RunContext.
 * collect_context finds the usable CPUs first, because the topology reader needs them, and then
 * fills what the topology left open from sysconf and cpuinfo. The helpers read text files, the
 * environment or the OpenMP API, and a source that can't be read leaves its field unknown instead
 * of stopping the run. finish_context later adds the closing load average to the same object.
 */
#include "context.h"
#include "kernel.h"

#include "omp_env.h"
#include "text.h"
#include "vantor.h"

#include <dlfcn.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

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
// Each macro has its own default, so the code builds without the version header and also with one
// that defines just some of them.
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
        // All keys are tried on each line, so the earliest matching line of the file wins and the
        // order of the keys gives no priority. With several processors listed, the value is that
        // of the first one that has it.
        for (const char* k : keys)
            if (key == k) return trim(line.substr(colon + 1));
    }
    return "";
}

// Joins runs of consecutive numbers: 0, 1, 2, 3, 8 becomes "0-3,8". The input must be ascending,
// as both ways of filling it in collect_context ensure; unsorted numbers would merely be split
// into more pieces.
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
    // x86 kernels label the line "flags", Arm kernels "Features". Whole words are compared, so
    // "avx2" doesn't count as "avx".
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
    // The three numbers go through a local array, so a short or missing file leaves the caller's
    // -1 values intact instead of a partial result.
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
    // Looking up the address of a runtime function names the object that provides it in this
    // process, which can differ from the library chosen at link time.
    if (dladdr(reinterpret_cast<void*>(&omp_get_max_threads), &info) != 0 &&
        info.dli_fname != nullptr) {
        // Resolves symbolic links, so the report names the real file. realpath allocates the
        // buffer, hence the free, which accepts the null pointer of a failed call.
        char* real = realpath(info.dli_fname, nullptr);
        c->openmp_library = real != nullptr ? real : info.dli_fname;
        std::free(real);
    }
    // Without a slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole name.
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
        // Splitting at the first equals sign keeps later ones in the value:
        // "KMP_AFFINITY=granularity=fine" gives KMP_AFFINITY and "granularity=fine".
        c->environment.emplace_back(kv.substr(0, eq),
                                    eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    // The order of environ is arbitrary; sorting makes the reports of two runs comparable.
    std::sort(c->environment.begin(), c->environment.end());
}

std::string compiler_text()
{
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested first.
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return std::string("g++ ") + __VERSION__;
#else
    return "unknown";
#endif
}

// The last -march= wins, as it does for the compilers: "-march=x86-64 -march=native" gives
// "native". The result is empty when no such flag is present.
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

// A CPU number of a list, -1 for anything else.
int cpu_number(const std::string& text)
{
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old error would reject
    // a good number.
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
        // The search skips the first character, so the minus of "-3" stays with the number and
        // cpu_number rejects it. In "0-3" the dash at index 1 separates 0 from 3.
        const auto dash = part.find('-', 1);
        const int a = cpu_number(part.substr(0, dash));
        const int b = dash == std::string::npos ? a : cpu_number(part.substr(dash + 1));
        // One bad part discards the whole list: "5-3" and "0,,2" both give an empty result. The
        // span limit keeps a mistyped range from filling memory.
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
        // A set, because places may overlap; it counts each CPU once and hands the numbers on in
        // ascending order, as cpu_list_text needs.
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
    // Has to follow the search for usable CPUs, which select whose caches are described. On
    // failure it leaves c untouched, so the tests below for a negative count and an empty model
    // also cover a build without hwloc.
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
    // Reads the flags stored just above, so the two assignments must keep this order.
    c.march = march_of(c.build_flags);
    c.native = VANTOR_NATIVE_BUILD != 0;
#ifdef MODEL_CPU
    c.configuration = "second";
#else
    c.configuration = "primary";
#endif
    c.version = VANTOR_VERSION;
    read_openmp(&c);

    // The kernel marks the active mode with brackets: "always [madvise] never" yields "madvise".
    const std::string thp = first_line(roots.sys + "/kernel/mm/transparent_hugepage/enabled");
    const auto open = thp.find('['), close = thp.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
        c.thp = thp.substr(open + 1, close - open - 1);
    read_load(roots.proc, c.load_start);
    // Zero-filled and passed as one byte shorter, so the text stays terminated even if gethostname
    // cuts a long name.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0) c.host = host;
    c.date_utc = utc_now();
    return c;
}

void finish_context(RunContext* c, const ContextRoots& roots)
{
    // Fills load_end alone, leaving the opening load in place for comparison.
    read_load(roots.proc, c->load_end);
}
