// Runs a built program as a child process and captures what it printed.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;        // exit status, or 128 + signal when killed
    std::string out, err;   // standard output and standard error
};

// `env` entries "NAME=value" are added to the inherited environment;
// `as_limit_bytes` > 0 caps the child's address space.
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {},
                          unsigned long long as_limit_bytes = 0);
