/*
 * Independent string helpers that keep no state of their own between calls. Some word values for
 * messages, by escaping, counting or scaling byte sizes; others cut, trim or convert text.
 * Unusable input shows in the return value, such as false or "?", and only status_of writes to a
 * stream.
 */
#include "text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

std::string quoted(const char* value)
{
    if (value == nullptr) return "(unset)";
    std::string out = "\"";
    for (const char* p = value; *p; p++) {
        // Unsigned, so bytes from 0x80 up do not compare below 0x20 and UTF-8 text passes
        // unchanged.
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

std::string quoted(const std::string& value)
{
    return quoted(value.c_str());
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(sep, from);
        // The last piece is kept even when empty: "a," gives "a" and "", and an empty text gives
        // one empty part.
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

std::string counted(int n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string trimmed(const std::string& text, const char* blanks)
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    // A character outside blanks exists here, so the search from the end finds one too.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string size_text(long long bytes)
{
    if (bytes < 0) return "?";
    // Only exact multiples move up a unit: 1572864 bytes give "1536 KiB", not a rounded MiB
    // figure.
    if (bytes >= (1LL << 20) && bytes % (1LL << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

std::string lower(std::string text)
{
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

bool whole(const std::string& text, long long lo, long long hi, long long* out)
{
    // Eighteen digits always fit a long long, so strtoll cannot saturate; leading zeros count
    // towards that length.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

int status_of(const std::string& message, std::FILE* out, const char* prefix)
{
    if (message.empty()) return 0;
    (void)std::fprintf(out, "%s%s\n", prefix, message.c_str());
    return 1;
}
