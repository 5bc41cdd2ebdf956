// Whether a run's threads have a CPU each: the CPUs that the affinity masks
// of a team's threads allow together, against the number of threads.
#pragma once

#include <string>

struct Binding {
    int threads;  // threads of the team that ran
    int cpus;     // CPUs their affinity masks allow together; 0 when unknown
    int online;   // CPUs of the machine
};

// Opens a team of `threads` and reads each thread's affinity mask. The
// initial thread's mask alone can mislead: with OMP_PROC_BIND set, the
// runtime binds it to one place, libgomp already when it is loaded. With
// `mask`, also the CPUs they allow together, '1' at the index of each.
Binding team_binding(int threads, std::string* mask = nullptr);

// True when the masks allow fewer CPUs than the machine has: a launcher,
// taskset or a cpuset narrowed them.
bool narrowed(const Binding& b);

// Without a newline, e.g. "6 threads but the affinity mask allows 1 of this
// machine's 15 CPUs, so threads share CPUs; " and `bound_fix` where the mask
// was narrowed, else the largest thread count that fits; "" when every thread
// has a CPU.
std::string binding_warning(const Binding& b, const std::string& bound_fix);

// A program's one line on standard error, after `prefix`, when its team of
// `threads` has fewer CPUs than threads. With `bound_only`, only when the mask
// was narrowed from outside: a thread count above the machine's CPUs was
// chosen, and so was a binding asked of the runtime (OMP_PLACES,
// OMP_PROC_BIND).
void warn_binding(const char* prefix, int threads, bool bound_only = false);
