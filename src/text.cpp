/*
 * Escapes a string in one pass, byte by byte; bytes from 0x80 up pass unchanged, so UTF-8 text
 * stays readable.
 */
#include "quote.h"

#include <cstdio>

std::string quoted(const char* value)
{
    if (value == nullptr) return "(unset)";
    std::string out = "\"";
    for (const char* p = value; *p; p++) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20.
        const unsigned char ch = static_cast<unsigned char>(*p);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case 0x1b: out += "\\e"; break;
        default:
            if (ch < 0x20 || ch == 0x7f) {
                // Backslash, x, two digits and the NUL: 0x07 becomes \x07.
                char hex[5];
                (void)std::snprintf(hex, sizeof hex, "\\x%02x", ch);
                out += hex;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out + "\"";
}
