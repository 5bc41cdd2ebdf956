#include "plot.h"

#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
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
    if (!finish_gnuplot(gp, path)) {
        (void)std::fprintf(stderr, "%s: gnuplot could not draw %s\n", program,
                           quoted(name.c_str()).c_str());
        return 2;
    }
    return 0;
}

std::string resolved_name(const std::string& name)
{
    if (char* r = realpath(name.c_str(), nullptr)) {
        std::string out = r;
        std::free(r);
        return out;
    }
    const std::size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    char* d = realpath(dir.c_str(), nullptr);
    if (d == nullptr) return name;
    std::string out = std::string(d) + (std::strcmp(d, "/") == 0 ? "" : "/") +
                      (slash == std::string::npos ? name : name.substr(slash + 1));
    std::free(d);
    return out;
}

bool names_plot(const std::string& other, const PlotFile& f)
{
    if (other.empty() || other == "-" || f.name.empty()) return false;
    const std::string r = resolved_name(other);
    if (r == f.target || (!f.partial.empty() && r == f.partial)) return true;
    // Hard links: one file under two names.
    struct stat a, b;
    if (stat(other.c_str(), &a) != 0) return false;
    for (const std::string& n : {f.target, f.partial})
        if (!n.empty() && stat(n.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            return true;
    return false;
}

PlotFile::~PlotFile()
{
    if (!partial.empty()) (void)unlink(partial.c_str());
}

std::string open_plot(const std::string& name, PlotFile* f)
{
    if (name == "-")
        return "--plot -: the plot is a PNG and does not go to standard output; name a file";
    std::string ext = name.size() < 4 ? "" : name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".png")
        return "--plot " + quoted(name.c_str()) +
               ": only PNG is written; name a file ending in .png";
    f->name = name;
    f->target = resolved_name(name);
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return "cannot write " + quoted(name.c_str()) + ": " + std::strerror(EISDIR);
        // A device or a pipe cannot be renamed onto: written directly.
        if (!S_ISREG(st.st_mode)) {
            if (access(f->target.c_str(), W_OK) != 0)
                return "cannot write " + quoted(name.c_str()) + ": " + std::strerror(errno);
            return "";
        }
    }
    const std::string partial = f->target + ".partial";
    const int fd =
        open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return "cannot write " + quoted(name.c_str()) + ": " + std::strerror(errno) +
               " (creating " + quoted(partial.c_str()) + ")";
    (void)close(fd);   // gnuplot opens it itself, at the end
    f->partial = partial;
    return "";
}

const std::string& plot_path(const PlotFile& f)
{
    return f.partial.empty() ? f.target : f.partial;
}

int finish_plot(PlotFile* f, const char* program)
{
    if (f->partial.empty()) return 0;
    if (rename(f->partial.c_str(), f->target.c_str()) != 0) {
        (void)std::fprintf(stderr, "%s: cannot write %s: %s (renaming %s)\n", program,
                           quoted(f->name.c_str()).c_str(), std::strerror(errno),
                           quoted(f->partial.c_str()).c_str());
        return 1;
    }
    f->partial.clear();
    return 0;
}
