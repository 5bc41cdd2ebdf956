// The memory a container grants: its cgroup's limit. Allocation succeeds
// beyond it and the first touch is killed without a message, so the size
// checks of a run count it as well as the machine's RAM.
#pragma once

#include <cstdint>

// The smallest memory limit on the way from the process's own cgroup up to
// the root of its hierarchy: memory.max (cgroup v2) or memory.limit_in_bytes
// (v1), under /sys/fs/cgroup as /proc/self/cgroup names them. 0 for none.
std::uint64_t cgroup_memory_limit();

// The same from the given files, for tests: cgroup_list in the form of
// /proc/self/cgroup, the hierarchies mounted under root.
std::uint64_t cgroup_memory_limit(const char* cgroup_list, const char* root);
