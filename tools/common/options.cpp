/*
 * Reads command lines strictly and prints help tables. parse_options checks only the shape of the
 * line against the rules and returns raw texts by option name; the caller then passes each text to
 * whole_number, seconds, percentage or number_list, which check the value. Every refusal goes
 * through option_error, which throws, so the code after a failed check relies on not being
 * reached. The help functions stand apart: help_width measures the names, and its result goes to
 * print_help_table.
 */
#include "options.h"

#include "text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// The most distinct values one list may hold; it keeps a range such as 0-2147483647 from filling
// memory.
constexpr std::size_t MAX_LIST = 100000;

}  // namespace

void option_error(const std::string& message)
{
    throw OptionError{message};
}

bool wants_help(int argc, char** argv)
{
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

std::map<std::string, std::vector<std::string>> parse_options(int argc, char** argv,
                                                              const std::vector<OptionRule>& rules)
{
    std::map<std::string, std::vector<std::string>> given;
    bool positional = false;
    // Whether a rule with an empty name exists decides how plain arguments and a bare "--" are
    // treated, so it is settled before the first argument.
    for (const OptionRule& s : rules) positional = positional || s.name[0] == '\0';
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], value;
        // Only the first "--" is dropped; a later one is kept as an argument. Without an
        // empty-named rule it falls through and is refused as an unknown option.
        if (positional && !options_end && arg == "--") {
            options_end = true;
            continue;
        }
        // A single dash does not make an option: "-x" counts as a plain argument. These skip the
        // check for repeats below, so any number is kept.
        if (options_end || arg.compare(0, 2, "--") != 0) {
            if (!positional) option_error("unexpected argument " + quoted(arg));
            given[""].push_back(arg);
            continue;
        }
        // Split at the first "=", so --title=a=b has the value "a=b".
        const std::size_t eq = arg.find('=');
        const bool inline_value = eq != std::string::npos;
        if (inline_value) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const OptionRule* rule = nullptr;
        for (const OptionRule& s : rules)
            if (arg == s.name) rule = &s;
        if (rule == nullptr) option_error("unknown option " + quoted(arg));
        if (!rule->takes_value) {
            if (inline_value) option_error(arg + " takes no value");
        } else if (!inline_value) {
            // An option in the value's place means the value was left out.
            if (i + 1 >= argc || (std::strncmp(argv[i + 1], "--", 2) == 0 && argv[i + 1][2] != 0))
                option_error(arg + " needs a value");
            value = argv[++i];
        }
        if (!rule->collects && given.count(arg) != 0) option_error(arg + " given twice");
        // An option without a value stores an empty text, so its presence is told by its key and
        // not by what is stored.
        given[arg].push_back(value);
    }
    return given;
}

int whole_number(const std::string& option, const std::string& text, int lo, int hi)
{
    long long v;
    if (!whole(text, lo, hi, &v))
        option_error(option + " " + quoted(text) + " is not a whole number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(v);
}

namespace {

// Digits and at most one point, from 0 to hi; 'OPTION "TEXT" is not WHAT from 0 to HI'.
double decimal(const std::string& option, const std::string& text, double hi, const char* what)
{
    char* end = nullptr;
    // strtod reports a range error only through errno and does not clear it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod alone would also take signs, blanks, exponents, hex and "inf". The character test
    // refuses these, and the search past the first point refuses "1.2.3".
    const std::size_t point = text.find('.');
    if (text.empty() || text == "." || text.find_first_not_of("0123456789.") != std::string::npos ||
        (point != std::string::npos && text.find('.', point + 1) != std::string::npos) ||
        *end != '\0' || errno != 0 || !(v >= 0.0) || v > hi) {
        char bound[32];
        (void)std::snprintf(bound, sizeof bound, "%.0f", hi);
        option_error(option + " " + quoted(text) + " is not " + what + " from 0 to " + bound);
    }
    return v;
}

}  // namespace

double seconds(const std::string& option, const std::string& text, double hi)
{
    return decimal(option, text, hi, "a number of seconds");
}

double percentage(const std::string& option, const std::string& text, double hi)
{
    return decimal(option, text, hi, "a percentage");
}

std::vector<int> number_list(const std::string& option, const std::string& text)
{
    // The set sorts and drops duplicates: "8,1-4,2" gives 1, 2, 3, 4, 8.
    std::set<int> values;
    const std::string what = option + " " + quoted(text);
    auto number = [&](const std::string& t) {
        long long v;
        if (!whole(t, 0, INT_MAX, &v))
            option_error(what + ": " + quoted(t) + " is not a whole number from 0 to 2147483647");
        return v;
    };
    for (const std::string& item : split(text, ',')) {
        if (item.empty()) option_error(what + ": empty item");
        // Tested before the dash is looked for, since "-5" would otherwise be read as a range with
        // an empty lower end.
        if (item[0] == '-') option_error(what + ": " + quoted(item) + " is negative");
        long long lo, step = 1, hi;
        const std::vector<std::string> colon = split(item, ':');
        const std::size_t dash = item.find('-');
        // Three parts are A:STEP:B, and B need not be hit: 2:3:10 gives 2, 5, 8. A dash counts as
        // a range only in an item without colons, and two parts, as in 1:5, are refused.
        if (colon.size() == 3) {
            lo = number(colon[0]);
            step = number(colon[1]);
            hi = number(colon[2]);
            if (step < 1)
                option_error(what + ": the step of " + quoted(item) + " must be at least 1");
        } else if (colon.size() == 1 && dash != std::string::npos) {
            lo = number(item.substr(0, dash));
            hi = number(item.substr(dash + 1));
        } else if (colon.size() == 1) {
            lo = hi = number(item);
        } else {
            option_error(what + ": " + quoted(item) + " is neither a value, A-B nor A:STEP:B");
        }
        if (lo > hi) option_error(what + ": the range " + quoted(item) + " is empty");
        // v is long long because a range may end at 2147483647: the last step goes past that,
        // which would overflow an int. The limit is checked after each insertion, so a huge range
        // stops at the first value too many.
        for (long long v = lo; v <= hi; v += step) {
            values.insert(static_cast<int>(v));
            if (values.size() > MAX_LIST)
                option_error(what + ": more than " + std::to_string(MAX_LIST) + " values");
        }
    }
    return std::vector<int>(values.begin(), values.end());
}

// The range is half open and may be empty, which gives 0. Being separate from the printing, the
// width can be taken over several tables so that their texts line up.
std::size_t help_width(const HelpEntry* begin, const HelpEntry* end)
{
    std::size_t width = 0;
    for (const HelpEntry* e = begin; e != end; e++) width = std::max(width, std::strlen(e->name));
    return width;
}

void print_help_table(const HelpEntry* begin, const HelpEntry* end, std::size_t width)
{
    for (const HelpEntry* e = begin; e != end; e++) {
        const std::vector<std::string> lines = split(e->text, '\n');
        // Only the first line carries the name; the others print it as blanks of the same width. A
        // name longer than width is not cut but pushes its text to the right.
        for (std::size_t i = 0; i < lines.size(); i++)
            std::printf("  %-*s  %s\n", static_cast<int>(width), i == 0 ? e->name : "",
                        lines[i].c_str());
    }
}
