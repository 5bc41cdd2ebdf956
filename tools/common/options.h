// The companion programs' named options, one convention for all of them
// (docs/options.md): --name VALUE or --name=VALUE, each option at most once
// unless it collects values, checked values echoed quoted, one message form.
#pragma once

#include "driver.h"
#include "text.h"
#include "vantor.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

[[noreturn]] void option_error(const std::string& message);

struct OptionRule {
    const char* name;  // "--steps"; "" takes the arguments that are not options
    bool takes_value;
    bool collects;  // may be repeated, every value kept in order
};

// --help (or -h) anywhere: help comes before every other check, of the
// environment too.
bool wants_help(int argc, char** argv);

// Option name to its values, in the order given; throws OptionError. With
// a "" rule, other arguments and all after "--" are kept under "".
std::map<std::string, std::vector<std::string>> parse_options(int argc, char** argv,
                                                              const std::vector<OptionRule>& rules);

// Digits only, from lo to hi: 'OPTION "TEXT" is not a whole number from LO to HI'.
int whole_number(const std::string& option, const std::string& text, int lo, int hi);

// A thread count, from 1 to the benchmark's ceiling (max_threads()).
int thread_count(const std::string& option, const std::string& text);

// The machine's cores, at most the ceiling: the companions' default.
int default_threads();

// Seconds, digits and one point, from 0 to hi.
double seconds(const std::string& option, const std::string& text, double hi);

// Per cent, digits and one point, from 0 to hi.
double percentage(const std::string& option, const std::string& text, double hi);

// LIST: values and ranges separated by commas, A-B (step 1) or A:STEP:B;
// sorted, without duplicates.
std::vector<int> number_list(const std::string& option, const std::string& text);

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
