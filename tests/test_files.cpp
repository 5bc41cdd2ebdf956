// The files the programs write: what the user named survives every way a run
// can end, and a write that fails is reported as a failure.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Args operator+(Args a, const Args& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::string& s, const std::string& part)
{
    return s.find(part) != std::string::npos;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory of this test process's own.
std::string scratch_dir(const std::string& name)
{
    const fs::path d =
        fs::temp_directory_path() / ("vantor-files-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
}

// Names in dir other than the ones expected there.
std::vector<std::string> strays(const std::string& dir, const std::vector<std::string>& expected)
{
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        bool known = false;
        for (const std::string& x : expected) known = known || n == x;
        if (!known) left.push_back(n);
    }
    return left;
}

ProcessResult sh(const std::string& script, const Args& words, const Args& env = {})
{
    return run_host_process("/bin/sh", Args{"-c", script, "sh"} + words, env);
}

// Starts command with the signals at their defaults (a shell's background
// job would ignore SIGINT) and no core file, waits until a temporary of
// target exists, sends sig. The exit status, or 128 + the signal that ended it.
int signalled(const Args& command, const std::string& target, int sig)
{
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) (void)signal(s, SIG_DFL);
        const rlimit no_core{0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        const int null = open("/dev/null", O_WRONLY);
        (void)dup2(null, STDOUT_FILENO);
        (void)dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    for (int i = 0; i < 600 && temporaries_of(target).empty(); i++) usleep(50000);
    (void)kill(pid, sig);
    int st = 0;
    (void)waitpid(pid, &st, 0);
    if (WIFSIGNALED(st)) forget_runtime_registration(pid);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

Args mpi_words(const std::string& json, const Args& args)
{
#ifdef VANTOR_MPI_EXE
    Args words{MPIEXEC, "-np", "1", "--oversubscribe"};
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    words = words + Args{"-x",          "VANTOR_MPI_JSON=" + json,
                         "-x",          "OMP_NUM_THREADS=1",
                         "-x",          "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0",
                         VANTOR_MPI_EXE};
    return words + args;
#else
    (void)json;
    (void)args;
    return {};
#endif
}

constexpr const char* EARLIER = "earlier\n";
// Past 64 bits of bytes: the allocation fails at once, on any machine.
const Args HUGE_GRID = {"2147483632", "2147483632", "2147483632", "1", "2"};
const char* const TOO_BIG = "16384x16384x16384";

// Every way a run ends before its document: the file of that name stays as
// it was, and no temporary is left beside it.
TEST(WrittenFiles, EarlierFileKeptOnEveryEarlyEnd)
{
    const std::string dir = scratch_dir("early");
    const std::string k = dir + "/k.json";
    const Args long_verify =
        target_command(VANTOR_VERIFY_EXE) + Args{"--json", k, "256", "300", "300", "1", "1000000"};
    struct Case {
        const char* what;
        Args command;        // run by /bin/sh's "$@"
        std::string before;  // shell words run first
        int status;
        const char* message;  // part of stderr, or ""
    };
    std::vector<Case> cases = {
        {"verify: rejected argument",
         target_command(VANTOR_VERIFY_EXE) + Args{"--json", k, "15", "15", "15"}, "", 1, ""},
        {"verify: allocation failure",
         target_command(VANTOR_VERIFY_EXE) + Args{"--json", k} + HUGE_GRID, "", 255, ""},
        {"bench: grid too big",
         target_command(VANTOR_BENCH_EXE) + Args{"--json", k, "--grid", TOO_BIG}, "", 255, ""},
        {"tune: grid too big",
         target_command(VANTOR_TUNE_EXE) + Args{"--json", k, "--grid", TOO_BIG}, "", 255, ""},
        {"tune: rejected option after the file",
         target_command(VANTOR_TUNE_EXE) + Args{"--json", k, "--grid", "32x24x24", "--steps", "0"},
         "", 1, ""},
        {"verify: file size limit",
         target_command(VANTOR_VERIFY_EXE) + Args{"--json", k, "32", "32", "32", "2", "2"},
         "ulimit -f 2;", 1, "File too large"},
    };
#ifdef VANTOR_MPI_EXE
    cases.push_back({"mpi: allocation failure", mpi_words(k, HUGE_GRID), "", 255, ""});
#endif
    for (const Case& c : cases) {
        std::ofstream(k) << EARLIER;
        const ProcessResult r = sh(c.before + " \"$@\"", c.command);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
        EXPECT_EQ(slurp(k), EARLIER) << c.what;
        EXPECT_EQ(strays(dir, {"k.json"}), Args{}) << c.what;
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1}) {
        std::ofstream(k) << EARLIER;
        EXPECT_EQ(signalled(long_verify, k, sig), 128 + sig) << sig;
        EXPECT_EQ(slurp(k), EARLIER) << sig;
        EXPECT_EQ(strays(dir, {"k.json"}), Args{}) << sig;
    }
    fs::remove_all(dir);
}

// What a name reaches: a link's target is replaced and the link stays; a
// device is written in place and never removed; a full device or disk fails
// with the reason and status 1.
TEST(WrittenFiles, LinksDevicesAndFullDisks)
{
    const std::string dir = scratch_dir("targets");
    const std::string target = dir + "/target.json", link = dir + "/link.json";
    const Args small = {"32", "32", "32", "2", "2"};
    ASSERT_EQ(symlink("target.json", link.c_str()), 0);

    std::ofstream(target) << EARLIER;
    ProcessResult r = run_process(VANTOR_VERIFY_EXE, Args{"--json", link, "15", "15", "15"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(target), EARLIER);
    r = run_process(VANTOR_VERIFY_EXE, Args{"--json", link} + small);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(target).rfind("{\n", 0), 0u);
    EXPECT_EQ(strays(dir, {"target.json", "link.json"}), Args{});

    for (const Args& args :
         {Args{"--json", "/dev/null"} + small, Args{"--json", "/dev/null", "15", "15", "15"}}) {
        r = run_process(VANTOR_VERIFY_EXE, args);
        EXPECT_EQ(r.status, args.size() == 7 ? 0 : 1) << r.err;
        ASSERT_EQ(stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // Standard output by its device name holds the document alone, as for -.
    r = sh("\"$@\" > '" + target + "'",
           target_command(VANTOR_VERIFY_EXE) + Args{"--json", "/dev/stdout"} + small);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\nverdict: passed\n")) << r.err;
    const std::string doc = slurp(target);
    EXPECT_EQ(doc.rfind("{\n", 0), 0u) << doc;
    EXPECT_EQ(doc.substr(doc.size() - 2), "}\n") << doc;

    r = run_process(VANTOR_VERIFY_EXE, Args{"--json", "/dev/full"} + small);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantor-verify: cannot write \"/dev/full\": No space left on device\n");
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A disk with room for the earlier file only: a tmpfs of one page, in a
    // mount namespace of the test's own.
    const std::string mnt = dir + "/full";
    fs::create_directories(mnt);
    r =
        sh("unshare -m sh -c 'mount -t tmpfs -o size=4k tmpfs \"$0\" || exit 77; "
           "printf earlier > \"$0/k.json\"; \"$@\"; s=$?; cat \"$0/k.json\"; ls \"$0\"; exit $s' "
           "\"$@\"",
           Args{mnt} + target_command(VANTOR_VERIFY_EXE) + Args{"--json", mnt + "/k.json"} + small);
    fs::remove_all(dir);
    if (r.status == 77 || contains(r.err, "unshare:"))
        GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot write \"" + mnt + "/k.json\": No space left on device"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "earlierk.json\n")) << r.out;  // the file, and nothing beside it
}

