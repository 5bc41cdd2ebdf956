// Runs a built program as a child process and captures what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;       // exit status, or 128 + signal when killed
    std::string out, err;  // standard output and standard error
};

// Runs one of the built programs: through the emulator (VANTOR_EMULATOR) where
// the tests themselves run under one. `env` entries "NAME=value" are added to
// the inherited environment; `as_limit_bytes` > 0 caps the child's address
// space (the emulator's, when there is one).
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          unsigned long long as_limit_bytes = 0);

// Runs a program of the machine itself (a debugger, mpirun), never emulated.
ProcessResult run_host_process(const std::string& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {});

// The emulator's command words in front of a built program, or none.
std::vector<std::string> emulator_words();

// Why an address-space limit cannot be tested under the emulator: qemu-user
// ignores the limit that the emulated test sets for its child, and a limit on
// the emulator itself would count the emulator's own memory too.
inline const char* const emulated_limit_note =
    "the emulated program's address space cannot be limited";

// The words that start a built program: the emulator's, then the program.
std::vector<std::string> target_command(const std::string& exe);

// Removes what LLVM's OpenMP runtime registered in /dev/shm for a program
// that ended by a signal, as it would have at a normal exit: an empty one
// left behind makes the next process given that pid die of SIGBUS.
void forget_runtime_registration(pid_t pid);

// The lowest CPU of this process's affinity mask, which the programs it
// starts inherit: a place that exists in any CPU set the suite runs in
// (0 when the mask cannot be read).
int first_allowed_cpu();

// CPUs in that mask.
int allowed_cpus();

// A run's own temporaries beside target: target.PID.partial or
// target.PID-N.partial, as they are there now.
std::vector<std::string> temporaries_of(const std::string& target);

// The first temporary of target named in text, or "".
std::string temporary_named(const std::string& text, const std::string& target);
