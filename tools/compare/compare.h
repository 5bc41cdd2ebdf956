// vantor-compare's parts: reading a result file into what the comparison
// needs, the context fields that decide whether two figures compare, and
// the rows of the table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace compare {

// A variant's throughput over its repeats, in MPoints/s.
struct Figure {
    double median = 0, spread = 0;
    std::size_t repeats = 0;
    double low = 0, high = 0;  // the slowest and the fastest repeat
};

struct Variant {
    std::string name;
    Figure throughput;
};

// A context field that decides whether figures compare, as text.
struct Field {
    const char* name;
    std::string value;
};

// Text from a file as it is shown: control characters (C0, DEL, C1) and
// backslashes escaped as quoted() does, so that no escape sequence reaches a
// terminal and no line break splits a table or CSV row.
std::string shown(const std::string& s);

// Whether text is a date and time as the programs write them, ISO 8601 in
// UTC ("2026-12-20T16:52:54Z", a fraction of a second allowed), of a real day.
bool utc_date(const std::string& text);

struct ResultFile {
    // From the file: program, host, date and version shown (escaped), as are
    // the variants' names and the fields' values.
    std::string path, program, host, date, version;
    bool dated = false;  // date is utc_date
    std::vector<Variant> variants;
    std::vector<Field> fields;
    double roofline = 0;             // the run's memory roofline in MPoints/s; 0 where it has none
    std::vector<std::string> noise;  // why its figures are noisy, where the file says
};

// Reads and checks path. False with the reason in *error (without the file
// name) when it cannot be read, is not JSON or not a result file of this
// schema.
bool load_result(const std::string& path, ResultFile* out, std::string* error);

// One line per context field whose value differs between the files:
// "kernel target differs: A AVX3; B AVX2"; only the fields named in `only`
// where it is given.
std::vector<std::string> context_warnings(const std::vector<ResultFile>& files,
                                          const std::vector<std::string>* only = nullptr);

// A CSV cell as RFC 4180 has it: quoted where it holds a comma, a quote or a
// line break, a quote inside doubled.
std::string csv_cell(const std::string& s);

// One line per reason a file's figures are noisy: "B: the hypervisor took ...".
std::vector<std::string> noise_warnings(const std::vector<ResultFile>& files);

// "A", "B", ... "Z", then "F27", ...
std::string label(std::size_t index);

struct Row {
    std::string variant;
    std::vector<const Figure*> figures;  // per file; null where the file lacks it
};

// Every variant of any file, in the order they first appear.
std::vector<Row> rows(const std::vector<ResultFile>& files);

// The difference of the medians against the larger of the two spreads:
// "yes", "no", or "-" when either side has a single repeat (no spread).
const char* beyond_spread(const Figure& a, const Figure& b);

}  // namespace compare