// A file beside the target named as the temporaries once were is the user's:
// every writer, ending complete or early, leaves it as it was, and no
// temporary of the run's own stays.
TEST(WrittenFiles, UsersPartialFileNeverTouched)
{
    const std::string dir = scratch_dir("partial");
    const std::string k = dir + "/k.json", png = dir + "/k.png", mine = "mine\n";
    std::ofstream(dir + "/r.json") << "";
    ASSERT_EQ(
        run_process(VANTOR_VERIFY_EXE, {"--json", dir + "/r.json", "32", "32", "32", "1", "2"})
            .status,
        0);
    const Args tiny_tune = {"--grid", "32x24x24",  "--steps", "2",    "--repeats",
                            "1",      "--threads", "1",       "--by", "1",
                            "--bz",   "4",         "--quiet"};
    const Args tiny_bench = {"--grid", "32x24x24",      "--steps", "2",         "--repeats",
                             "1",      "--sweep-steps", "2",       "--threads", "1"};
    struct Case {
        const char* what;
        std::string target;
        Args command;
        int status;  // -1: 0, or vantor-bench's 1 of the second configuration
    };
    const bool gnuplot = access("/usr/bin/gnuplot", X_OK) == 0;
    std::vector<Case> cases = {
        {"verify, complete", k,
         target_command(VANTOR_VERIFY_EXE) + Args{"--json", k, "32", "32", "32", "1", "2"}, 0},
        {"verify, rejected", k,
         target_command(VANTOR_VERIFY_EXE) + Args{"--json", k, "abc", "32", "32"}, 1},
        {"bench, complete", k, target_command(VANTOR_BENCH_EXE) + tiny_bench + Args{"--json", k},
         -1},
        {"tune csv, complete", k, target_command(VANTOR_TUNE_EXE) + tiny_tune + Args{"--csv", k},
         0},
        {"tune csv, rejected", k,
         target_command(VANTOR_TUNE_EXE) + Args{"--csv", k, "--grid", "32x24x24", "--steps", "0"},
         1},
        {"tune json, complete", k, target_command(VANTOR_TUNE_EXE) + tiny_tune + Args{"--json", k},
         0},
        {"block-bench, complete", k,
         target_command(VANTOR_BLOCK_BENCH_EXE) + Args{"--benchmark_filter=ports/without-shifts",
                                                       "--benchmark_min_time=0.001",
                                                       "--benchmark_out=" + k},
         0},
    };
    if (gnuplot) {
        cases.push_back({"bench plot, complete", png,
                         target_command(VANTOR_BENCH_EXE) + tiny_bench + Args{"--plot", png}, -1});
        cases.push_back(
            {"compare plot, complete", png,
             target_command(VANTOR_COMPARE_EXE) + Args{"--history", dir + "/r.json", "--plot", png},
             0});
        cases.push_back({"compare plot, a file missing", png,
                         target_command(VANTOR_COMPARE_EXE) +
                             Args{"--history", dir + "/gone.json", "--plot", png},
                         1});
    }
    for (const Case& c : cases) {
        std::ofstream(c.target) << EARLIER;
        std::ofstream(c.target + ".partial") << mine;
        const ProcessResult r = sh("\"$@\" >/dev/null", c.command, {"OMP_NUM_THREADS=1"});
        EXPECT_TRUE(c.status < 0 ? r.status <= 1 : r.status == c.status)
            << c.what << ": status " << r.status << "\n"
            << r.err;
        EXPECT_EQ(slurp(c.target + ".partial"), mine) << c.what;
        EXPECT_EQ(slurp(c.target) == EARLIER, c.status == 1) << c.what;
        EXPECT_EQ(temporaries_of(c.target), Args{}) << c.what;
    }
    if (!gnuplot) GTEST_SKIP() << "the plots: gnuplot is not installed";
    fs::remove_all(dir);
}

