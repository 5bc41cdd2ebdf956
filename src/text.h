// Outside values (environment, arguments) echoed in messages.
#pragma once

#include <string>

// value in double quotes, with quotes, backslashes and control characters
// escaped (\n, \t, \r, \e, \xHH), so a message stays one line and no escape
// sequence reaches the terminal; "(unset)" for a null value.
std::string quoted(const char* value);
