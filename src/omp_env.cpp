#include "omp_env.h"

#include "text.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

int max_threads()
{
    return std::min(omp_get_thread_limit(), MAX_THREADS);
}

namespace {

// The accepted forms are those that libomp 14 and libgomp 12 both take as
// written; each runtime alone accepts more (libgomp "+3", libomp "3,,2"),
// and what one ignores with a warning the other may reject or misread.

bool num_threads_ok(const std::string& text)
{
    long long v;
    for (const std::string& item : split(text, ','))
        if (!whole(trimmed(item), 1, MAX_THREADS, &v)) return false;
    return true;
}

bool proc_bind_ok(const std::string& text)
{
    const std::string t = lower(trimmed(text));
    if (t == "true" || t == "false") return true;
    for (const std::string& item : split(t, ','))
        if (item != "primary" && item != "master" && item != "close" && item != "spread")
            return false;
    return true;
}

// The CPU numbers that the place grammar's pieces cover: lo to hi.
struct Span {
    long long lo, hi;
};

// NUM[:LEN[:STRIDE]] of p, the members widened by the interval.
bool interval(const std::string& text, Span base, bool has_num, Span* out)
{
    const std::vector<std::string> f = split(text, ':');
    if (f.size() > 3) return false;
    long long num = 0, len = 1, stride = 1;
    if (has_num && !whole(f[0], 0, INT_MAX, &num)) return false;
    if (!has_num && !f[0].empty()) return false;
    if (f.size() >= 2 && !whole(f[1], 1, INT_MAX, &len)) return false;
    if (f.size() == 3) {
        const bool negative = !f[2].empty() && f[2][0] == '-';
        if (!whole(negative ? f[2].substr(1) : f[2], 0, INT_MAX, &stride)) return false;
        if (negative) stride = -stride;
    }
    const long long reach = (len - 1) * stride;
    out->lo = base.lo + num + std::min(0LL, reach);
    out->hi = base.hi + num + std::max(0LL, reach);
    return true;
}

bool places_ok(const std::string& text, long long cpus)
{
    const std::string t = lower(text);
    for (const char* name : {"threads", "cores", "ll_caches", "numa_domains", "sockets"}) {
        const std::size_t n = std::strlen(name);
        if (t.compare(0, n, name) != 0) continue;
        if (t.size() == n) return true;
        long long count;
        return t[n] == '(' && t.back() == ')' &&
               whole(t.substr(n + 1, t.size() - n - 2), 1, INT_MAX, &count);
    }
    // {RES,...}[:LEN[:STRIDE]] items, RES being [!]NUM[:LEN[:STRIDE]]; an
    // exclusion needs something before it to remove.
    std::size_t at = 0;
    bool first_place = true;
    while (at < t.size()) {
        const bool excluded = t[at] == '!';
        if (excluded && first_place) return false;
        at += excluded ? 1 : 0;
        if (at >= t.size() || t[at] != '{') return false;
        const std::size_t close = t.find('}', at);
        if (close == std::string::npos) return false;
        Span place{LLONG_MAX, LLONG_MIN};
        bool first_res = true;
        for (std::string res : split(t.substr(at + 1, close - at - 1), ',')) {
            const bool out = !res.empty() && res[0] == '!';
            if (out && first_res) return false;
            Span s;
            if (!interval(out ? res.substr(1) : res, Span{0, 0}, true, &s)) return false;
            place = Span{std::min(place.lo, s.lo), std::max(place.hi, s.hi)};
            first_res = false;
        }
        const std::size_t end = std::min(t.find(",{", close), t.find(",!", close));
        const std::string tail =
            t.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
        Span all = place;
        if (!tail.empty() && !interval(tail, place, false, &all)) return false;
        if (all.lo < 0 || all.hi >= cpus) return false;
        first_place = false;
        at = end == std::string::npos ? t.size() : end + 1;
    }
    return !first_place;
}

// A thread's stack: below 16 KiB libgomp refuses and libomp warns; far above
// 1 GiB one mmap per thread may exceed what the machine can commit (64G for
// 3 threads on 23 GB here), and libomp then aborts while forming the team.
// 1 GiB each is 8 TiB of address space for MAX_THREADS threads.
constexpr long long MIN_STACK_BYTES = 16LL << 10;
constexpr long long MAX_STACK_BYTES = 1LL << 30;

// A whole number with an optional unit (B, K, M or G, either case; K
// without one), as both runtimes read it.
bool stack_size_ok(const std::string& text)
{
    std::string t = lower(trimmed(text));
    long long unit = 1LL << 10;
    if (!t.empty() && std::isalpha(static_cast<unsigned char>(t.back()))) {
        const char u = t.back();
        unit = u == 'b'   ? 1
               : u == 'k' ? 1LL << 10
               : u == 'm' ? 1LL << 20
               : u == 'g' ? 1LL << 30
                          : 0;
        if (unit == 0) return false;
        t.pop_back();
        t = trimmed(t);
    }
    long long v;
    return whole(t, 0, MAX_STACK_BYTES, &v) && v * unit >= MIN_STACK_BYTES &&
           v * unit <= MAX_STACK_BYTES;
}

constexpr int MONOTONIC = static_cast<int>(0x80000000u);

int base_kind(int kind)
{
    return kind & ~MONOTONIC;
}

// The form the runtime would report for (kind, chunk): static and auto carry
// no modifier, auto no chunk, and static without a chunk reports 0.
Schedule canonical(int kind, int chunk)
{
    const int base = base_kind(kind);
    if (base == omp_sched_static || base == omp_sched_auto) kind = base;
    if (base == omp_sched_auto) chunk = 0;
    if (base == omp_sched_static && chunk < 1) chunk = 0;
    if ((base == omp_sched_dynamic || base == omp_sched_guided) && chunk < 1) chunk = 1;
    return Schedule{kind, chunk};
}

constexpr const char* VARIABLES[] = {"OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OMP_SCHEDULE",
                                     "OMP_PROC_BIND",   "OMP_PLACES",       "OMP_STACKSIZE",
                                     "KMP_STACKSIZE"};

// The message for one variable's value, or an empty string.
std::string variable_error(const std::string& name, const char* v, long long cpus)
{
    auto bad = [&](const std::string& what) { return name + "=" + quoted(v) + " is not " + what; };
    long long limit;
    Schedule s;
    std::string why;
    if (name == "OMP_NUM_THREADS" && !num_threads_ok(v))
        return bad("a whole number from 1 to " + std::to_string(MAX_THREADS) +
                   " or a list of them separated by commas");
    if (name == "OMP_THREAD_LIMIT" && !whole(trimmed(v), 1, INT_MAX, &limit))
        return bad("a whole number from 1 to 2147483647");
    if (name == "OMP_SCHEDULE" && !parse_schedule(v, &s, &why)) return bad("a schedule: " + why);
    if (name == "OMP_PROC_BIND" && !proc_bind_ok(v))
        return bad(
            "true, false or a list of primary, master, close and spread separated by "
            "commas");
    if ((name == "OMP_STACKSIZE" || name == "KMP_STACKSIZE") && !stack_size_ok(v))
        return bad(
            "a stack size from 16K to 1G: a whole number of kilobytes, or one followed by "
            "B, K, M or G");
    if (name == "OMP_PLACES" && !places_ok(v, cpus))
        return bad(
            "threads, cores, ll_caches, numa_domains or sockets (with an optional count, "
            "as in cores(4)) or a list of places such as {0,1},{2,3} or {0:2}:4:2 of CPUs "
            "0 to " +
            std::to_string(cpus - 1));
    return "";
}

long long cpu_count()
{
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    return cpus > 0 ? cpus : 1;
}

// The first message, found before any library's constructor ran.
char* early_error = nullptr;

// libgomp reads its variables in its constructor, before main, and warns of
// a bad one there; an entry of the executable's preinit array runs before
// every library's constructor. Each bad variable is taken out of the
// environment, so that no runtime sees it, and main reports the first.
void check_before_the_libraries(int /*argc*/, char** /*argv*/, char** envp)
{
    if (envp == nullptr) return;
    const long long cpus = cpu_count();
    for (const char* name : VARIABLES) {
        const std::size_t n = std::strlen(name);
        for (char** e = envp; *e != nullptr;) {
            if (std::strncmp(*e, name, n) != 0 || (*e)[n] != '=') {
                e++;
                continue;
            }
            const std::string message = variable_error(name, *e + n + 1, cpus);
            if (message.empty()) {
                e++;
                continue;
            }
            if (early_error == nullptr) early_error = strdup(message.c_str());
            for (char** f = e; *f != nullptr; f++) *f = *(f + 1);
        }
    }
}

__attribute__((section(".preinit_array"),
               used)) void (*const preinit_entry)(int, char**, char**) = check_before_the_libraries;

}  // namespace

