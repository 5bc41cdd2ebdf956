// vantor-tune's output files and Ctrl-C. Every file is checked before the
// first measurement by creating its temporary NAME.partial next to it; the
// run writes there and renames it to NAME only when the run is complete, so
// NAME never holds an interrupted or short run. Devices and pipes, which
// cannot be renamed onto, are written directly.
#include "text.h"
#include "tune.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tune {

volatile std::sig_atomic_t interrupted = 0;

namespace {

// The second Ctrl-C's line, composed before the sweep: a signal handler
// may only write it.
char second_note[PATH_MAX + 256] = "vantor-tune: second Ctrl-C: stopped at once\n";
std::size_t second_note_length = std::strlen(second_note);

extern "C" void on_interrupt(int sig)
{
    if (interrupted != 0) {
        (void)!write(STDERR_FILENO, second_note, second_note_length);
        // Dying of the signal tells a calling shell that the user stopped it.
        (void)signal(sig, SIG_DFL);
        (void)raise(sig);
        return;
    }
    interrupted = 1;
}

std::string failure(const OutputFile& f, int error, const std::string& doing)
{
    return cannot_write(f.name, error, doing.empty() ? "" : " (" + doing + ")");
}

// The file a write to `name` reaches, symbolic links followed; for a file
// not there yet, its resolved directory and its own name. False with errno.
bool resolve(const std::string& name, std::string* out)
{
    if (char* r = realpath(name.c_str(), nullptr)) {
        *out = r;
        std::free(r);
        return true;
    }
    if (errno != ENOENT) return false;
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) return false;   // a link to nowhere: ENOENT
    const std::size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        return false;
    }
    char* d = realpath(dir.c_str(), nullptr);
    if (d == nullptr) return false;
    *out = std::string(d) + (std::strcmp(d, "/") == 0 ? "" : "/") + base;
    std::free(d);
    return true;
}

bool ends_with_png(const std::string& name)
{
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

bool same_file(const OutputFile& a, const OutputFile& b)
{
    if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
    return a.resolved == b.resolved || a.resolved + ".partial" == b.resolved ||
           b.resolved + ".partial" == a.resolved;
}

// The temporary names, for the lines that say where an incomplete run is.
std::string partial_names(const Outputs& out)
{
    std::string kept;
    for (const OutputFile* f : {&out.csv, &out.plot})
        if (!f->partial.empty()) kept += (kept.empty() ? "" : ", ") + quoted(f->partial.c_str());
    return kept;
}

// Resolves f and creates its temporary file; "" or the reason it cannot be written.
std::string open_output(OutputFile* f)
{
    if (!resolve(f->name, &f->resolved)) return failure(*f, errno, "");
    struct stat st;
    f->exists = stat(f->resolved.c_str(), &st) == 0;
    if (f->exists) {
        if (S_ISDIR(st.st_mode)) return failure(*f, EISDIR, "");
        f->device = st.st_dev;
        f->inode = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            f->fd = open(f->resolved.c_str(), O_WRONLY | O_CLOEXEC);
            return f->fd < 0 ? failure(*f, errno, "") : "";
        }
        if (access(f->resolved.c_str(), W_OK) != 0) return failure(*f, errno, "");
    }
    // Through a symbolic link the temporary name sits next to the file it reaches.
    struct stat link;
    const bool is_link = lstat(f->name.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    f->partial = (is_link ? f->resolved : f->name) + ".partial";
    f->fd = open(f->partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f->fd < 0) {
        const int e = errno;
        std::string why = failure(*f, e, "creating " + quoted(f->partial.c_str()));
        f->partial.clear();
        return why;
    }
    return "";
}

}  // namespace

std::string cannot_write(const std::string& name, int error, const std::string& note)
{
    return "cannot write " + (name == "-" ? std::string("standard output") : quoted(name.c_str())) +
           ": " + std::strerror(error) + note;
}

