/*
 * Loads result files into ResultFile records and lines several of them up against each other.
 * load_result takes a document through read_document, then the required fields, then the variants,
 * and stops at the first fault with one message in *error. Text kept from a document passes
 * through shown, so its control bytes do not reach the output. The comparing functions know a file
 * by its index in the vector, which label turns into a letter, so the order of the files must stay
 * the same across calls. rows returns pointers into those files.
 */
#include "compare.h"

#include "noise.h"
#include "schema.h"
#include "text.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace compare {

namespace {

using nlohmann::json;

// The words fit the sentence that need and the other checks build, "X is a string, not an object".
// Integers and floating-point values share the default.
const char* type_name(const json& j)
{
    switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::discarded: return "discarded";
    default: return "a number";
    }
}

enum class Kind { object, array, string, number };

bool is(const json& j, Kind k)
{
    switch (k) {
    case Kind::object: return j.is_object();
    case Kind::array: return j.is_array();
    case Kind::string: return j.is_string();
    case Kind::number: return j.is_number() && std::isfinite(j.get<double>());
    }
    return false;
}

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::object: return "an object";
    case Kind::array: return "an array";
    case Kind::string: return "a string";
    case Kind::number: return "a finite number";
    }
    return "";
}

// parent[key] when it is of kind k; null with *error naming the field.
const json* need(const json& parent, const char* key, Kind k, const std::string& where,
                 std::string* error)
{
    // Gives the path a reader can look up: "results" and "variants" make results.variants, and an
    // empty where leaves the key alone.
    const std::string name = where.empty() ? key : where + "." + key;
    // On a parent that is not an object, find returns end(), so this reports a missing field and
    // does not throw.
    const auto it = parent.find(key);
    if (it == parent.end()) {
        *error = "no field " + name;
        return nullptr;
    }
    if (!is(*it, k)) {
        *error = name + " is " + type_name(*it) + ", not " + kind_name(k);
        return nullptr;
    }
    // Points into parent, so it holds only while the document lives and is not changed.
    return &*it;
}

// The text of a context field, shown; "?" where the file does not hold it.
std::string text_at(const json& doc, std::initializer_list<const char*> path)
{
    const json* j = &doc;
    for (const char* key : path) {
        // Must come before the lookup below: operator[] on a const object requires that the key
        // exists.
        if (!j->is_object() || !j->contains(key)) return "?";
        j = &(*j)[key];
    }
    // Values other than strings appear as their JSON text, so a thread count of 8 becomes "8".
    return shown(j->is_string() ? j->get<std::string>() : j->dump());
}

// The size of the first CPU's cache of that level (not an instruction
// cache), "?" where the file does not say.
std::string cache_size_at(const json& doc, int level)
{
    const json* caches = &doc;
    for (const char* key : {"context", "cpu", "caches"}) {
        if (!caches->is_object() || !caches->contains(key)) return "?";
        caches = &(*caches)[key];
    }
    if (!caches->is_array()) return "?";
    // A missing level reads as null and matches no number, while a missing type still passes as a
    // data cache. The first match decides, even when its size turns out to be unusable.
    for (const json& c : *caches)
        if (c.is_object() && c.value("level", json()) == level &&
            c.value("type", json()) != "Instruction") {
            const json size = c.value("size_bytes", json());
            return size.is_number_integer() ? size_text(size.get<long long>()) : "?";
        }
    return "?";
}

// The slowest and fastest of the repeats' values; the median where none is
// a finite number.
void value_range(const json& values, Figure* f)
{
    // Entries that are not finite numbers are passed over: 3, null, 5 gives low 3 and high 5.
    bool any = false;
    for (const json& v : values) {
        if (!v.is_number() || !std::isfinite(v.get<double>())) continue;
        const double x = v.get<double>();
        f->low = any ? std::min(f->low, x) : x;
        f->high = any ? std::max(f->high, x) : x;
        any = true;
    }
    // Needs f->median to be set already, which is why read_variants stores the figure before it
    // calls this.
    if (!any) f->low = f->high = f->median;
}

// vantor-bench's median roofline, or vantor-tune's at its most threads.
double roofline_of(const json& doc)
{
    const json* memory = &doc;
    for (const char* key : {"results", "memory"}) {
        if (!memory->is_object() || !memory->contains(key)) return 0;
        memory = &(*memory)[key];
    }
    if (!memory->is_object()) return 0;
    const auto finite = [](const json& j) {
        return j.is_number() && std::isfinite(j.get<double>()) ? j.get<double>() : 0.0;
    };
    // A roofline object settles the matter: without a finite median the answer is 0, and the
    // rooflines array is not consulted.
    if (const auto r = memory->find("roofline"); r != memory->end() && r->is_object())
        return r->contains("median") ? finite((*r)["median"]) : 0;
    // Starting at -1 lets a first entry of 0 threads or more win. The strict comparison keeps the
    // earlier of two entries with equal thread counts; for 1, 4 and 8 threads, the roofline at 8
    // is returned.
    double roof = 0, most = -1;
    if (const auto r = memory->find("rooflines"); r != memory->end() && r->is_array())
        for (const json& t : *r)
            if (t.is_object() && t.contains("threads") && t["threads"].is_number() &&
                t.contains("roofline_mpoints_s") && t["threads"].get<double>() > most) {
                most = t["threads"].get<double>();
                roof = finite(t["roofline_mpoints_s"]);
            }
    return roof;
}

