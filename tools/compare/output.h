// The picture vantor-compare writes: checked before any file is read, drawn
// into NAME.partial beside the file NAME reaches and renamed onto it when
// complete, so NAME never holds a half-drawn picture and is never removed.
#pragma once

#include <string>
#include <vector>

namespace compare {

struct PlotFile {
    std::string name;      // as the user gave it
    std::string target;    // the file a write to it reaches, links followed
    std::string partial;   // where gnuplot draws; empty once renamed or removed
};

// "" or why the picture cannot be written to name; inputs may not be overwritten.
std::string open_plot(const std::string& name, const std::vector<std::string>& inputs,
                      PlotFile* f);

// Renames the drawn picture onto its target; "" or why not.
std::string keep_plot(PlotFile* f);

// Removes the temporary file, never the target.
void drop_plot(PlotFile* f);

}  // namespace compare
