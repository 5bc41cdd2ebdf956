/*
 * Times a triad over three float arrays, reduces the passes to a median and a spread, and chooses
 * an array length that outgrows the caches. stream_rate feeds the passes of triad_passes to
 * stream_summary, and an empty list comes out as a default StreamRate. beyond_caches_floats
 * answers 0 where memory is short, and a length of 0 in turn yields no passes. Callers therefore
 * recognise a triad that did not run by its empty passes.
 */
#include "stream.h"

#include "clock.h"
#include "run_options.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint64_t BEYOND_CACHES_MIN_BYTES = std::uint64_t{3} << 29;  // 1.5 GiB

// On 2 MiB pages where the system offers them on request, as the kernel's
// fields are: the same TLB reach, and a first touch of gigabytes in a
// fraction of the time.
float* triad_array(std::size_t bytes)
{
    void* p = std::aligned_alloc(64, bytes);
#ifdef MADV_HUGEPAGE
    constexpr std::size_t page = 4096;
    char* const base = static_cast<char*>(p);
    // madvise wants a page-aligned start. A base 64 bytes into a page skips 4032 bytes; an aligned
    // one skips 0, thanks to the outer modulo. The result is ignored because the call is only
    // advice.
    const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(base) % page) % page;
    if (p != nullptr && bytes > skip + page)
        (void)madvise(base + skip, (bytes - skip) / page * page, MADV_HUGEPAGE);
#endif
    return static_cast<float*>(p);
}

// Bytes per second of each pass, in order; empty when n is 0 or the arrays
// cannot be had.
std::vector<double> triad_passes(std::size_t n, int threads, int repeats)
{
    std::vector<double> rates;
    // The bound on n keeps the rounding below from wrapping.
    if (n == 0 || threads < 1 || repeats < 1 || n > (SIZE_MAX - 64) / sizeof(float)) return rates;
    // aligned_alloc is given a multiple of its alignment: 17 floats are 68 bytes and become 128.
    const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
    float* p = triad_array(bytes);
    float* q = triad_array(bytes);
    float* v = triad_array(bytes);
    if (p != nullptr && q != nullptr && v != nullptr) {
        const long long count = static_cast<long long>(n);
#pragma omp parallel for schedule(static) num_threads(threads)
        // A page is normally placed on the NUMA node of the thread that first writes it, so
        // schedule and thread count must stay the same as in the timed loop.
        for (long long i = 0; i < count; i++) {
            p[i] = 1.0f;
            q[i] = 0.0f;
            v[i] = 0.5f;
        }
        // q alternates between 0 and 2.5: no overflow, no denormals.
        for (int r = 0; r < repeats; r++) {
            const double start = walltime();
#pragma omp parallel for schedule(static) num_threads(threads)
            // With the values set above, a pass takes q from 0 to 2 - 0 + 0.5 = 2.5, and the next
            // one to 2 - 2.5 + 0.5 = 0.
            for (long long i = 0; i < count; i++) q[i] = (2.0f * p[i] - q[i]) + v[i] * p[i];
            const double seconds = walltime() - start;
            // A pass too short for the clock counts as none.
            if (seconds > 0.0) rates.push_back(16.0 * static_cast<double>(n) / seconds);
        }
        // Keeps the stores observable.
        volatile float sink = q[n - 1];
        (void)sink;
    }
    // Reached after a failed allocation too; free ignores a null pointer.
    std::free(p);
    std::free(q);
    std::free(v);
    return rates;
}

}  // namespace

StreamRate stream_summary(std::size_t n, const std::vector<double>& passes)
{
    StreamRate s;
    if (passes.empty()) return s;
    s.floats = n;
    s.passes = passes;
    // Sorts a copy, so that s.passes keeps the order of measurement.
    std::vector<double> sorted = passes;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t k = sorted.size();
    s.median = (sorted[(k - 1) / 2] + sorted[k / 2]) / 2;
    s.spread = sorted.back() - sorted.front();
    return s;
}

double stream_megabytes(std::size_t n)
{
    return 3.0 * sizeof(float) * static_cast<double>(n) / 1e6;
}

StreamRate stream_rate(std::size_t n, int threads, int passes)
{
    return stream_summary(n, triad_passes(n, threads, passes));
}

std::size_t beyond_caches_floats(std::uint64_t grid_bytes, std::uint64_t held_bytes,
                                 std::uint64_t memory_bytes)
{
    // One float in each of the three arrays, 12 bytes. The 1.5 GiB minimum thus gives 1610612736 /
    // 12 = 134217728 floats per array.
    constexpr std::uint64_t per_float = 3 * sizeof(float);
    // Keeps 4 * grid_bytes below from wrapping.
    if (grid_bytes > UINT64_MAX / 4) return 0;
    std::uint64_t footprint = std::max(4 * grid_bytes, BEYOND_CACHES_MIN_BYTES);
    if (memory_bytes != 0) {
        const std::uint64_t room = memory_bytes > held_bytes ? memory_bytes - held_bytes : 0;
        if (footprint > room) {
            footprint = room / 4 * 3;
            // With a grid of 1 GB and 3 GB of room, the footprint falls from 4 GB to 2.25 GB, and
            // half of it still covers the grid. With 2 GB of room it would be 1.5 GB, whose half
            // does not, so the answer is 0.
            if (footprint / 2 < grid_bytes) return 0;
        }
    }
    // Whole lines per array.
    const std::uint64_t floats = footprint / per_float / 16 * 16;
    return floats > SIZE_MAX ? 0 : static_cast<std::size_t>(floats);
}

std::string no_room_beyond_caches()
{
    bool by_cgroup = false;
    const std::uint64_t memory = memory_bytes(&by_cgroup);
    char text[160];
    (void)std::snprintf(text, sizeof text,
                        "the %.0f MB %s leave no room for twice the grid beside the run's fields",
                        static_cast<double>(memory) / 1e6,
                        by_cgroup ? "its memory cgroup allows" : "of this machine");
    return text;
}

bool streams_differ(const StreamRate& grid, const StreamRate& beyond)
{
    // False also stands for a triad that did not run, so a caller that must tell the two apart has
    // to look at the passes.
    if (grid.passes.empty() || beyond.passes.empty()) return false;
    return std::fabs(grid.median - beyond.median) > std::max(grid.spread, beyond.spread);
}