std::string omp_environment_error()
{
    if (early_error != nullptr) return early_error;
    const long long cpus = cpu_count();
    for (const char* name : VARIABLES) {
        const char* v = std::getenv(name);
        if (v == nullptr) continue;
        std::string message = variable_error(name, v, cpus);
        if (!message.empty()) return message;
    }
    return "";
}

int check_omp_environment(std::FILE* out, const char* prefix)
{
    return status_of(omp_environment_error(), out, prefix);
}

bool parse_schedule(const std::string& text, Schedule* out, std::string* why)
{
    std::string rest = lower(trimmed(text));
    int modifier = 0;
    bool has_modifier = false;
    for (const char* m : {"monotonic:", "nonmonotonic:"}) {
        if (rest.compare(0, std::strlen(m), m) == 0) {
            has_modifier = true;
            modifier = m[0] == 'm' ? MONOTONIC : 0;
            rest = rest.substr(std::strlen(m));
        }
    }
    const std::size_t comma = rest.find(',');
    const std::string name = rest.substr(0, comma);
    int kind;
    if (name == "static") kind = omp_sched_static;
    else if (name == "dynamic") kind = omp_sched_dynamic;
    else if (name == "guided") kind = omp_sched_guided;
    else if (name == "auto") kind = omp_sched_auto;
    else {
        *why = "the kind must be static, dynamic, guided or auto";
        return false;
    }
    if (has_modifier && kind != omp_sched_dynamic && kind != omp_sched_guided) {
        *why = "only dynamic and guided take a modifier";
        return false;
    }
    long long chunk = 0;
    if (comma != std::string::npos) {
        if (kind == omp_sched_auto) {
            *why = "auto takes no chunk size";
            return false;
        }
        // libomp lowers 2147483647 by one.
        if (!whole(rest.substr(comma + 1), 1, INT_MAX - 1, &chunk)) {
            *why = "the chunk size must be a whole number from 1 to 2147483646";
            return false;
        }
    }
    *out = canonical(kind | modifier, static_cast<int>(chunk));
    return true;
}

Schedule current_schedule()
{
    omp_sched_t kind;
    int chunk;
    omp_get_schedule(&kind, &chunk);
    return canonical(static_cast<int>(kind), chunk);
}

void apply(Schedule s)
{
    omp_set_schedule(static_cast<omp_sched_t>(s.kind), s.chunk);
}

std::string kind_text(int kind)
{
    std::string t = (kind & MONOTONIC) != 0 ? "monotonic:" : "";
    switch (base_kind(kind)) {
    case omp_sched_static: return t + "static";
    case omp_sched_dynamic: return t + "dynamic";
    case omp_sched_guided: return t + "guided";
    case omp_sched_auto: return t + "auto";
    default: return t + "kind" + std::to_string(base_kind(kind));
    }
}

std::string schedule_text(Schedule s)
{
    return kind_text(s.kind) + (s.chunk > 0 ? "," + std::to_string(s.chunk) : "");
}