// A result file nests a few levels; far deeper text is no result file, and
// the library's recursive walks (dump, comparison) would overflow the stack.
constexpr int MAX_DEPTH = 64;

// Whether the brackets of text, outside its strings, nest deeper than
// MAX_DEPTH: checked before the text is parsed.
bool too_deep(const std::string& text)
{
    // Counts brackets without matching their kinds, which is left to the parser. Closers without
    // an opener take the count below 0, but the parser rejects such text at the first of them.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash cannot end the string. In "a\"[" the inner quote is
            // passed over, so the bracket still counts as text.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 64 levels pass; the bracket that opens the 65th is refused.
            if (++depth > MAX_DEPTH) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

// The document of the file at path: a JSON object of the schema version
// this program reads.
bool read_document(const std::string& path, json* out, std::string* error)
{
    // A directory or a FIFO is refused before it is opened: reading one
    // throws or waits for ever.
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return false;
    }
    // Cleared so that an error left by an earlier call is not reported as this file's. Streams
    // need not set errno, hence the fallback to EIO below.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    const std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
    if (!in.is_open() || in.bad()) {
        *error = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    if (too_deep(text)) {
        *error = "not a result file: nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
        return false;
    }
    json& doc = *out;
    // parse throws on malformed text, and an empty file counts as malformed too.
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        std::string what = e.what();
        // The library's own prefix says nothing to a user.
        const auto end = what.find("] ");
        // The prefix is the exception's bracketed name, so the text is cut after the first "] ".
        if (end != std::string::npos) what = what.substr(end + 2);
        *error = "not JSON: " + shown(what);
        return false;
    }
    if (!doc.is_object()) {
        *error = std::string("not a result file: the document is ") + type_name(doc);
        return false;
    }
    // Checked before load_result looks at other fields, so a file of another layout is refused for
    // its version and not for a field it lacks.
    const auto version = doc.find("schema_version");
    if (version == doc.end() || !version->is_number_integer()) {
        *error = "not a result file: no integer schema_version";
        return false;
    }
    // Only the exact version passes, so an older one is refused as well. The comparison is made in
    // long long because the file's number may not fit an int.
    if (version->get<long long>() != RESULTS_SCHEMA_VERSION) {
        *error = "schema_version " + version->dump() + ", this vantor-compare reads " +
                 std::to_string(RESULTS_SCHEMA_VERSION);
        return false;
    }
    return true;
}

// Each variant's name and throughput figure.
bool read_variants(const json& variants, std::vector<Variant>* out, std::string* error)
{
    for (std::size_t i = 0; i < variants.size(); i++) {
        const json& v = variants[i];
        const std::string where = "results.variants[" + std::to_string(i) + "]";
        if (!v.is_object()) {
            *error = where + " is " + type_name(v) + ", not an object";
            return false;
        }
        // The pointers are filled one after another in the test below, which stops at the first
        // failure. *error then names that field, and none of the pointers is read before it is
        // set.
        const json *name = need(v, "name", Kind::string, where, error), *t = nullptr,
                   *values = nullptr, *median = nullptr, *spread = nullptr;
        if (name == nullptr || (t = need(v, "throughput", Kind::object, where, error)) == nullptr ||
            (values = need(*t, "values", Kind::array, where + ".throughput", error)) == nullptr ||
            (median = need(*t, "median", Kind::number, where + ".throughput", error)) == nullptr ||
            (spread = need(*t, "spread", Kind::number, where + ".throughput", error)) == nullptr)
            return false;
        // On a later failure the variants stored so far stay in *out; load_result passes a local
        // record and drops it.
        out->push_back({shown(name->get<std::string>()),
                        {median->get<double>(), spread->get<double>(), values->size()}});
        value_range(*values, &out->back().throughput);
    }
    return true;
}

