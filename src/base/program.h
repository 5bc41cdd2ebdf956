// The frame of every program: a rejected command line, the exceptions that
// end a run, and the check that standard output was written.
#pragma once

#include <cstdio>
#include <string>

// A rejected command line; main prints "PROGRAM: message" and a hint.
struct OptionError {
    std::string message;
};

// Flushes standard output at a program's end. A write to it that failed at
// any point (a full disk, /dev/full) makes status 0 a 1, after one line on
// standard error naming program; any other status stays.
int finish_stdout(const char* program, int status);

// Runs body(argc, argv); a rejected command line ends with its message and
// "Try 'PROGRAM --help'." on stderr, any other exception with a message on
// out; both with status 1. Standard output is checked at the end
// (finish_stdout; an empty program is vantor).
int guarded_main(const char* program, std::FILE* out, int (*body)(int, char**), int argc,
                 char** argv);
