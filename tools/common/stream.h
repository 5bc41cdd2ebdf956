// The machine's memory bandwidth for the kernel's own access mix, the
// yardstick of every roofline in the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Passes of every triad over the grid: enough that one disturbed pass does
// not move the median. Beyond the caches each pass moves gigabytes for tens
// of milliseconds: 5 hold the median and keep that triad under a second.
constexpr int STREAM_PASSES = 20;
constexpr int BEYOND_CACHES_PASSES = 5;

// A triad's passes in bytes per second, in order, and what every roofline
// reads from them: their median and spread (largest minus smallest). All 0
// and no passes where the triad could not run.
struct StreamRate {
    std::size_t floats = 0;  // per array
    std::vector<double> passes;
    double median = 0, spread = 0;
};

// The triad next = (2 prev - next) + vel * prev over three arrays of n
// floats: `threads` threads, static schedule, each thread first touching the
// part it later streams; `passes` timed passes, counting 16 bytes per element
// (next is read before it is written, so the store allocates no extra line).
StreamRate stream_rate(std::size_t n, int threads, int passes = STREAM_PASSES);

// The same figures of rates measured elsewhere (the medians of rounds).
StreamRate stream_summary(std::size_t n, const std::vector<double>& passes);

// The footprint of a triad's three arrays of n floats, in MB (10^6 bytes).
double stream_megabytes(std::size_t n);

// The triad's floats per array beyond the caches. Its footprint, three
// arrays, is 4x grid_bytes (the kernel's three fields) or 1.5 GiB, whichever
// is larger, where memory_bytes (0: unknown) holds it beside the held_bytes
// the run keeps meanwhile; otherwise three quarters of the room left, if that
// is still twice the grid; else 0, none.
std::size_t beyond_caches_floats(std::uint64_t grid_bytes, std::uint64_t held_bytes,
                                 std::uint64_t memory_bytes);

// Why beyond_caches_floats gave 0 for this machine's memory: "the 8000 MB
// its memory cgroup allows leave no room for twice the grid beside the run's
// fields".
std::string no_room_beyond_caches();

// The medians differ by more than the larger spread: where the one over the
// grid is the faster, the caches serve part of the grid.
bool streams_differ(const StreamRate& grid, const StreamRate& beyond);
