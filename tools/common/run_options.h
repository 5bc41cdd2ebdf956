// The values that describe a run, read under the option convention of
// options.h: thread counts, a grid, and whether its fields fit the memory.
#pragma once

#include "options.h"
#include "vantor.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A thread count, from 1 to the benchmark's ceiling (max_threads()).
int thread_count(const std::string& option, const std::string& text);

// The machine's cores, at most the ceiling: the companions' default.
int default_threads();

// The grid's sizes with every other value one that vantor runs, so that a
// check shows only the faults of the values the caller then sets.
Parameters runnable(const Parameters& grid);

// N1xN2xN3 or N1,N2,N3, each axis with an interior (more than 16 points),
// passing the benchmark's checks, and fields whose bytes fit 64 bits.
Parameters parse_grid(const std::string& option, const std::string& text);

// The memory a run may touch: the machine's RAM, or its memory cgroup's
// limit where that is lower (*by_cgroup then true); 0 where neither is known.
std::uint64_t memory_bytes(bool* by_cgroup = nullptr);

// True, after "PROGRAM: NEED COUNT x BYTES bytes, more than the M bytes of
// this machine" (or "... its memory cgroup allows") on stderr, when count
// arrays of nbytes exceed the machine's memory or the cgroup's limit:
// touching them would end in the OOM killer, not in a message.
bool exceeds_memory(const char* program, const char* need, int count, std::size_t nbytes);
