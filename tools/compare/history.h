// vantor-compare's history: result files in time order, what changed in
// the context from one to the next, and the picture of the throughput.
#pragma once

#include "compare.h"

#include <string>
#include <vector>

namespace compare {

// The files the arguments name: a file as it is, a directory by the .json
// files directly inside it, in name order, each flagged in *listed (a file
// that is no result file is skipped, not refused). False with *error naming
// the argument when a directory cannot be read or holds none.
bool history_paths(const std::vector<std::string>& args, std::vector<std::string>* paths,
                   std::vector<bool>* listed, std::string* error);

// The files by the date of their run, then by name; those without a date last.
void time_order(std::vector<ResultFile>* files);

// A context field as it was in the row before and is in this one.
struct Change {
    std::string name, before, after;
};

// Per file, the fields that differ from the file before (none for the first):
// the program, host and vantor version besides the context fields.
std::vector<std::vector<Change>> changes(const std::vector<ResultFile>& files);

// "threads 1 -> 2; compiler g++ 12.2.0 -> clang 14.0.6"
std::string change_text(const std::vector<Change>& changes);

// The fields that the changes follow, of one file.
std::vector<Field> history_fields(const ResultFile& f);

// The history as a table on standard output: the variants' names, the
// first file's context, then one row per file.
void print_history(const std::vector<ResultFile>& files);

// The same as CSV only: one row per file and variant.
void print_history_csv(const std::vector<ResultFile>& files);

// Draws each variant's median (bars from its slowest to its fastest repeat)
// and each run's roofline over the files into the PNG at path. "" or why
// not, to be followed by the picture's name.
std::string draw_history(const std::vector<ResultFile>& files, const std::string& path);

}  // namespace compare
