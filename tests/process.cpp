/*
 * Starts child programs, captures their output and tidies up after those that die by a signal. The
 * two run functions build a word list and pass it to spawn, which forks, drains both pipes to
 * their end and only then reaps the child. A static object makes a second cleanup pass as the test
 * program exits. The remaining helpers read the CPU affinity mask and match temporary file names,
 * in a directory or quoted in a message.
 */
#include "process.h"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
#ifdef VANTOR_EMULATOR
    std::istringstream in(VANTOR_EMULATOR);
    // Splits on whitespace alone, quotes having no effect: "emu -L /dir" gives three words.
    for (std::string w; in >> w;) words.push_back(w);
#endif
    return words;
}

std::vector<std::string> target_command(const std::string& exe)
{
    std::vector<std::string> words = emulator_words();
    words.push_back(exe);
    return words;
}

namespace {

// words[0] is the program, the rest its arguments.
ProcessResult spawn(std::vector<std::string> words, const std::vector<std::string>& env,
                    unsigned long long as_limit_bytes)
{
    int out_pipe[2], err_pipe[2];
    ProcessResult r;
    // The default status of -1 marks a run that never started; no exit code or signal maps to it.
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
    // execv does no PATH search, so the first word must be a usable path.
    const std::string exe = words.front();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // putenv keeps the pointer instead of copying; env outlives the execv, so the strings stay
        // valid.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (as_limit_bytes > 0) {
            // Set after the fork, so the limit binds the child and not the test process.
            struct rlimit lim = {as_limit_bytes, as_limit_bytes};
            setrlimit(RLIMIT_AS, &lim);
        }
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only if execv fails. _exit skips static destructors, so the forked copy does not
        // run registrations_cleanup.
        _exit(127);
    }
    // While the parent held a write end, read could never report end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[4096];
    // Both pipes are served together: a child blocked on a full stderr would never close stdout.
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            // POLLHUP may come without POLLIN once a pipe is empty and closed; the read then
            // returns 0 and retires it. poll ignores the -1 left in its place.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (WIFSIGNALED(wstatus)) forget_runtime_registration(pid);
    return r;
}

}  // namespace

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, unsigned long long as_limit_bytes)
{
    std::vector<std::string> words = target_command(exe);
    words.insert(words.end(), args.begin(), args.end());
    return spawn(words, env, as_limit_bytes);
}

ProcessResult run_host_process(const std::string& exe, const std::vector<std::string>& args,
                               const std::vector<std::string>& env)
{
    std::vector<std::string> words{exe};
    words.insert(words.end(), args.begin(), args.end());
    return spawn(words, env, 0);
}

namespace {

// At the test program's end, the registrations that processes started since
// then left behind when something killed them (grandchildren under a shell
// or mpirun included): a file of a process that is gone is stale, and an
// empty one makes the next process of that pid die of SIGBUS.
struct RegistrationsCleanup {
    std::filesystem::file_time_type start = std::filesystem::file_time_type::clock::now();
    RegistrationsCleanup() = default;
    RegistrationsCleanup(const RegistrationsCleanup&) = delete;
    RegistrationsCleanup& operator=(const RegistrationsCleanup&) = delete;
    ~RegistrationsCleanup()
    {
        const std::string head = "__KMP_REGISTERED_LIB_", tail = "_" + std::to_string(getuid());
        std::error_code e;
        std::vector<std::filesystem::path> stale;
        for (const auto& f : std::filesystem::directory_iterator("/dev/shm", e)) {
            const std::string name = f.path().filename().string();
            // The size test keeps head and tail from overlapping and leaves at least one character
            // for the pid. With uid 1000, "__KMP_REGISTERED_LIB_123_1000" has 29 - 21 - 5 = 3,
            // giving "123".
            if (name.rfind(head, 0) != 0 || name.size() <= head.size() + tail.size() ||
                name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
                continue;
            const std::string pid =
                name.substr(head.size(), name.size() - head.size() - tail.size());
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            // On error last_write_time returns the earliest time, so an unreadable entry is kept.
            if (f.last_write_time(e) >= start && access(("/proc/" + pid).c_str(), F_OK) != 0)
                stale.push_back(f.path());
        }
        // Removal waits until the directory walk is over, so the iterator never sees its own
        // changes.
        for (const auto& f : stale) std::filesystem::remove(f, e);
    }
};
const RegistrationsCleanup registrations_cleanup;

}  // namespace

void forget_runtime_registration(pid_t pid)
{
    (void)unlink(
        ("/dev/shm/__KMP_REGISTERED_LIB_" + std::to_string(pid) + "_" + std::to_string(getuid()))
            .c_str());
}

namespace {

// This process's affinity mask; false when it cannot be read.
bool allowed_mask(cpu_set_t* mask)
{
    CPU_ZERO(mask);
    return sched_getaffinity(0, sizeof *mask, mask) == 0;
}

}  // namespace

int first_allowed_cpu()
{
    cpu_set_t mask;
    if (!allowed_mask(&mask)) return 0;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &mask)) return c;
    return 0;
}

int allowed_cpus()
{
    cpu_set_t mask;
    return allowed_mask(&mask) ? CPU_COUNT(&mask) : 1;
}

namespace {

// Whether name is base.PID.partial or base.PID-N.partial.
bool temporary_name(const std::string& name, const std::string& base)
{
    // For base "a.bin", "a.bin.42.partial" and "a.bin.42-3.partial" match, but "a.bin.partial"
    // does not. The base is compared literally, so its dots are no wildcards.
    static const std::regex tail("\\.[0-9]+(-[0-9]+)?\\.partial");
    return name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
           std::regex_match(name.substr(base.size()), tail);
}

}  // namespace

std::vector<std::string> temporaries_of(const std::string& target)
{
    const std::filesystem::path t(target);
    // A bare file name has an empty parent, which cannot be opened as a directory.
    const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : ".";
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (temporary_name(e.path().filename().string(), t.filename().string()))
            found.push_back(e.path().string());
    return found;
}

std::string temporary_named(const std::string& text, const std::string& target)
{
    // Finds only names in double quotes that spell target as the caller does; a quoted target
    // without the suffix is passed over.
    for (std::size_t at = text.find("\"" + target); at != std::string::npos;
         at = text.find("\"" + target, at + 1)) {
        const std::size_t end = text.find('"', at + 1);
        if (end == std::string::npos) break;
        const std::string name = text.substr(at + 1, end - at - 1);
        if (temporary_name(name, target)) return name;
    }
    return "";
}
