/*
 * Guards the writing of a PNG in three steps that share a PlotFile. open_plot checks the name and
 * creates the temporary file, the caller has the picture drawn into it, and keep_plot or drop_plot
 * ends it. The partial name is set only while a temporary file is there to rename or remove.
 */
#include "output.h"

#include "gnuplot.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace compare {

namespace {

std::string cannot_write(const std::string& name, int error)
{
    return "cannot write " + quoted(name.c_str()) + ": " + std::strerror(error);
}

bool ends_with_png(const std::string& name)
{
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    // Picture.PNG passes.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

}  // namespace

std::string open_plot(const std::string& name, const std::vector<std::string>& inputs,
                      PlotFile* f)
{
    if (name == "-")
        return "--plot -: the plot is a PNG and does not go to standard output; name a file";
    if (!ends_with_png(name))
        return "--plot " + quoted(name.c_str()) + ": only PNG is written; name a file ending in .png";
    if (!gnuplot_on_path()) return "--plot needs gnuplot on the PATH (Debian package gnuplot-nox)";
    f->name = f->target = name;
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Through a link the picture replaces the file it reaches, not the link.
        char* r = realpath(name.c_str(), nullptr);
        // A link that leads nowhere ends here, as realpath needs an existing file.
        if (r == nullptr) return cannot_write(name, errno);
        f->target = r;
        std::free(r);
    }
    // A failing stat is no error here: a new file has nothing to protect. Device and inode are
    // compared, not names, so another spelling or a hard link to an input is caught too.
    if (stat(f->target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return cannot_write(name, EISDIR);
        if (!S_ISREG(st.st_mode)) return "cannot write " + quoted(name.c_str()) + ": not a regular file";
        for (const std::string& in : inputs) {
            struct stat other;
            if (stat(in.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
                other.st_ino == st.st_ino)
                return "--plot " + quoted(name.c_str()) + " is also a file to read";
        }
        // Renaming needs rights on the directory only and would replace a write-protected file
        // without this test.
        if (access(f->target.c_str(), W_OK) != 0) return cannot_write(name, errno);
    }
    // In the target's own directory, so that the rename stays within one file system.
    const std::string partial = f->target + ".partial";
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return cannot_write(name, errno) + " (creating " + quoted(partial.c_str()) + ")";
    (void)close(fd);
    f->partial = partial;
    return "";
}

std::string keep_plot(PlotFile* f)
{
    if (rename(f->partial.c_str(), f->target.c_str()) != 0) {
        const int e = errno;
        std::string why = cannot_write(f->name, e) + " (renaming " + quoted(f->partial.c_str()) + ")";
        // Comes after the message is built, because it clears the partial name quoted there.
        drop_plot(f);
        return why;
    }
    f->partial.clear();
    return "";
}

void drop_plot(PlotFile* f)
{
    if (!f->partial.empty()) (void)unlink(f->partial.c_str());
    f->partial.clear();
}

}  // namespace compare
