// The ways a user could write the stencil instead of the kernel, each a run
// of its own behind the plain loop's interface: those this build has.
#pragma once

#include <string>
#include <vector>

using LoopRun = void (*)(float* next, float* prev, const float* vel, const float* coeff, int n1,
                         int n2, int n3, int threads, int nreps);

struct Peer {
    std::string name;        // its row of the table
    std::string schedule;    // who shares its loops among the threads
    std::string how;         // how it was built or scheduled
    LoopRun run;             // nreps steps, the fields' roles traded as the kernel trades them
    double compile_seconds;  // compiling at start, before any step; 0 if none
};

// Compiles what compiles at start, for this grid, coefficient table,
// thread count and last-level cache (bytes, -1 unknown); the peers then run
// only on fields of that grid.
std::vector<Peer> prepare_peers(const float* coeff, int n1, int n2, int n3, int threads,
                                long long cache_bytes);