void catch_interrupts()
{
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

std::string prepare_outputs(const Options& o, Outputs* out, const std::string& json)
{
    if (o.plot == "-") return "--plot -: the plot is a PNG and does not go to standard output; "
                              "name a file";
    if (!o.plot.empty() && !ends_with_png(o.plot))
        return "--plot " + quoted(o.plot.c_str()) +
               ": only PNG is written; name a file ending in .png";
    if (!o.csv.empty() && o.csv != "-") out->csv.name = o.csv;
    if (!o.plot.empty()) out->plot.name = o.plot;
    OutputFile* files[] = {&out->csv, &out->plot};
    for (OutputFile* f : files) {
        if (f->name.empty()) continue;
        std::string why = open_output(f);
        if (!why.empty()) {
            discard_outputs(out);
            return why;
        }
    }
    if (!out->csv.name.empty() && !out->plot.name.empty() && same_file(out->csv, out->plot)) {
        discard_outputs(out);
        return "--csv " + quoted(o.csv.c_str()) + " and --plot " + quoted(o.plot.c_str()) +
               " name the same file";
    }
    // The JSON file is opened later, by the results' writer; only its name
    // is compared here.
    OutputFile j;
    j.name = json;
    if (!json.empty() && json != "-" && resolve(json, &j.resolved)) {
        struct stat st;
        j.exists = stat(j.resolved.c_str(), &st) == 0;
        j.device = j.exists ? st.st_dev : 0;
        j.inode = j.exists ? st.st_ino : 0;
        const std::pair<const char*, const OutputFile*> others[] = {{"--csv", &out->csv},
                                                                    {"--plot", &out->plot}};
        for (const auto& [option, f] : others)
            if (!f->name.empty() && same_file(j, *f)) {
                std::string why = "--json " + quoted(json.c_str()) + " and " + option +
                                        " " + quoted(f->name.c_str()) + " name the same file";
                discard_outputs(out);
                return why;
            }
    }
    if (out->plot.fd >= 0) {
        // gnuplot opens the file itself, at the end.
        (void)close(out->plot.fd);
        out->plot.fd = -1;
    }
    const std::string kept = partial_names(*out);
    const std::string note = "vantor-tune: second Ctrl-C: stopped at once" +
                             (kept.empty() ? std::string() : "; incomplete: " + kept) + "\n";
    if (note.size() < sizeof second_note) {
        std::memcpy(second_note, note.c_str(), note.size() + 1);
        second_note_length = note.size();
    }
    return "";
}

void discard_outputs(Outputs* out)
{
    for (OutputFile* f : {&out->csv, &out->plot}) {
        if (f->fd >= 0) (void)close(f->fd);
        f->fd = -1;
        if (!f->partial.empty()) (void)unlink(f->partial.c_str());
        f->partial.clear();
    }
}

int finish_outputs(Outputs* out, bool csv_whole, bool plot_drawn)
{
    if (!plot_drawn && !out->plot.partial.empty()) {
        (void)unlink(out->plot.partial.c_str());
        out->plot.partial.clear();
    }
    if (interrupted != 0) {
        const std::string kept = partial_names(*out);
        (void)std::fprintf(stderr, "vantor-tune: interrupted; the results so far are above%s%s\n",
                           kept.empty() ? "" : " and in ", kept.c_str());
        return 0;
    }
    int status = 0;
    for (OutputFile* f : {&out->csv, &out->plot}) {
        if (f->partial.empty() || (f == &out->csv && !csv_whole)) continue;
        if (rename(f->partial.c_str(), f->resolved.c_str()) != 0) {
            const std::string why =
                cannot_write(f->name, errno, " (renaming " + quoted(f->partial.c_str()) + ")");
            (void)std::fprintf(stderr, "vantor-tune: %s\n", why.c_str());
            status = 1;
        }
    }
    if (!out->plot.name.empty() && plot_drawn && status == 0)
        (void)std::fprintf(stderr, "vantor-tune: plot written to %s\n",
                           quoted(out->plot.name.c_str()).c_str());
    return status;
}

const std::string& write_path(const OutputFile& f)
{
    return f.partial.empty() ? f.resolved : f.partial;
}

}  // namespace tune