// Two runs writing one name at once: both say truthfully that they wrote it,
// and the file is one of their documents whole.
TEST(WrittenFiles, TwoRunsOneNameOneWholeFile)
{
    const std::string dir = scratch_dir("two");
    const std::string k = dir + "/same.json";
    const Args verify = {VANTOR_VERIFY_EXE, "--json", k, "96", "96", "96", "1", "20"};
    const Args bench = {VANTOR_BENCH_EXE,
                        "--json",
                        k,
                        "--grid",
                        "128x128x128",
                        "--steps",
                        "4",
                        "--repeats",
                        "1",
                        "--sweep-steps",
                        "2",
                        "--threads",
                        "1"};
    for (const Args& second : {verify, bench}) {
        auto one = std::async(std::launch::async, [&] {
            return run_process(verify[0], Args(verify.begin() + 1, verify.end()));
        });
        const ProcessResult two = run_process(second[0], Args(second.begin() + 1, second.end()));
        const ProcessResult first = one.get();
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_LE(two.status, second == bench ? 1 : 0) << two.err;
        EXPECT_FALSE(contains(first.err + two.err, "cannot write")) << first.err << two.err;
        const auto doc = nlohmann::json::parse(slurp(k), nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << slurp(k);
        EXPECT_TRUE(doc["program"] == "vantor-verify" || doc["program"] == "vantor-bench");
        EXPECT_EQ(strays(dir, {"same.json"}), Args{});
    }
    fs::remove_all(dir);
}

// A signal while gnuplot draws: gnuplot is ended before the temporary is
// removed, so it cannot write it again afterwards.
TEST(WrittenFiles, SignalEndsTheDrawingFirst)
{
    const std::string dir = scratch_dir("child");
    const std::string png = dir + "/h.png", mark = dir + "/drawing";
    ASSERT_EQ(
        run_process(VANTOR_VERIFY_EXE, {"--json", dir + "/r.json", "32", "32", "32", "1", "2"})
            .status,
        0);
    // A gnuplot that writes its picture late, by its own open.
    std::ofstream(dir + "/gnuplot") << "#!/bin/sh\n"
                                       "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\")\n"
                                       "touch '"
                                    << mark << "'; sleep 1; printf late > \"$out\"\n";
    fs::permissions(dir + "/gnuplot", fs::perms::owner_all);
    std::ofstream(png) << EARLIER;
    const char* path = std::getenv("PATH");
    const ProcessResult r =
        sh("\"$@\" & pid=$!; while [ ! -e '" + mark +
               "' ]; do sleep 0.05; done; kill -TERM $pid; wait $pid; s=$?; "
               "sleep 1.5; exit $s",
           target_command(VANTOR_COMPARE_EXE) + Args{"--history", dir + "/r.json", "--plot", png},
           {"PATH=" + dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(slurp(png), EARLIER);
    EXPECT_EQ(strays(dir, {"h.png", "r.json", "gnuplot", "drawing"}), Args{});
    fs::remove_all(dir);
}

// Whether bytes are one PNG, from its signature to its end chunk.
bool whole_png(const std::string& bytes)
{
    const std::string head("\x89PNG\r\n\x1a\n", 8), end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return bytes.size() > 20 && bytes.compare(0, 8, head) == 0 &&
           bytes.compare(bytes.size() - 12, 12, end) == 0;
}

// Every program that draws, against every way its picture's file can fail
// (gnuplot itself exits 0 then): after the run the file holds a whole PNG or
// the earlier bytes, nothing else is beside it, and a failure is status 1
// with one line naming the file.
TEST(WrittenFiles, PicturesWholeOrNotAtAll)
{
    if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "gnuplot is not installed";
    const std::string dir = scratch_dir("plots");
    const std::string history = dir + "/history";
    fs::create_directories(history);
    ASSERT_EQ(
        run_process(VANTOR_VERIFY_EXE, {"--json", history + "/r.json", "32", "32", "32", "1", "2"})
            .status,
        0);
    struct Writer {
        const char* program;
        Args command;        // the picture's name follows
        int gnuplot_failed;  // the status when gnuplot itself fails
    };
    const Writer writers[] = {
        {"vantor-bench",
         target_command(VANTOR_BENCH_EXE) + Args{"--grid", "32x24x24", "--steps", "2", "--repeats",
                                                 "1", "--sweep-steps", "2", "--threads", "1",
                                                 "--plot"},
         2},
        {"vantor-tune",
         target_command(VANTOR_TUNE_EXE) + Args{"--grid", "32x24x24", "--steps", "2", "--repeats",
                                                "1", "--threads", "1", "--by", "1", "--bz", "4",
                                                "--quiet", "--plot"},
         2},
        {"vantor-compare",
         target_command(VANTOR_COMPARE_EXE) + Args{"--history", history + "/r.json", "--plot"}, 1},
    };
    // A gnuplot that ends before it has read its script.
    const std::string early = dir + "/early";
    fs::create_directories(early);
    std::ofstream(early + "/gnuplot") << "#!/bin/sh\nexit 1\n";
    fs::permissions(early + "/gnuplot", fs::perms::owner_all);
    struct Fault {
        const char* what;
        const char* name;     // the picture's file, alone in $d
        std::string setup;    // shell words before the run ($p: the file)
        std::string message;  // in the line that names the file, "" for success
        const char* listing;  // $d after the run, ls -AF
    };
    const std::string earlier = "printf 'earlier\\n' > \"$p\"; ";
    const Fault faults[] = {
        {"earlier file", "a.png", earlier, "", "a.png\n"},
        {"gnuplot ending early", "a.png", earlier + "PATH='" + early + "':$PATH; ",
         "gnuplot could not draw \"PNG\"\n", "a.png\n"},
        {"file size limit", "a.png", earlier + "ulimit -f 4; ",
         "cannot write \"PNG\": gnuplot's PNG is cut short (", "a.png\n"},
        {"full device", "full.png", "ln -s /dev/full \"$p\"; ",
         "cannot write \"PNG\": No space left on device\n", "full.png@\n"},
        {"FIFO with a reader", "fifo.png", "mkfifo \"$p\"; timeout 60 cat \"$p\" > \"$p.got\" & ",
         "", "fifo.png|\nfifo.png.got\n"},
        {"full disk", "a.png", "mount -t tmpfs -o size=16k tmpfs \"$d\" || exit 77; " + earlier,
         "cannot write \"PNG\": gnuplot's PNG is cut short (", "a.png\n"},
    };
    // The file's bytes (a FIFO's, as its reader got them), then the listing.
    const std::string script =
        "d=$1; p=$1/$2; shift 2; mkdir -p \"$d\"; SETUP \"$@\" \"$p\" >/dev/null; s=$?; wait; "
        "if [ -p \"$p\" ]; then cat \"$p.got\"; elif [ -f \"$p\" ]; then cat \"$p\"; fi; "
        "printf '\\n--\\n'; ls -AF \"$d\"; exit $s";
    int n = 0;
    std::string unmounted;
    for (const Writer& w : writers)
        for (const Fault& f : faults) {
            const std::string d = dir + "/" + std::to_string(n++), p = d + "/" + f.name;
            std::string body = script;
            body.replace(body.find("SETUP"), 5, f.setup);
            const bool mounts = f.setup.rfind("mount", 0) == 0;
            const ProcessResult r = mounts
                                        ? sh("b=$1; shift; exec unshare -m sh -c \"$b\" sh \"$@\"",
                                             Args{body, d, f.name} + w.command, {"LC_ALL=C"})
                                        : sh(body, Args{d, f.name} + w.command, {"LC_ALL=C"});
            const std::string what = std::string(w.program) + ", " + f.what;
            if (mounts && (r.status == 77 || contains(r.err, "unshare:"))) {
                unmounted = r.err;
                continue;
            }
            const std::size_t cut = r.out.rfind("\n--\n");
            ASSERT_NE(cut, std::string::npos) << what << "\n" << r.out << r.err;
            const std::string bytes = r.out.substr(0, cut), listing = r.out.substr(cut + 4);
            EXPECT_EQ(listing, f.listing) << what;
            if (f.message.empty()) {
                // The second configuration's loop rounds otherwise: vantor-bench's 1.
                EXPECT_LE(r.status, w.program == std::string("vantor-bench") ? 1 : 0)
                    << what << "\n"
                    << r.err;
                EXPECT_FALSE(contains(r.err, "cannot write")) << what << "\n" << r.err;
                EXPECT_TRUE(whole_png(bytes)) << what << ": " << bytes.size() << " bytes";
                continue;
            }
            const bool drawn = f.message.rfind("gnuplot", 0) != 0;
            EXPECT_EQ(r.status, drawn ? 1 : w.gnuplot_failed) << what << "\n" << r.err;
            // One line, the program's, naming the file.
            const std::size_t named = r.err.find("\"" + p + "\"");
            ASSERT_NE(named, std::string::npos) << what << "\n" << r.err;
            const std::size_t from = r.err.rfind('\n', named) + 1;  // npos + 1: the start
            const std::string said = r.err.substr(from, r.err.find('\n', named) + 1 - from);
            std::string expected = std::string(w.program) + ": " + f.message;
            if (const std::size_t png = expected.find("PNG\""); png != std::string::npos)
                expected.replace(png, 3, p);
            EXPECT_EQ(said.rfind(expected.substr(0, expected.find('(')), 0), 0u) << what << "\n"
                                                                                 << said;
            EXPECT_EQ(bytes, f.name == std::string("a.png") ? EARLIER : "") << what;
        }
    fs::remove_all(dir);
    if (!unmounted.empty())
        GTEST_SKIP() << "full disk: no tmpfs can be mounted here: " << unmounted;
}

// A memory cgroup of the test's own, v1 or v2, limited to bytes; "" when
// none can be made here (why in *why).
std::string memory_cgroup(unsigned long long bytes, std::string* why)
{
    const std::string name = "vantor-test-" + std::to_string(getpid());
    const struct {
        std::string parent, limit;
    } kinds[] = {{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"},
                 {"/sys/fs/cgroup", "memory.max"}};
    for (const auto& k : kinds) {
        const std::string dir = k.parent + "/" + name;
        if (access((k.parent + "/" + k.limit).c_str(), F_OK) != 0 &&
            access((k.parent + "/cgroup.controllers").c_str(), F_OK) != 0)
            continue;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot make " + dir + ": " + std::strerror(errno);
            continue;
        }
        std::ofstream(dir + "/" + k.limit) << bytes << "\n";
        if (slurp(dir + "/" + k.limit) == std::to_string(bytes) + "\n") return dir;
        *why = "cannot limit " + dir;
        (void)rmdir(dir.c_str());
    }
    if (why->empty()) *why = "no memory cgroup hierarchy";
    return "";
}

// In a memory cgroup that holds the run's fields but not everything the
// program would touch: the program says so and ends with status 255 before
// the limit's OOM killer ends it without a word (137).
TEST(WrittenFiles, MemoryCgroupLimitNamedBeforeItKills)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's own memory would count against the limit";
#endif
    if (!emulator_words().empty()) GTEST_SKIP() << "the emulator's memory would count too";
    std::string why;
    const std::string cgroup = memory_cgroup(200ULL << 20, &why);
    if (cgroup.empty()) GTEST_SKIP() << why;
    struct Case {
        Args command;
        std::string message;  // what it says, among its lines
    };
    std::vector<Case> cases = {
        {target_command(VANTOR_VERIFY_EXE) + Args{"256", "256", "160", "2", "2"},
         "vantor-verify: the run and its scalar reference need 6 x 41943040 bytes, more than the "
         "209715200 bytes its memory cgroup allows\n"},
        {target_command(VANTOR_BLOCK_BENCH_EXE) + Args{"--benchmark_filter=block/memory"},
         "vantor-block-bench: cannot allocate the fields (3 x 92160000 bytes)\n"},
    };
#ifdef VANTOR_MPI_EXE
    // Two processes of 139 MB each: either alone fits, both do not.
    Args mpi{MPIEXEC,     "-np",  "2",  "--oversubscribe",
             "--bind-to", "none", "-x", "OMP_NUM_THREADS=1"};
    if (geteuid() == 0) mpi.push_back("--allow-run-as-root");
    cases.push_back({mpi + Args{VANTOR_MPI_EXE, "256", "300", "300", "1", "2"},
                     "\ncouldn't allocate CPU memory on 2 of 2 processes\n  TEST FAILED!\n"});
#endif
    for (const Case& c : cases) {
        const ProcessResult r = sh("echo $$ > '" + cgroup + "/cgroup.procs' && exec \"$@\" 2>&1",
                                   c.command, {"OMP_NUM_THREADS=2"});
        EXPECT_EQ(r.status, 255) << c.command[0] << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    }
    EXPECT_EQ(rmdir(cgroup.c_str()), 0) << std::strerror(errno);
}

// A write error on standard output is a failure: one line on standard error
// naming the program and the reason, status 1.
TEST(WrittenFiles, FullStandardOutputFailsEveryProgram)
{
    const std::string dir = scratch_dir("stdout");
    const std::string a = dir + "/a.json";
    ASSERT_EQ(run_process(VANTOR_VERIFY_EXE, {"--json", a, "32", "32", "32", "1", "2"}).status, 0);
    const Args small = {"32", "32", "32", "1", "2"};
    struct Case {
        const char* program;
        Args command;
    };
    std::vector<Case> cases = {
        {"vantor", target_command(VANTOR_EXE) + small},
        {"vantor-verify", target_command(VANTOR_VERIFY_EXE) + small},
        {"vantor-bench", target_command(VANTOR_BENCH_EXE) +
                             Args{"--grid", "32x24x24", "--steps", "2", "--repeats", "1",
                                  "--sweep-steps", "2", "--threads", "1", "--no-peers"}},
        {"vantor-tune", target_command(VANTOR_TUNE_EXE) +
                            Args{"--grid", "32x24x24", "--steps", "2", "--repeats", "1",
                                 "--threads", "1", "--by", "1", "--bz", "4", "--quiet"}},
        {"vantor-compare", target_command(VANTOR_COMPARE_EXE) + Args{a, a}},
        {"vantor-block-bench",
         target_command(VANTOR_BLOCK_BENCH_EXE) +
             Args{"--benchmark_filter=ports/without-shifts", "--benchmark_min_time=0.001"}},
    };
    // Their help, too.
    for (const auto& [program, exe] : {std::pair{"vantor-verify", VANTOR_VERIFY_EXE},
                                       {"vantor-bench", VANTOR_BENCH_EXE},
                                       {"vantor-tune", VANTOR_TUNE_EXE},
                                       {"vantor-compare", VANTOR_COMPARE_EXE},
                                       {"vantor-block-bench", VANTOR_BLOCK_BENCH_EXE}})
        cases.push_back({program, target_command(exe) + Args{"--help"}});
#ifdef VANTOR_MPI_EXE
    // A singleton: under mpirun the rank writes to mpirun, not to the file.
    cases.push_back({"vantor-mpi", target_command(VANTOR_MPI_EXE) + small});
#endif
    for (const Case& c : cases) {
        const ProcessResult r =
            sh("\"$@\" >/dev/full", c.command,
               {"OMP_NUM_THREADS=1", "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"});
        EXPECT_EQ(r.status, 1) << c.program << "\n" << r.err;
        const std::string last =
            std::string(c.program) + ": cannot write standard output: No space left on device\n";
        EXPECT_GE(r.err.size(), last.size()) << c.program;
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), last.size())), last)
            << c.program << "\n"
            << r.err;
    }
    // The library's file of results, too.
    const ProcessResult out = run_process(
        VANTOR_BLOCK_BENCH_EXE, {"--benchmark_filter=ports/without-shifts",
                                 "--benchmark_min_time=0.001", "--benchmark_out=/dev/full"});
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_TRUE(contains(out.err,
                         "vantor-block-bench: cannot write \"/dev/full\": No space left "
                         "on device\n"))
        << out.err;
    fs::remove_all(dir);
}

