// The choice of the kernel's vector target: the best that this build has and
// this CPU supports, or the one named.
#include "kernel_target.h"
#include "vantor.h"

#include <hwy/targets.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Bytes of the level-2 data or unified cache of CPU 0, as the kernel
// reports it in sysfs ("1024K"), or 0.
std::size_t l2_bytes() noexcept
{
    for (int index = 0; index < 8; index++) {
        char path[64], text[32];
        auto read = [&](const char* name) {
            (void)std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/%s",
                                index, name);
            std::FILE* f = std::fopen(path, "r");
            if (f == nullptr) return false;
            const bool ok = std::fgets(text, sizeof text, f) != nullptr;
            (void)std::fclose(f);
            return ok;
        };
        if (!read("level") || std::strtol(text, nullptr, 10) != 2) continue;
        if (!read("type") || std::strncmp(text, "Instruction", 11) == 0) continue;
        if (!read("size")) return 0;
        char* unit = nullptr;
        const unsigned long long n = std::strtoull(text, &unit, 10);
        const unsigned long long scale = *unit == 'K' ? 1ULL << 10 : *unit == 'M' ? 1ULL << 20 : 1;
        // A size beyond any cache is a misreading.
        return n > 0 && n <= (1ULL << 40) / scale ? static_cast<std::size_t>(n * scale) : 0;
    }
    return 0;
}

std::size_t machine_budget() noexcept
{
    const std::size_t l2 = l2_bytes();
    return l2 > 0 ? l2 / 4 : std::size_t{64} << 10;
}

std::size_t budget = machine_budget();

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

int chunk_planes(int row_points)
{
    // The row with its two halos, in 64-bit arithmetic: 17 rows of the largest
    // grid's row exceed 32 bits.
    const std::size_t row_bytes = (static_cast<std::size_t>(std::max(row_points, 0)) + 2 * HALF_LENGTH) * sizeof(float);
    const std::size_t planes = budget / ((2 * HALF_LENGTH + 1) * row_bytes);
    return static_cast<int>(std::clamp<std::size_t>(planes, 1, 1 << 20));
}

std::size_t chunk_budget()
{
    return budget;
}

void set_chunk_budget(std::size_t bytes)
{
    budget = bytes > 0 ? bytes : machine_budget();
}
