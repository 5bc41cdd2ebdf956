// The machine's memory bandwidth for the kernel's own access mix, the
// yardstick of every roofline in the project.
#pragma once

#include <cstddef>
#include <vector>

// Bytes per second of the triad next = (2 prev - next) + vel * prev over three
// arrays of n floats: `threads` threads, static schedule, each thread first
// touching the part it later streams; the best of `repeats` timed passes,
// counting 16 bytes per element (next is read before it is written, so the
// store allocates no extra line). 0 when n is 0 or the arrays cannot be had.
double stream_bandwidth(std::size_t n, int threads, int repeats);
// The same passes' bytes per second each, in order; empty where
// stream_bandwidth is 0.
std::vector<double> stream_passes(std::size_t n, int threads, int repeats);