// The context fields that decide whether two files' figures compare.
std::vector<Field> decisive_fields(const json& doc)
{
    // Held apart because the binding text uses it twice, the second time to choose between "1
    // place" and "8 places".
    const std::string places = text_at(doc, {"context", "openmp", "places"});
    // Each document yields the same names in the same order, and context_warnings relies on that
    // when it compares by index. A field the file lacks becomes "?", so two files that both lack
    // it agree, while a file that has it differs from one that does not.
    return {
        {"kernel target", text_at(doc, {"context", "kernel_target"})},
        {"threads", text_at(doc, {"parameters", "threads"})},
        {"grid", text_at(doc, {"parameters", "grid"})},
        {"L2 size", cache_size_at(doc, 2)},
        {"L3 size", cache_size_at(doc, 3)},
        {"vector features", text_at(doc, {"context", "cpu", "vector_features"})},
        {"compiler", text_at(doc, {"context", "build", "compiler"})},
        {"build", text_at(doc, {"context", "build", "build_type"}) + ", " +
                      text_at(doc, {"context", "build", "flags"})},
        {"runtime", text_at(doc, {"context", "openmp", "runtime"}) + " " +
                        text_at(doc, {"context", "openmp", "library"})},
        {"schedule", text_at(doc, {"context", "openmp", "schedule"})},
        {"binding", "proc_bind " + text_at(doc, {"context", "openmp", "proc_bind"}) + ", " +
                        places + (places == "1" ? " place" : " places") + ", CPUs " +
                        text_at(doc, {"context", "cpu", "affinity_list"})},
        {"vantor version", text_at(doc, {"context", "vantor_version"})},
    };
}

// The warnings of the file's noise.
std::vector<std::string> file_noise(const json& results)
{
    // Files of programs or versions that measured no noise have none.
    const auto noise = results.find("noise");
    if (noise == results.end() || !noise->is_object()) return {};
    // A figure that is absent or not a number is handed on as -1.
    auto number = [&](const char* key) {
        const auto it = noise->find(key);
        return it != noise->end() && it->is_number() ? it->get<double>() : -1.0;
    };
    const auto phase = noise->find("steal_max_phase");
    // The leading :: reaches the global function; compare has a noise_warnings of its own, which
    // takes result files.
    return ::noise_warnings(
        number("steal_max"),
        phase != noise->end() && phase->is_string() ? shown(phase->get<std::string>()) : "a phase",
        number("roofline_spread"));
}

}  // namespace

// Copies well-formed UTF-8 sequences and writes control characters, stray bytes and backslashes as
// escapes. Because the backslash is escaped too, an escape made here cannot be confused with the
// same characters in the input.
std::string shown(const std::string& s)
{
    std::string out;
    char hex[8];
    for (std::size_t i = 0; i < s.size(); i++) {
        const auto ch = static_cast<unsigned char>(s[i]);
        // A UTF-8 sequence's length from its first byte; 0 for no first byte.
        const std::size_t n = ch < 0x80                  ? 1
                              : ch >= 0xc2 && ch <= 0xdf ? 2
                              : ch >= 0xe0 && ch <= 0xef ? 3
                              : ch >= 0xf0 && ch <= 0xf4 ? 4
                                                         : 0;
        // The length is tested first, so a sequence cut off by the end of the text is not read
        // past it. Each following byte must have the form 10xxxxxx.
        bool whole = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; whole && k < n; k++)
            whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        // U+0080 to U+009F: CSI and the other C1 codes.
        const bool c1 = whole && ch == 0xc2 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
        if (!whole || c1) {
            (void)std::snprintf(hex, sizeof hex, c1 ? "\\u%04x" : "\\x%02x",
                                static_cast<unsigned char>(s[c1 ? i + 1 : i]));
            out += hex;
            i += c1 ? 1 : 0;
        } else if (n > 1) {
            out.append(s, i, n);
            i += n - 1;
        } else if (ch < 0x20 || ch == 0x7f || ch == '\\') {
            // quoted adds one character at either end, which substr takes off again. NUL gets its
            // escape here.
            const std::string q = quoted(std::string(1, s[i]));
            out += ch == 0 ? std::string("\\x00") : q.substr(1, q.size() - 2);
        } else {
            out += s[i];
        }
    }
    return out;
}

// Checks the shape first and the ranges afterwards, so the arithmetic runs only on characters
// known to be digits.
bool utc_date(const std::string& text)
{
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction and Z.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The extra character is the least that can follow the seconds, the Z, and it makes reading
    // text[end] below valid.
    if (text.size() < shape.size() + 1) return false;
    for (std::size_t i = 0; i < shape.size(); i++)
        if (shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) == 0
                            : text[i] != shape[i])
            return false;
    const auto at = [&](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; i++) v = v * 10 + (text[i] - '0');
        return v;
    };
    std::size_t end = shape.size();
    if (text[end] == '.') {
        while (++end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {}
        // No digit followed the point, as in 12:00:00.Z.
        if (end == shape.size() + 1) return false;
    }
    // The Z must be the last character, so trailing text and offsets such as +01:00 are refused.
    if (end + 1 != text.size() || text[end] != 'Z') return false;
    const int y = at(0, 4), mo = at(5, 2), d = at(8, 2);
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Seconds run to 60 to admit a leap second. The day's upper bound is read from the table only
    // after the month is known to be within 1 to 12.
    return mo >= 1 && mo <= 12 && d >= 1 && d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0) &&
           at(11, 2) <= 23 && at(14, 2) <= 59 && at(17, 2) <= 60;
}

