// The choice of the kernel's vector target: the best that this build has and
// this CPU supports, or the one named.
#include "kernel_target.h"
#include "vantor.h"

#include <hwy/targets.h>

#include <algorithm>
#include <cctype>

namespace {

// The compiled targets that this CPU runs, best first.
int supported_targets(KernelTarget* out) noexcept
{
    const std::int64_t cpu = hwy::SupportedTargets();
    KernelTarget compiled[MAX_KERNEL_TARGETS];
    const int m = compiled_kernels(compiled, MAX_KERNEL_TARGETS);
    int n = 0;
    for (int j = 0; j < m; j++) {
        const KernelTarget t = compiled[j];
        if ((t.target & cpu) == 0) continue;
        bool seen = false;
        for (int i = 0; i < n; i++) seen = seen || out[i].target == t.target;
        if (!seen && n < MAX_KERNEL_TARGETS) out[n++] = t;
    }
    // Lower bits are better targets.
    std::sort(out, out + n,
              [](const KernelTarget& a, const KernelTarget& b) { return a.target < b.target; });
    return n;
}

KernelTarget best_target() noexcept
{
    KernelTarget all[MAX_KERNEL_TARGETS];
    supported_targets(all);
    return all[0];   // the baseline target is always compiled and supported
}

// Set before main runs and changed only by kernel_use, between runs.
KernelTarget chosen = best_target();

bool same_name(const char* a, const char* b)
{
    for (; *a && *b; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}  // namespace

const char* kernel_target()
{
    return hwy::TargetName(chosen.target);
}

int kernel_targets(const char** names, int max)
{
    KernelTarget all[MAX_KERNEL_TARGETS];
    const int n = supported_targets(all);
    const int written = std::min(n, max);
    for (int i = 0; i < written; i++) names[i] = hwy::TargetName(all[i].target);
    return written;
}

bool kernel_use(const char* name)
{
    KernelTarget all[MAX_KERNEL_TARGETS];
    const int n = supported_targets(all);
    for (int i = 0; i < n; i++)
        if (same_name(name, hwy::TargetName(all[i].target))) {
            chosen = all[i];
            return true;
        }
    return false;
}

BlockUpdate chosen_block()
{
    return chosen.block;
}
