// Pictures drawn by gnuplot into a PNG the user named, under the rule of
// every written file (output_file.h): drawn into the run's own temporary,
// created before the run so that a name that cannot be written is refused at
// once, checked whole, and renamed onto NAME (or copied into a device or
// FIFO), so that NAME never holds half a picture.
#pragma once

#include "gnuplot.h"
#include "output_file.h"

#include <cstdio>
#include <string>

// start_gnuplot(), null after "PROGRAM: cannot start gnuplot: ..." on stderr.
std::FILE* start_gnuplot(const char* program);

// finish_gnuplot(gp) as a status: 0 when gnuplot ended well, else 2 after
// "PROGRAM: gnuplot could not draw NAME" on stderr (name as the user gave
// it); path is where it drew.
int finish_gnuplot(std::FILE* gp, const std::string& path, const char* program,
                   const std::string& name);

struct PlotFile {
    OutputFile file;  // file.name empty: no plot
    PlotFile() = default;
    PlotFile(const PlotFile&) = delete;
    PlotFile& operator=(const PlotFile&) = delete;
    ~PlotFile();  // removes the temporary of a picture not finished
};

// "" or the reason, in the option's message form, that name cannot be the
// plot: standard output, not .png, a directory, or no file can be created
// beside it.
std::string open_plot(const std::string& name, PlotFile* f);

// Whether a file named other is the plot or its temporary.
bool names_plot(const std::string& other, const PlotFile& f);

// Where gnuplot draws.
const std::string& plot_path(const PlotFile& f);

// Gives the drawn picture its name once it is a whole PNG: "" or the
// reason, "cannot write NAME: ...", and then the temporary is removed.
std::string commit_plot(OutputFile* f);

// commit_plot as a status: 0, or 1 after "PROGRAM: cannot write ...".
int finish_plot(PlotFile* f, const char* program);

// Removes the temporary of a picture that is not to be kept.
void drop_plot(PlotFile* f);
