// The companion programs' named options, one convention for all of them
// (docs/options.md): --name VALUE or --name=VALUE, each option at most once
// unless it collects values, checked values echoed quoted, one message form.
#pragma once

#include "program.h"
#include "text.h"

#include <cstddef>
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

// Seconds, digits and one point, from 0 to hi.
double seconds(const std::string& option, const std::string& text, double hi);

// Per cent, digits and one point, from 0 to hi.
double percentage(const std::string& option, const std::string& text, double hi);

// LIST: values and ranges separated by commas, A-B (step 1) or A:STEP:B;
// sorted, without duplicates.
std::vector<int> number_list(const std::string& option, const std::string& text);

// A line of a --help table: the name, and its text with a line break
// wherever the text goes on under it.
struct HelpEntry {
    const char* name;
    const char* text;
};

// The widest name of the entries.
std::size_t help_width(const HelpEntry* begin, const HelpEntry* end);

// The entries on standard output, indented two blanks, each text starting in
// the column after a name of width.
void print_help_table(const HelpEntry* begin, const HelpEntry* end, std::size_t width);
