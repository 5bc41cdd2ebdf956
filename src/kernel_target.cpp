// The choice of the kernel's vector target: the best that this build has and
// this CPU supports, or the one named.
#include "kernel_target.h"
#include "kernel.h"

#include <hwy/targets.h>

#include <algorithm>
#include <cctype>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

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
    return all[0];  // the baseline target is always compiled and supported
}

// Set before main runs and changed only by kernel_use, between runs.
KernelTarget chosen = best_target();

// Bytes of the L2 cache of one core as the processor reports it (CPUID
// leaf 0x80000006, which AMD and Intel both fill), or 0. From CPUID rather
// than sysfs: one instruction, no file to open or parse at start-up; only
// the x86 targets march columns, so elsewhere nothing asks.
std::size_t l2_bytes() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000006u) return 0;
    if (__get_cpuid(0x80000006u, &eax, &ebx, &ecx, &edx) == 0) return 0;
    return static_cast<std::size_t>(ecx >> 16) << 10;  // KiB in bits 31..16
#else
    return 0;
#endif
}

std::size_t machine_budget() noexcept
{
    const std::size_t l2 = l2_bytes();
    return l2 > 0 ? l2 / 4 : std::size_t{64} << 10;
}

std::size_t budget = machine_budget();
int forced_columns = 0;  // set_segment_columns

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
    constexpr std::size_t halos = std::size_t{2} * HALF_LENGTH, rows = halos + 1;
    const std::size_t row_bytes =
        (static_cast<std::size_t>(std::max(row_points, 0)) + halos) * sizeof(float);
    const std::size_t planes = budget / (rows * row_bytes);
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

int segment_columns()
{
    return forced_columns;
}

void set_segment_columns(int columns)
{
    forced_columns = std::clamp(columns, 0, MAX_SEGMENT_COLUMNS);
}
