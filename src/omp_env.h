// The OpenMP runtime's environment, checked before the runtime is first
// called, and run-time schedules as OMP_SCHEDULE writes them.
#pragma once

#include <cstdio>
#include <string>

// Ceiling of the thread count: one thread per CPU of the largest x86-64 Linux
// kernel configuration (8192). Far beyond it the runtimes give out: a team of
// 100000 makes libgomp overflow its stack and libomp abort, and the default
// pid space holds 32768 threads for the whole system.
constexpr int MAX_THREADS = 8192;

// The largest thread count accepted: MAX_THREADS, or the OpenMP thread limit
// (OMP_THREAD_LIMIT) where lower.
int max_threads();

// OMP_NUM_THREADS, OMP_THREAD_LIMIT, OMP_SCHEDULE, OMP_PROC_BIND, OMP_PLACES,
// OMP_STACKSIZE and KMP_STACKSIZE: an empty string while every one that is set is a value that
// both libomp and libgomp take as written, else the message of the first that
// is not (one line, without a newline). Calls nothing of the runtime: libomp
// reads an unusable OMP_NUM_THREADS into uninitialised memory and sizes its
// thread table from it at its first call (abort, or gigabytes of memset).
// In a program linked with this file the check has already run before any
// library's constructor, and the variables it refused are no longer in the
// environment: libgomp reads them in its constructor.
std::string omp_environment_error();
// The same, for a program's start: returns 0, or 1 after the message, with
// prefix before it, on out.
int check_omp_environment(std::FILE* out, const char* prefix);

// An OpenMP run-time schedule as the runtime reports it back.
struct Schedule {
    int kind;   // omp_sched_t, with the monotonic flag where it matters
    int chunk;  // 0: the kind's default
    bool operator==(const Schedule& o) const { return kind == o.kind && chunk == o.chunk; }
};

// [monotonic:|nonmonotonic:]static|dynamic|guided|auto[,chunk], in any case:
// true and the schedule, or false and why not (a phrase, no value in it).
bool parse_schedule(const std::string& text, Schedule* out, std::string* why);

Schedule current_schedule();
void apply(Schedule s);
std::string kind_text(int kind);
// OMP_SCHEDULE syntax.
std::string schedule_text(Schedule s);