bool load_result(const std::string& path, ResultFile* out, std::string* error)
{
    json doc;
    if (!read_document(path, &doc, error)) return false;
    // For context and parameters it is enough to be objects; what they lack inside shows up later
    // as "?". The results and their variants must be there, since the figures come from them.
    const json *program = need(doc, "program", Kind::string, "", error), *results = nullptr,
               *variants = nullptr;
    if (program == nullptr || need(doc, "context", Kind::object, "", error) == nullptr ||
        need(doc, "parameters", Kind::object, "", error) == nullptr ||
        (results = need(doc, "results", Kind::object, "", error)) == nullptr ||
        (variants = need(*results, "variants", Kind::array, "results", error)) == nullptr)
        return false;
    // Filled locally and copied out at the end, so a failure leaves *out as the caller had it.
    ResultFile f;
    f.path = path;
    f.program = shown(program->get<std::string>());
    f.host = text_at(doc, {"context", "host"});
    f.date = text_at(doc, {"context", "date_utc"});
    // A missing date has become "?" by now, which fails the check and leaves dated false.
    f.dated = utc_date(f.date);
    f.version = text_at(doc, {"context", "vantor_version"});
    f.roofline = roofline_of(doc);
    if (!read_variants(*variants, &f.variants, error)) return false;
    f.fields = decisive_fields(doc);
    f.noise = file_noise(*results);
    *out = f;
    return true;
}

// Quotes a cell only where a comma, quote or line break would split it, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_cell(const std::string& s)
{
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string label(std::size_t index)
{
    // Indices 0 to 25 give A to Z, and 26 gives F27, the position counted from 1. The digits keep
    // it apart from the plain F of index 5.
    if (index < 26) return std::string(1, static_cast<char>('A' + index));
    return "F" + std::to_string(index + 1);
}

std::vector<std::string> context_warnings(const std::vector<ResultFile>& files,
                                          const std::vector<std::string>* only)
{
    std::vector<std::string> lines;
    if (files.empty()) return lines;
    for (std::size_t k = 0; k < files[0].fields.size(); k++) {
        // A null list means that all fields are compared; an empty one lets none through.
        if (only != nullptr &&
            std::find(only->begin(), only->end(), files[0].fields[k].name) == only->end())
            continue;
        bool differs = false;
        // Comparing with the first file is enough: if all equal it, they equal each other. Every
        // file needs at least as many fields as the first, in the same order.
        for (const ResultFile& f : files)
            differs = differs || f.fields[k].value != files[0].fields[k].value;
        if (!differs) continue;
        // Builds a line such as "threads differs: A 8; B 16", with the value of every file and not
        // just of those that deviate.
        std::string line = std::string(files[0].fields[k].name) + " differs:";
        for (std::size_t i = 0; i < files.size(); i++)
            line += (i == 0 ? " " : "; ") + label(i) + " " + files[i].fields[k].value;
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> noise_warnings(const std::vector<ResultFile>& files)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < files.size(); i++)
        for (const std::string& w : files[i].noise) lines.push_back(label(i) + ": " + w);
    return lines;
}

// Makes one row per variant name, in the order the names are first met across the files. The
// figures point into files, which must outlive the rows and stay unmodified.
std::vector<Row> rows(const std::vector<ResultFile>& files)
{
    std::vector<Row> out;
    for (std::size_t i = 0; i < files.size(); i++)
        for (const Variant& v : files[i].variants) {
            auto row = std::find_if(out.begin(), out.end(),
                                    [&](const Row& r) { return r.variant == v.name; });
            if (row == out.end()) {
                // One slot per file, null until that file's variant is found, so a null in the
                // result means the file does not have this variant.
                out.push_back({v.name, std::vector<const Figure*>(files.size(), nullptr)});
                // push_back may move the elements, which would leave the old iterator dangling.
                row = out.end() - 1;
            }
            // A name twice in one file: the first one counts.
            if (row->figures[i] == nullptr) row->figures[i] = &v.throughput;
        }
    return out;
}

const char* beyond_spread(const Figure& a, const Figure& b)
{
    // A single repeat has no spread to measure a difference against.
    if (a.repeats < 2 || b.repeats < 2) return "-";
    // Medians of 100 and 110 with spreads of 4 and 12 give "no", since 10 does not exceed 12. The
    // sign is dropped, so "yes" does not say which one is faster.
    return std::fabs(b.median - a.median) > std::max(a.spread, b.spread) ? "yes" : "no";
}

}  // namespace compare
