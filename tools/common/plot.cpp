/*
 * Takes a picture from its option value to its final name. open_plot checks the name and creates
 * the temporary, gnuplot draws into the path plot_path gives, and finish_plot commits the result
 * or reports why not. PlotFile's destructor discards on every other way out.
 */
#include "plot.h"

#include "text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

std::FILE* start_gnuplot(const char* program)
{
    std::FILE* gp = start_gnuplot();
    if (gp == nullptr)
        (void)std::fprintf(stderr, "%s: cannot start gnuplot: %s\n", program, std::strerror(errno));
    return gp;
}

int finish_gnuplot(std::FILE* gp, const std::string& path, const char* program,
                   const std::string& name)
{
    (void)path;
    if (!finish_gnuplot(gp)) {
        (void)std::fprintf(stderr, "%s: gnuplot could not draw %s\n", program,
                           quoted(name).c_str());
        return 2;
    }
    return 0;
}

PlotFile::~PlotFile()
{
    discard_output(&file);
}

std::string open_plot(const std::string& name, PlotFile* f)
{
    if (name == "-")
        return "--plot -: the plot is a PNG and does not go to standard output; name a file";
    // The length test comes first because substr would throw on a name shorter than four
    // characters. The case is ignored, so a.PNG passes.
    if (name.size() < 4 || lower(name.substr(name.size() - 4)) != ".png")
        return "--plot " + quoted(name) + ": only PNG is written; name a file ending in .png";
    f->file.name = name;
    std::string why = open_drawn_output(&f->file);
    if (!why.empty()) return why;
    // gnuplot opens the temporary itself, at the end.
    (void)close(f->file.fd);
    // Marks the descriptor as gone, so that discard_output does not close a number since reused.
    f->file.fd = -1;
    return "";
}

// A name that cannot be resolved counts as not the plot.
bool names_plot(const std::string& other, const PlotFile& f)
{
    if (other.empty() || other == "-" || f.file.name.empty()) return false;
    OutputFile o;
    o.name = other;
    return resolve_output(&o).empty() && same_output(o, f.file);
}

const std::string& plot_path(const PlotFile& f)
{
    return write_path(f.file);
}

std::string commit_plot(OutputFile* f)
{
    // Checked before the rename: a broken picture is discarded and never reaches the user's name.
    const std::string fault = png_fault(write_path(*f));
    if (fault.empty()) return commit_output(f);
    discard_output(f);
    return "cannot write " + quoted(f->name) + ": " + fault;
}

int finish_plot(PlotFile* f, const char* program)
{
    const std::string why = commit_plot(&f->file);
    if (why.empty()) return 0;
    (void)std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return 1;
}

void drop_plot(PlotFile* f)
{
    discard_output(&f->file);
}
