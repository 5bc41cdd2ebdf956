/*
 * Finds out whether a team of OpenMP threads has enough CPUs, and words a warning when it has not.
 * Each thread of a freshly opened team adds its own affinity mask to one shared set, whose size is
 * then weighed against the number of threads and the online CPUs. An unknown CPU count is carried
 * as 0 and silences the warning.
 */
#include "binding.h"

#include "text.h"

#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The calling thread's mask, OR-ed into `all` (a set of `slots` CPUs);
// false when it cannot be read.
bool add_mask(cpu_set_t* all, int slots)
{
    const std::size_t size = CPU_ALLOC_SIZE(slots);
    cpu_set_t* mine = CPU_ALLOC(slots);
    if (mine == nullptr) return false;
    CPU_ZERO_S(size, mine);
    // Pid 0 means the calling thread, not the whole process, so each thread of the team has to
    // make this call itself.
    const bool ok = sched_getaffinity(0, size, mine) == 0;
    if (ok) CPU_OR_S(size, all, all, mine);
    CPU_FREE(mine);
    return ok;
}

// OMP_PLACES, or an OMP_PROC_BIND other than false: the runtime was asked to
// bind the threads, so a narrow mask of theirs is by request.
bool runtime_asked_to_bind()
{
    const char* places = std::getenv("OMP_PLACES");
    const char* bind = std::getenv("OMP_PROC_BIND");
    if (places != nullptr && places[strspn(places, " \t")] != '\0') return true;
    if (bind == nullptr) return false;
    const char* word = bind + strspn(bind, " \t");
    return *word != '\0' && strncasecmp(word, "false", 5) != 0;
}

}  // namespace

Binding team_binding(int threads, std::string* mask)
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN), configured = sysconf(_SC_NPROCESSORS_CONF);
    // A failed count becomes 0, which narrowed() can never find larger than `cpus`. If the
    // allocation below fails, this value is returned with `cpus` 0, that is, unknown.
    Binding b{0, 0, online > 0 ? static_cast<int>(online) : 0};
    // Room for every configured CPU, at least the kernel's default set.
    const int slots = configured > 1024 ? static_cast<int>(configured) : 1024;
    cpu_set_t* all = CPU_ALLOC(slots);
    if (all == nullptr) return b;
    const std::size_t size = CPU_ALLOC_SIZE(slots);
    CPU_ZERO_S(size, all);
    int team = 0;
    bool ok = true;
#pragma omp parallel num_threads(threads) default(none) shared(all, slots, team, ok)
    {
#pragma omp critical(vantor_binding)
        {
            // The critical section guards the shared set as well as `ok` and `team`. One failed
            // read leaves `ok` false for good.
            ok = add_mask(all, slots) && ok;
            team++;
        }
    }
    // Counted rather than copied from `threads`, since the runtime may start fewer than requested.
    b.threads = team;
    b.cpus = ok ? CPU_COUNT_S(size, all) : 0;
    if (mask != nullptr) {
        mask->clear();
        for (int c = 0; ok && c < slots; c++) {
            if (!CPU_ISSET_S(c, size, all)) continue;
            // Growing fills skipped CPUs with '0', so the string ends at the highest allowed one:
            // CPUs 0 and 3 give "1001".
            mask->resize(static_cast<std::size_t>(c) + 1, '0');
            mask->back() = '1';
        }
    }
    CPU_FREE(all);
    return b;
}

bool narrowed(const Binding& b)
{
    return b.cpus > 0 && b.cpus < b.online;
}

std::string binding_warning(const Binding& b, const std::string& bound_fix)
{
    if (b.cpus == 0 || b.threads <= b.cpus) return "";
    const std::string threads = std::to_string(b.threads) + " threads";
    if (narrowed(b))
        return threads + " but the affinity mask allows " + std::to_string(b.cpus) + " of this " +
               "machine's " + counted(b.online, "CPU", "CPUs") + ", so threads share CPUs; " +
               bound_fix;
    return threads + " on this machine's " + counted(b.online, "CPU", "CPUs") +
           ", so threads share CPUs; run at most " + counted(b.cpus, "thread", "threads");
}

void warn_binding(const char* prefix, int threads, bool bound_only)
{
    // Asked before the team is opened, so a requested binding costs no parallel region.
    if (bound_only && runtime_asked_to_bind()) return;
    const Binding b = team_binding(threads);
    if (bound_only && !narrowed(b)) return;
    const std::string warning =
        binding_warning(b, "widen it (taskset, numactl, the launcher's binding) or run at most " +
                               counted(b.cpus, "thread", "threads"));
    if (!warning.empty()) (void)std::fprintf(stderr, "%swarning: %s\n", prefix, warning.c_str());
}