#ifdef VANTOR_MPI_EXE
// vantor-mpi's dump, one process: the reason of a failed write, status 1,
// and an earlier file of the name kept whole. (Under a file size limit Open
// MPI's own start fails first.)
TEST(WrittenFiles, DumpSaysWhyAndKeepsTheEarlierFile)
{
    const std::string dir = scratch_dir("dump");
    const std::string f = dir + "/f.raw";
    struct Case {
        std::string path, reason;
        bool measured;  // a name that cannot be written is refused before the first step
        bool dumped;
    };
    const Case cases[] = {
        {"/dev/full", "cannot write \"/dev/full\": No space left on device", true, false},
        {dir + "/none/f.raw", "cannot write \"" + dir + "/none/f.raw\": No such file or directory",
         false, false},
        {f, "", true, true},
        {"", "", true, false},  // as an empty VANTOR_MPI_JSON: none
    };
    for (const Case& c : cases) {
        std::ofstream(f) << EARLIER;
        const ProcessResult r =
            sh("\"$@\"", target_command(VANTOR_MPI_EXE) + Args{"32", "32", "32", "1", "2"},
               {"VANTOR_MPI_DUMP=" + c.path, "OMP_NUM_THREADS=1",
                "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"});
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_EQ(r.status, c.reason.empty() ? 0 : 1) << c.path << "\n" << r.out << r.err;
        EXPECT_EQ(contains(r.out, "\nthroughput:"), c.measured) << c.path << "\n" << r.out;
        if (!c.reason.empty()) {
            EXPECT_EQ(last, "VANTOR_MPI_DUMP: " + c.reason + "\n") << r.out;
        }
        EXPECT_EQ(c.dumped ? std::to_string(fs::file_size(f)) : slurp(f),
                  c.dumped ? std::to_string(2u * 32 * 32 * 32 * sizeof(float)) : EARLIER)
            << c.path;
        EXPECT_EQ(strays(dir, {"f.raw"}), Args{}) << c.path;
    }
    fs::remove_all(dir);
}
#endif

}  // namespace
