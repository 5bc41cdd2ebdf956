// The all-core in-cache rate: every thread runs the kernel's block update on
// a small grid of its own, resident in its core's L2, all at once.
#pragma once

#include "geometry.h"

#include <cstdint>

// The grid of each thread, the one block/L2 of vantor-block-bench times:
// 0.42 MiB for its three fields.
constexpr int IN_CACHE_N1 = 32, IN_CACHE_N2 = 24, IN_CACHE_N3 = 48;

// Interior points of one update of that grid.
constexpr std::int64_t IN_CACHE_POINTS = std::int64_t(IN_CACHE_N1 - INTERIOR_MARGIN) *
                                         (IN_CACHE_N2 - INTERIOR_MARGIN) *
                                         (IN_CACHE_N3 - INTERIOR_MARGIN);

// MPoints/s of all threads together, each updating its grid `updates`
// times between two barriers; 0 when a thread's fields cannot be had.
double in_cache_rate(int threads, long updates);
