// vantor-tune's lists and schedules: whole numbers, LIST values and
// ranges, and OpenMP run-time schedules parsed, normalised and printed as
// OMP_SCHEDULE writes them.
#include "tune.h"

#include <omp.h>

#include <climits>
#include <cstring>
#include <set>

namespace tune {

namespace {

constexpr std::size_t MAX_LIST = 100000;

}  // namespace

// Digits only, at most INT_MAX.
int whole_number(const std::string& text, const std::string& what)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        reject(what, ": '", text, "' is not a whole number");
    long long v = 0;
    for (char ch : text) {
        v = v * 10 + (ch - '0');
        if (v > INT_MAX) reject(what, ": ", text, " is too large (at most 2147483647)");
    }
    return static_cast<int>(v);
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// "4,8,16-20,32:16:96": sorted, without duplicates.
std::vector<int> parse_list(const std::string& text, const std::string& option)
{
    std::set<int> values;
    const std::string what = option + " " + text;
    for (const std::string& item : split(text, ',')) {
        if (item.empty()) reject(what, ": empty item");
        if (item[0] == '-') reject(what, ": '", item, "' is negative");
        long long lo, step = 1, hi;
        const std::vector<std::string> colon = split(item, ':');
        const std::size_t dash = item.find('-');
        if (colon.size() == 3) {
            lo = whole_number(colon[0], what);
            step = whole_number(colon[1], what);
            hi = whole_number(colon[2], what);
            if (step < 1) reject(what, ": the step of '", item, "' must be at least 1");
        } else if (colon.size() == 1 && dash != std::string::npos) {
            lo = whole_number(item.substr(0, dash), what);
            hi = whole_number(item.substr(dash + 1), what);
        } else if (colon.size() == 1) {
            lo = hi = whole_number(item, what);
        } else {
            reject(what, ": '", item, "' is neither a value, A-B nor A:STEP:B");
        }
        if (lo > hi) reject(what, ": the range '", item, "' is empty");
        for (long long v = lo; v <= hi; v += step) {
            values.insert(static_cast<int>(v));
            if (values.size() > MAX_LIST)
                reject(what, ": more than ", std::to_string(MAX_LIST), " values");
        }
    }
    return std::vector<int>(values.begin(), values.end());
}

namespace {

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

}  // namespace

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

// OMP_SCHEDULE syntax.
std::string schedule_text(Schedule s)
{
    return kind_text(s.kind) + (s.chunk > 0 ? "," + std::to_string(s.chunk) : "");
}

// [monotonic:|nonmonotonic:]static|dynamic|guided|auto[,chunk]
Schedule parse_schedule(const std::string& text)
{
    const std::string what = "--schedule " + text;
    std::string rest = text;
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
    else
        reject(what, ": the kind must be static, dynamic, guided or auto");
    if (has_modifier && kind != omp_sched_dynamic && kind != omp_sched_guided)
        reject(what, ": only dynamic and guided take a modifier");
    int chunk = 0;
    if (comma != std::string::npos) {
        if (kind == omp_sched_auto) reject(what, ": auto takes no chunk size");
        chunk = whole_number(rest.substr(comma + 1), what);
        if (chunk < 1) reject(what, ": the chunk size must be at least 1");
    }
    return canonical(kind | modifier, chunk);
}

}  // namespace tune
