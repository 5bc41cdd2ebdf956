// Memory bandwidth of the kernel's own stream mix, the yardstick of its
// roofline: n = (2p - n) + v * p over three arrays, 16 bytes per element
// (read p, read and write n, read v; n is read before it is written).
#pragma once

#include <cstddef>

// Best bandwidth in bytes per second over `repeats` passes of `n` elements
// with `threads` threads. Returns 0 when the arrays cannot be allocated.
double stream_bandwidth(std::size_t n, int threads, int repeats);
