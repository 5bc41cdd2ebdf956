#include "output_file.h"

#include "text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
volatile pid_t watched_child = 0;

// Every signal whose default ends the program, but SIGXFSZ (ignored below).
constexpr int FATAL[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGALRM,
                         SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL};

extern "C" void on_fatal_signal(int sig)
{
    remove_temporaries();
    // The handler was reset on entry: the signal, raised again, ends the
    // program once this returns, and tells a calling shell why.
    (void)raise(sig);
}

void install_handlers()
{
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    for (int sig : FATAL) {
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

// A new file of the run's own beside base: base.PID.partial, or with a
// count after the PID where a file of that name is there (a user's, or an
// interrupted run's), so that none is truncated or later removed. In f->fd
// and f->partial, watched from here on; "" or the reason.
std::string create_temporary(OutputFile& f, const std::string& base, mode_t mode)
{
    install_handlers();
    const std::string pid = std::to_string(getpid());
    int error = EEXIST;
    for (int n = 0; n < 1000 && error == EEXIST; n++) {
        std::string path = base;
        path += "." + pid;
        if (n > 0) path += "-" + std::to_string(n);
        path += ".partial";
        const int slot = claim_slot(path);
        f.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd >= 0) {
            f.partial = path;
            return "";
        }
        error = errno;
        if (slot >= 0) temporary_used[slot] = 0;
        if (error != EEXIST) return failure(f, error, "creating " + quoted(path));
    }
    return failure(f, error);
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
    why = create_temporary(*f, is_link ? f->resolved : f->name, 0666);
    if (!why.empty()) return why;
    // The file that replaces an earlier one keeps its permissions.
    if (f->exists) (void)fchmod(f->fd, st.st_mode & 07777);
    return "";
}

std::string open_drawn_output(OutputFile* f)
{
    std::string why = open_output(f);
    if (!why.empty() || !f->partial.empty()) return why;
    // The drawing program opens and truncates its file by name: into a
    // device or FIFO it would write without being checked, into a FIFO only
    // after the reader saw the end of the earlier open.
    f->in_place = f->fd;
    f->fd = -1;
    const char* dir = std::getenv("TMPDIR");
    const std::string base = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" +
                             program_invocation_short_name;
    why = create_temporary(*f, base, 0600);
    if (!why.empty()) {
        (void)close(f->in_place);
        f->in_place = -1;
    }
    return why;
}

std::string write_all(OutputFile* f, const std::string& bytes)
{
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = write(f->fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(*f, n < 0 ? errno : ENOSPC);
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return "";
}

void watch_child(pid_t child)
{
    watched_child = child;
}

void remove_temporaries(const char* spared)
{
    const int saved = errno;
    if (const pid_t child = watched_child; child > 0) {
        // Ended first: it would write the temporary again after the unlink.
        (void)kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
    }
    for (int i = 0; i < SLOTS; i++)
        if (temporary_used[i] != 0 &&
            (spared == nullptr || std::strcmp(spared, temporary_paths[i]) != 0))
            (void)unlink(temporary_paths[i]);
    errno = saved;
}

bool same_output(const OutputFile& a, const OutputFile& b)
{
    if (a.exists && b.exists && a.device == b.device && a.inode == b.inode) return true;
    // Hard links aside, the names tell.
    return a.resolved == b.resolved;
}

const std::string& write_path(const OutputFile& f)
{
    return f.partial.empty() ? f.resolved : f.partial;
}

namespace {

// The drawn temporary's bytes into the device or FIFO held since the start.
std::string copy_in_place(OutputFile* f)
{
    std::string bytes;
    const int in = open(f->partial.c_str(), O_RDONLY | O_CLOEXEC);
    int error = in < 0 ? errno : 0;
    char buffer[65536];
    while (in >= 0) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (in >= 0) (void)close(in);
    const int target = f->in_place;
    f->in_place = -1;
    discard_output(f);
    f->fd = target;
    std::string why = error != 0 ? failure(*f, error) : write_all(f, bytes);
    const bool closed = close(f->fd) == 0;
    f->fd = -1;
    return why.empty() && !closed ? failure(*f, errno) : why;
}

}  // namespace

std::string commit_output(OutputFile* f)
{
    if (f->in_place >= 0) return copy_in_place(f);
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
    for (int* fd : {&f->fd, &f->in_place}) {
        if (*fd >= 0) (void)close(*fd);
        *fd = -1;
    }
    if (f->partial.empty() || f->kept) return;
    (void)unlink(f->partial.c_str());
    release_slot(f->partial);
    f->partial.clear();
}

void keep_output(OutputFile* f)
{
    for (int* fd : {&f->fd, &f->in_place}) {
        if (*fd >= 0) (void)close(*fd);
        *fd = -1;
    }
    release_slot(f->partial);
    f->kept = true;
}
