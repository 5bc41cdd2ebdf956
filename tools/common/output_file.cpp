#include "output_file.h"

#include "text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// The temporaries a signal must not leave behind. A handler may only read
// fixed storage: each slot's path is complete before its flag is set.
constexpr int SLOTS = 8;
char temporary_paths[SLOTS][PATH_MAX];
volatile std::sig_atomic_t temporary_used[SLOTS];

extern "C" void on_fatal_signal(int sig)
{
    for (int i = 0; i < SLOTS; i++)
        if (temporary_used[i] != 0) (void)unlink(temporary_paths[i]);
    // The handler was reset on entry: the signal, raised again, ends the
    // program once this returns, and tells a calling shell why.
    (void)raise(sig);
}

void install_handlers()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A program's own handler (vantor-tune's Ctrl-C) or an inherited
        // SIG_IGN (nohup) stays as it is.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(sig, &sa, nullptr);
    }
    struct sigaction old {};
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        (void)signal(SIGXFSZ, SIG_IGN);
}

int claim_slot(const std::string& path)
{
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < SLOTS; i++) {
        if (temporary_used[i] != 0) continue;
        std::memcpy(temporary_paths[i], path.c_str(), path.size() + 1);
        temporary_used[i] = 1;
        return i;
    }
    return -1;
}

void release_slot(const std::string& path)
{
    for (int i = 0; i < SLOTS; i++)
        if (temporary_used[i] != 0 && path == temporary_paths[i]) temporary_used[i] = 0;
}

// A name of one of the process's own descriptors: the file behind it is the
// caller's (a shell's redirection), to be written after what is there.
bool descriptor_name(const std::string& name)
{
    return name == "/dev/stdout" || name == "/dev/stderr" || name.rfind("/dev/fd/", 0) == 0 ||
           name.rfind("/proc/self/fd/", 0) == 0;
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
    if (lstat(name.c_str(), &st) == 0) return false;  // a link to nowhere: ENOENT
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

// The message; errno is left at error for a caller with its own wording.
std::string failure(const OutputFile& f, int error, const std::string& doing = "")
{
    std::string why = cannot_write(f.name, error, doing.empty() ? "" : " (" + doing + ")");
    errno = error;
    return why;
}

void sync_directory(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    (void)close(fd);
}

}  // namespace

std::string cannot_write(const std::string& name, int error, const std::string& note)
{
    return "cannot write " + (name == "-" ? std::string("standard output") : quoted(name)) + ": " +
           std::strerror(error != 0 ? error : EIO) + note;
}

std::string resolve_output(OutputFile* f)
{
    if (descriptor_name(f->name)) {
        f->resolved = f->name;
    } else if (!resolve(f->name, &f->resolved)) {
        return failure(*f, errno);
    }
    struct stat st;
    f->exists = stat(f->resolved.c_str(), &st) == 0;
    f->device = f->exists ? st.st_dev : 0;
    f->inode = f->exists ? st.st_ino : 0;
    return "";
}

std::string open_output(OutputFile* f)
{
    f->partial.clear();
    f->fd = -1;
    std::string why = resolve_output(f);
    if (!why.empty()) return why;
    struct stat st {};
    if (f->exists && stat(f->resolved.c_str(), &st) != 0) f->exists = false;
    if (f->exists && S_ISDIR(st.st_mode)) return failure(*f, EISDIR);
    if (descriptor_name(f->name) || (f->exists && !S_ISREG(st.st_mode))) {
        f->fd = open(f->resolved.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        return f->fd < 0 ? failure(*f, errno) : "";
    }
    if (f->exists && access(f->resolved.c_str(), W_OK) != 0) return failure(*f, errno);
    // Through a symbolic link the temporary sits next to the file it reaches.
    struct stat link;
    const bool is_link = lstat(f->name.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    const std::string partial = (is_link ? f->resolved : f->name) + ".partial";
    install_handlers();
    const int slot = claim_slot(partial);
    f->fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f->fd < 0) {
        const int e = errno;
        if (slot >= 0) temporary_used[slot] = 0;
        return failure(*f, e, "creating " + quoted(partial));
    }
    // The file that replaces an earlier one keeps its permissions.
    if (f->exists) (void)fchmod(f->fd, st.st_mode & 07777);
    f->partial = partial;
    return "";
}

bool same_output(const OutputFile& a, const OutputFile& b)
{
    if (a.exists && b.exists && a.device == b.device && a.inode == b.inode) return true;
    // Hard links aside, the names tell; a temporary is named after its file.
    return a.resolved == b.resolved || a.resolved + ".partial" == b.resolved ||
           b.resolved + ".partial" == a.resolved;
}

const std::string& write_path(const OutputFile& f)
{
    return f.partial.empty() ? f.resolved : f.partial;
}

std::string commit_output(OutputFile* f)
{
    if (f->partial.empty()) {
        const bool closed = f->fd < 0 || close(f->fd) == 0;
        f->fd = -1;
        return closed ? "" : failure(*f, errno);
    }
    // On disk before it takes the name: a crash then leaves the old file or
    // the new one, never an empty one.
    int fd = f->fd >= 0 ? f->fd : open(f->partial.c_str(), O_RDONLY | O_CLOEXEC);
    f->fd = -1;
    bool synced = fd >= 0 && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && synced) {
        synced = false;
        error = errno;
    }
    if (!synced) {
        discard_output(f);
        return failure(*f, error);
    }
    if (rename(f->partial.c_str(), f->resolved.c_str()) != 0) {
        error = errno;
        std::string why = failure(*f, error, "renaming " + quoted(f->partial));
        discard_output(f);
        return why;
    }
    sync_directory(f->resolved);
    release_slot(f->partial);
    f->partial.clear();
    return "";
}

void discard_output(OutputFile* f)
{
    if (f->fd >= 0) (void)close(f->fd);
    f->fd = -1;
    if (f->partial.empty()) return;
    (void)unlink(f->partial.c_str());
    release_slot(f->partial);
    f->partial.clear();
}

void keep_output(OutputFile* f)
{
    if (f->fd >= 0) (void)close(f->fd);
    f->fd = -1;
    release_slot(f->partial);
}
