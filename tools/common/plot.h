// Pictures drawn by gnuplot: the script goes down a pipe, gnuplot writes the
// PNG itself.
#pragma once

#include <cstdio>
#include <string>

#include "gnuplot.h"

// start_gnuplot(), null after "PROGRAM: cannot start gnuplot: ..." on stderr.
std::FILE* start_gnuplot(const char* program);

// finish_gnuplot(gp, path) as a status: 0 when it drew into path, else 2
// after "PROGRAM: gnuplot could not draw NAME" on stderr (name as the user
// gave it).
int finish_gnuplot(std::FILE* gp, const std::string& path, const char* program,
                   const std::string& name);

// A PNG that the user named: drawn into NAME.partial, created before the
// run so that a name that cannot be written is refused at once, and renamed
// to NAME once drawn, so that NAME never holds half a picture.
struct PlotFile {
    std::string name;      // empty: no plot
    std::string target;    // the file name reaches, links followed
    std::string partial;   // where gnuplot draws; target itself for a device or pipe
    PlotFile() = default;
    PlotFile(const PlotFile&) = delete;
    PlotFile& operator=(const PlotFile&) = delete;
    ~PlotFile();           // removes the temporary of a picture not finished
};

// "" or the reason, in the option's message form, that name cannot be the
// plot: standard output, not .png, or no file can be created beside it.
std::string open_plot(const std::string& name, PlotFile* f);

// name with its links and dots resolved, for a file not there yet its
// directory's; name itself where even that does not exist.
std::string resolved_name(const std::string& name);

// Whether a file named other is the plot or its temporary.
bool names_plot(const std::string& other, const PlotFile& f);

// Where gnuplot draws.
const std::string& plot_path(const PlotFile& f);

// Renames the drawn picture to its name: 0, or 1 after a message.
int finish_plot(PlotFile* f, const char* program);
