// Text helpers shared by the benchmark and its companions: outside values
// echoed safely, lists cut, counts worded, numbers read strictly.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// value in double quotes, with quotes, backslashes and control characters
// escaped (\n, \t, \r, \e, \xHH), so a message stays one line and no escape
// sequence reaches the terminal; "(unset)" for a null value.
std::string quoted(const char* value);
std::string quoted(const std::string& value);

// text cut at every sep: "a,,b" gives "a", "", "b".
std::vector<std::string> split(const std::string& text, char sep);

// "1 CPU", "2 CPUs".
std::string counted(int n, const char* one, const char* many);

// Without leading and trailing blanks and tabs, or the characters of
// blanks: an environment variable's value keeps a line end that the OpenMP
// runtimes do not both take, a line of a file need not.
std::string trimmed(const std::string& text, const char* blanks = " \t");

// A cache's size as the machine: block gives it: "512 KiB", "32 MiB"; "?"
// for -1.
std::string size_text(long long bytes);

// ASCII letters in lower case.
std::string lower(std::string text);

// Digits only (no sign, no blank), from lo to hi: true and the value in *out.
bool whole(const std::string& text, long long lo, long long hi, long long* out);

// A start-up check's result as an exit status: 0 for no message, else 1
// after prefix and the message, one line, on out.
int status_of(const std::string& message, std::FILE* out, const char* prefix);
