#include "gnuplot.h"

#include "text.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

std::string gnuplot_string(const std::string& s)
{
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    return q + "'";
}

bool gnuplot_on_path()
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    for (const std::string& dir : split(path, ':')) {
        const std::string file = (dir.empty() ? "." : dir) + "/gnuplot";
        if (access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::FILE* start_gnuplot()
{
    // NOLINTNEXTLINE(cert-env33-c): a constant command; no user text reaches the shell
    return popen("gnuplot", "w");
}

bool finish_gnuplot(std::FILE* gp, const std::string& path)
{
    // A failed write leaves the stream's error flag, read once before pclose.
    const bool sent = std::fflush(gp) == 0 && std::ferror(gp) == 0;
    const int status = pclose(gp);
    struct stat st;
    // A device (/dev/null) has no size to show for it.
    return sent && status == 0 && stat(path.c_str(), &st) == 0 &&
           !(S_ISREG(st.st_mode) && st.st_size == 0);
}
