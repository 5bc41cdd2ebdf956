/*
 * Runs gnuplot as a child process fed through a pipe, and checks the PNG it leaves. start_gnuplot
 * spawns it and gives the write end as a stream; the caller writes the script there and hands the
 * stream to finish_gnuplot, which closes it, waits and judges the exit status. The child's pid and
 * the earlier SIGPIPE action sit in one pair of globals, so each start needs its finish before the
 * next start. png_fault needs no running child and reads the picture once gnuplot has ended.
 */
#include "gnuplot.h"

#include "output_file.h"
#include "text.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace {

pid_t gnuplot_pid = 0;
// SIGPIPE as it was before gnuplot: a gnuplot that ends early is a failed
// drawing, told as one, not the end of the program.
struct sigaction pipe_before {};

// The CRC-32 that PNG chunks carry, one table lookup per byte. The table is built on the first
// call and kept; the register starts with all bits set and is inverted at the end, as the format
// requires.
std::uint32_t crc32(const unsigned char* data, std::size_t n)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < n; i++) c = table[(c ^ data[i]) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::uint32_t big_endian(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// In gnuplot's single quotes only the quote itself needs care: it's becomes 'it''s'.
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
        // An empty PATH entry means the current directory, as a shell takes it.
        const std::string file = (dir.empty() ? "." : dir) + "/gnuplot";
        if (access(file.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::FILE* start_gnuplot()
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of gnuplot; only the copy made on its standard input
    // survives. If the child held the write end, it would never see the end of its script.
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    (void)posix_spawn_file_actions_init(&actions);
    (void)posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    (void)posix_spawnattr_init(&attributes);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default in the
    // child whatever this process does with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)posix_spawnattr_setsigdefault(&attributes, &pipe);
    (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char name[] = "gnuplot";
    char* argv[] = {name, nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, name, &actions, &attributes, argv, environ);
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attributes);
    (void)close(fds[0]);
    std::FILE* gp = error == 0 ? fdopen(fds[1], "w") : nullptr;
    if (gp == nullptr) {
        // posix_spawnp returns its error and leaves errno alone, while fdopen sets errno. The
        // value is kept because close and waitpid may change it.
        const int e = error != 0 ? error : errno;
        (void)close(fds[1]);
        if (error == 0) (void)waitpid(pid, nullptr, 0);
        errno = e;
        return nullptr;
    }
    gnuplot_pid = pid;
    watch_child(pid);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, &pipe_before);
    return gp;
}

bool finish_gnuplot(std::FILE* gp)
{
    // A failed write leaves the stream's error flag, read once before fclose.
    const bool sent = std::fflush(gp) == 0 && std::ferror(gp) == 0;
    (void)std::fclose(gp);
    // If waitpid fails for good, -1 stays here, which does not count as a normal exit, so the
    // result is false.
    int status = -1;
    while (waitpid(gnuplot_pid, &status, 0) < 0 && errno == EINTR) {}
    watch_child(0);
    gnuplot_pid = 0;
    (void)sigaction(SIGPIPE, &pipe_before, nullptr);
    return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string png_fault(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::string size =
        counted(static_cast<int>(std::min<std::size_t>(s.size(), 1 << 30)), "byte", "bytes");
    if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return "gnuplot wrote no PNG (" + size + ")";
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum: 12 bytes besides
    // the data. The checksum covers type and data but not the length.
    for (std::size_t at = 8; at + 12 <= s.size();) {
        const std::uint32_t length = big_endian(p + at);
        // The loop condition guarantees at + 12 <= size, so the subtraction cannot wrap, and the
        // checksum below never reads past the end.
        if (length > s.size() - at - 12) break;
        if (crc32(p + at + 4, length + 4) != big_endian(p + at + 8 + length))
            return "gnuplot's PNG is damaged (" + size + ")";
        at += 12 + length;
        // at has already moved on, so the type is found by going back: an IEND of length 0 at 100
        // leaves at = 112, and its type is at 104.
        if (s.compare(at - 8 - length, 4, "IEND") == 0)
            return at == s.size() ? "" : "gnuplot's PNG has bytes past its end";
    }
    return "gnuplot's PNG is cut short (" + size + ", no end chunk)";
}
