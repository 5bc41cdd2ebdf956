// The run's context: filled on this machine, read from fixed hwloc topologies
// and a fixture tree, and its fallbacks where the system does not describe
// itself.
#include "context.h"
#include "kernel.h"
#include "vantor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// print_machine writes to a FILE*, so the block is captured through an in-memory stream and
// returned as a string that the tests can search.
std::string machine_text(const RunContext& c)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    print_machine(f, c);
    (void)std::fclose(f);
    // open_memstream brings buf and len up to date on a flush or a close, so the string is built
    // after fclose. The buffer outlives the stream and is the caller's to free.
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Every line of the block but the first names its part in one column and
// starts its text in another.
void expect_aligned(const std::string& block)
{
    std::istringstream lines(block);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "machine:");
    int n = 0;
    while (std::getline(lines, line)) {
        // The name is lowercase letters after two spaces, and the text that follows may not start
        // with a space.
        EXPECT_TRUE(std::regex_match(line, std::regex("  [a-z]+ +[^ ].*"))) << line;
        // This has to be an ASSERT, since the next two checks index the line at 9 and 10. In "
        // cpu     Test CPU 9000" the name ends at index 4, spaces run through 9 and the text
        // starts at 10. A name can thus have at most seven letters.
        ASSERT_GT(line.size(), 10u);
        EXPECT_EQ(line[9], ' ') << line;
        EXPECT_NE(line[10], ' ') << line;
        n++;
    }
    // A line added to or dropped from the printed block has to be matched by this count.
    EXPECT_EQ(n, 6);
}

TEST(Context, FilledOnThisMachine)
{
    RunContext c = collect_context();
    finish_context(&c);
    EXPECT_GE(c.logical_cpus, 1);
    EXPECT_EQ(c.logical_cpus, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GE(c.affinity_cpus, 1);
    EXPECT_LE(c.affinity_cpus, c.logical_cpus);
    // The count and the list must describe the same CPUs. A malformed list parses to nothing, so
    // it fails here too, as the count is at least 1.
    EXPECT_EQ(parse_cpu_list(c.affinity_list).size(), std::size_t(c.affinity_cpus));
    if (VANTOR_HWLOC) {
        EXPECT_GE(c.cores, 1);
        EXPECT_LE(c.cores, c.logical_cpus);
        EXPECT_GE(c.sockets, 1);
        EXPECT_LE(c.sockets, c.cores);
        EXPECT_GE(c.numa_nodes, 1);
        // The cgroups' limit holds every CPU the process may run on.
        const std::vector<int> allowed = parse_cpu_list(c.allowed_list);
        EXPECT_EQ(allowed.size(), std::size_t(c.allowed_cpus));
        for (int cpu : parse_cpu_list(c.affinity_list))
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpu), allowed.end()) << cpu;
    }
    // Where the kernel exposes no cache directory for cpu0, as on some virtual machines, an empty
    // cache list is acceptable and the checks are passed over.
    if (VANTOR_HWLOC && fs::exists("/sys/devices/system/cpu/cpu0/cache/index0")) {
        // A fatal check, because caches.back() below is undefined on an empty vector.
        ASSERT_FALSE(c.caches.empty());
        for (const CacheLevel& l : c.caches) EXPECT_GT(l.size_bytes, 0) << l.level;
        // The last-level caches cover the machine, each CPU once.
        ASSERT_FALSE(c.llc_domains.empty());
        std::vector<int> covered;
        for (const CacheLevel& l : c.llc_domains) {
            // The caches run from the innermost level outwards, so the last entry gives the level
            // that every domain must have.
            EXPECT_EQ(l.level, c.caches.back().level);
            const std::vector<int> cpus = parse_cpu_list(l.shared_cpu_list);
            covered.insert(covered.end(), cpus.begin(), cpus.end());
        }
        std::sort(covered.begin(), covered.end());
        // Once sorted, a CPU listed in two domains would sit next to its copy. With no duplicates,
        // a size equal to the CPU count means none is left out: 0-7 and 8-15 give 16 distinct
        // CPUs.
        EXPECT_EQ(std::adjacent_find(covered.begin(), covered.end()), covered.end());
        EXPECT_EQ(covered.size(), std::size_t(c.logical_cpus));
    }
    EXPECT_EQ(c.kernel_target, kernel_target());
    EXPECT_FALSE(c.compiler.empty());
    EXPECT_FALSE(c.build_type.empty());
    EXPECT_FALSE(c.version.empty());
    EXPECT_TRUE(c.openmp_runtime == "libomp" || c.openmp_runtime == "libgomp") << c.openmp_runtime;
    EXPECT_GE(c.openmp_date, 200805);
    EXPECT_GE(c.omp_max_threads, 1);
    // The seconds may begin with 6, which leaves room for a leap second.
    EXPECT_TRUE(std::regex_match(c.date_utc,
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                            "[0-6][0-9]Z")))
        << c.date_utc;
    EXPECT_FALSE(c.host.empty());
    // An unknown load is stored as -1, so a value of zero or more shows that the system's figure
    // was read.
    EXPECT_GE(c.load_start[0], 0.0);
    EXPECT_GE(c.load_end[0], 0.0);

    // The document parses back with the same values.
    const nlohmann::json j = nlohmann::json::parse(context_json(c).dump());
    EXPECT_EQ(j["kernel_target"], c.kernel_target);
    EXPECT_EQ(j["cpu"]["logical_cpus"], c.logical_cpus);
    EXPECT_EQ(j["openmp"]["max_threads"], c.omp_max_threads);
    EXPECT_EQ(j["build"]["native"], c.native);
    EXPECT_EQ(j["load_average"]["end"].size(), 3u);
    expect_aligned(machine_text(c));
}

TEST(Context, OpenMpSettingsAsTheRuntimeTookThem)
{
    // The runtime's view, not the environment's text: a schedule set in the
    // program shows, whatever OMP_SCHEDULE said.
    omp_sched_t kind;
    int chunk;
    // The schedule is a setting of the running thread that outlasts this test, so it is saved here
    // and put back as soon as the context has been collected.
    omp_get_schedule(&kind, &chunk);
    omp_set_schedule(omp_sched_guided, 7);
    const RunContext c = collect_context();
    omp_set_schedule(kind, chunk);
    EXPECT_EQ(c.omp_schedule, "guided,7");
}

// The topologies of tests/topology, read by hwloc.
std::string topology(const std::string& name)
{
    // The path is not checked for existence; the tests of failed loads rely on that when they name
    // absent.xml.
    return std::string(TOPOLOGY_DIR) + "/" + name;
}

// "L1d 49152 0-1, L3 33554432 0-7": level, size and CPUs of each cache.
std::string levels(const std::vector<CacheLevel>& caches)
{
    std::string out;
    // Caches that are neither data nor instruction get no letter, as in "L2". The inner
    // parentheses are needed because + binds tighter than ?:. An empty list gives "", which is
    // what the no-caches case expects.
    for (const CacheLevel& l : caches)
        out += (out.empty() ? "" : ", ") + std::string("L") + std::to_string(l.level) +
               (l.type == "Data"          ? "d"
                : l.type == "Instruction" ? "i"
                                          : "") +
               " " + std::to_string(l.size_bytes) + " " + l.shared_cpu_list;
    return out;
}

TEST(Context, TopologiesFromHwloc)
{
    if (!VANTOR_HWLOC) GTEST_SKIP() << "built without hwloc";
    struct Case {
        const char* file;
        std::vector<int> usable;  // the process's CPUs
        const char* model;
        int logical, allowed;
        const char* allowed_list;
        int cores, sockets, numa;
        const char* caches;  // of the first usable CPU the machine allows
        const char* llc;
    };
    // The cache column follows one CPU. With 9 and 10 usable, CPU 9 is taken, so L1d covers 8-9
    // and L3 covers 8-15. In the container, 0-8 are usable and 6-9 allowed; the first CPU in both
    // is 6, which gives 6-7 and 0-7. The llc column lists the domains of the whole machine
    // whatever CPU was taken.
    const Case cases[] = {
        {"epyc-15.xml",
         {3, 4},
         "AMD EPYC",
         15,
         15,
         "0-14",
         15,
         1,
         1,
         "L1d 32768 3, L1i 32768 3, L2 1048576 3, L3 33554432 0-14",
         "L3 33554432 0-14"},
        // no CPU of the process in the topology: its first allowed one
        {"two-socket.xml",
         {},
         "Test CPU 9000",
         16,
         16,
         "0-15",
         8,
         2,
         2,
         "L1d 49152 0-1, L1i 32768 0-1, L2 1048576 0-1, L3 33554432 0-7",
         "L3 33554432 0-7, L3 33554432 8-15"},
        {"two-socket.xml",
         {9, 10},
         "Test CPU 9000",
         16,
         16,
         "0-15",
         8,
         2,
         2,
         "L1d 49152 8-9, L1i 32768 8-9, L2 1048576 8-9, L3 33554432 8-15",
         "L3 33554432 0-7, L3 33554432 8-15"},
        // a cpuset of 6-9: the machine whole, the caches of the first CPU it allows
        {"container.xml",
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         "Test CPU 9000",
         16,
         4,
         "6-9",
         8,
         2,
         2,
         "L1d 49152 6-7, L1i 32768 6-7, L2 1048576 6-7, L3 33554432 0-7",
         "L3 33554432 0-7, L3 33554432 8-15"},
        {"no-caches.xml", {0}, "", 2, 2, "0-1", 2, 1, 1, "", ""},
    };
    for (const Case& k : cases) {
        // Two cases share a file, so the trace also prints the usable CPUs to tell them apart.
        SCOPED_TRACE(k.file + std::string(" ") + testing::PrintToString(k.usable));
        RunContext c;
        // A failed load ends the whole test here, and the cases after it do not run.
        ASSERT_TRUE(read_topology(topology(k.file), k.usable, &c));
        EXPECT_EQ(c.cpu_model, k.model);
        EXPECT_EQ(c.logical_cpus, k.logical);
        EXPECT_EQ(c.allowed_cpus, k.allowed);
        EXPECT_EQ(c.allowed_list, k.allowed_list);
        EXPECT_EQ(c.cores, k.cores);
        EXPECT_EQ(c.sockets, k.sockets);
        EXPECT_EQ(c.numa_nodes, k.numa);
        EXPECT_EQ(levels(c.caches), k.caches);
        EXPECT_EQ(levels(c.llc_domains), k.llc);
    }
    // What hwloc cannot load leaves the context as it was.
    for (const std::string& file : {topology("absent.xml"), topology("README.md")}) {
        // A fresh context starts with -1 for its counts and no caches, so these checks would catch
        // a field written before the load failed.
        RunContext c;
        EXPECT_FALSE(read_topology(file, {0}, &c)) << file;
        EXPECT_EQ(c.logical_cpus, -1);
        EXPECT_EQ(c.cores, -1);
        EXPECT_TRUE(c.caches.empty());
    }
}

// A small tree in the layout of /sys and /proc.
class Tree {
public:
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what an interrupted run may have left. Two Trees alive in one process would share this
    // directory, and the second would wipe the first, so keep one at a time.
    Tree() : root_(fs::temp_directory_path() / ("vantor-context-" + std::to_string(getpid())))
    {
        fs::remove_all(root_);
    }
    ~Tree() { fs::remove_all(root_); }
    // A copy would hold the same path, and whichever was destroyed first would delete the files
    // under the other.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    void put(const std::string& path, const std::string& text) const
    {
        const fs::path p = root_ / path;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before anything reads it. An existing file is overwritten.
        std::ofstream(p) << text;
    }
    // The topology comes from the fixed fixtures, not from this tree, so each test can pair the
    // same files with a different machine.
    ContextRoots roots(const std::string& topology_file) const
    {
        return {(root_ / "sys").string(), (root_ / "proc").string(), topology(topology_file)};
    }

private:
    fs::path root_;
};

// The model name differs from the "Test CPU 9000" of the topologies, so a test can tell which
// source supplied it. The brackets mark the active huge page mode.
const std::map<std::string, std::string> full_tree = {
    {"sys/kernel/mm/transparent_hugepage/enabled", "always madvise [never]\n"},
    {"proc/cpuinfo",
     "processor\t: 0\nmodel name\t: Cpuinfo CPU 1\n"
     "flags\t\t: fpu sse4_2 avx avx2 fma avx512f\n\nprocessor\t: 1\n"},
    {"proc/loadavg", "1.50 0.75 0.25 2/300 4242\n"},
};

TEST(Context, ReadFromTheTree)
{
    if (!VANTOR_HWLOC) GTEST_SKIP() << "built without hwloc";
    Tree t;
    for (const auto& [path, text] : full_tree) t.put(path, text);
    RunContext c = collect_context(t.roots("two-socket.xml"));
    // The same roots go to both calls, so that the closing load is compared with the fixture and
    // not with the running machine.
    finish_context(&c, t.roots("two-socket.xml"));
    EXPECT_EQ(c.cpu_model, "Test CPU 9000");
    EXPECT_EQ(c.logical_cpus, 16);
    // The features keep the order of the flags line, and fpu is left out as it is not a vector
    // feature.
    EXPECT_EQ(c.vector_features,
              (std::vector<std::string>{"sse4_2", "avx", "avx2", "fma", "avx512f"}));
    EXPECT_EQ(c.thp, "never");
    // 1.5 and 0.25 are exact in binary, so comparing with == is sound here.
    EXPECT_EQ(c.load_start[0], 1.5);
    EXPECT_EQ(c.load_end[2], 0.25);
    std::string block = machine_text(c);
    expect_aligned(block);
    // The search stops after "16 logical CPUs, " and the next one resumes at ", 8 cores", because
    // the text between depends on the CPUs this test process may use.
    EXPECT_NE(block.find("  cpu     Test CPU 9000; 16 logical CPUs, "), std::string::npos) << block;
    EXPECT_NE(block.find(", 8 cores, 2 sockets, 2 NUMA nodes\n"), std::string::npos) << block;
    // The topology allows all 16 CPUs, so the block does not mention a limit.
    EXPECT_EQ(block.find(" allowed ("), std::string::npos) << block;
    // Sizes are scaled by 1024: 49152 bytes print as 48 KiB and 33554432 as 32 MiB. Both sockets
    // have the same cache sizes, so the line holds whichever CPU was taken.
    EXPECT_NE(
        block.find("  caches  L1d 48 KiB, L1i 32 KiB, L2 1 MiB, L3 32 MiB; L3 domains 0-7 8-15\n"),
        std::string::npos)
        << block;
    EXPECT_NE(block.find(", THP never, load 1.50 0.75 0.25, "), std::string::npos) << block;

    // A container's cpuset shows beside the machine it narrows.
    c = collect_context(t.roots("container.xml"));
    block = machine_text(c);
    expect_aligned(block);
    EXPECT_NE(block.find(" usable ("), std::string::npos) << block;
    EXPECT_NE(block.find("), 4 allowed (6-9), 8 cores, 2 sockets"), std::string::npos) << block;
    const nlohmann::json j = nlohmann::json::parse(context_json(c).dump());
    EXPECT_EQ(j["cpu"]["allowed_cpus"], 4);
    EXPECT_EQ(j["cpu"]["allowed_list"], "6-9");
    // Fatal, because indexing a const JSON array past its end is undefined.
    ASSERT_EQ(j["cpu"]["llc_domains"].size(), 2u);
    EXPECT_EQ(j["cpu"]["llc_domains"][1]["shared_cpu_list"], "8-15");
    EXPECT_EQ(j["cpu"]["llc_domains"][1]["size_bytes"], 32 << 20);
    EXPECT_EQ(j["cpu"]["caches"].size(), 4u);
}

// Each file the tree lacks or garbles leaves its field unknown (or, for the
// CPU count, the C library's figure; for the CPU model, that of cpuinfo),
// never a wrong number.
TEST(Context, FallbacksWhereTheTreeSaysNothing)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> changes;  // path -> text; "" removes it
        const char* topology;
        // A plain function pointer suffices because the lambdas capture nothing; each gets all it
        // needs from the context.
        void (*check)(const RunContext&);
    };
    const Case cases[] = {
        {"no cpuinfo",
         {{"proc/cpuinfo", ""}},
         "two-socket.xml",
         [](const RunContext& c) {
             // The topology's model does not depend on cpuinfo. Without hwloc neither source is
             // left, and the name stays empty.
             EXPECT_EQ(c.cpu_model, VANTOR_HWLOC ? "Test CPU 9000" : "");
             EXPECT_TRUE(c.vector_features.empty());
         }},
        {"no topology",
         {},
         "absent.xml",
         [](const RunContext& c) {
             EXPECT_EQ(c.cpu_model, "Cpuinfo CPU 1");
             EXPECT_EQ(c.logical_cpus, sysconf(_SC_NPROCESSORS_ONLN));
             EXPECT_EQ(c.allowed_cpus, -1);
             EXPECT_EQ(c.cores, -1);
             EXPECT_EQ(c.sockets, -1);
             EXPECT_EQ(c.numa_nodes, -1);
             EXPECT_TRUE(c.caches.empty());
             EXPECT_NE(machine_text(c).find("  caches  unknown\n"), std::string::npos);
         }},
        {"a topology without caches or model",
         {},
         "no-caches.xml",
         [](const RunContext& c) {
             EXPECT_EQ(c.cpu_model, "Cpuinfo CPU 1");
             EXPECT_TRUE(c.caches.empty());
             EXPECT_TRUE(c.llc_domains.empty());
             EXPECT_NE(machine_text(c).find("  caches  unknown\n"), std::string::npos);
         }},
        {"THP mode not bracketed",
         {{"sys/kernel/mm/transparent_hugepage/enabled", "never\n"}},
         "two-socket.xml",
         [](const RunContext& c) { EXPECT_EQ(c.thp, ""); }},
        {"no loadavg",
         {{"proc/loadavg", ""}},
         "two-socket.xml",
         [](const RunContext& c) {
             // Zero is a valid load on an idle machine, so -1 stands for unknown.
             EXPECT_EQ(c.load_start[0], -1.0);
             EXPECT_EQ(c.load_end[0], -1.0);
         }},
        {"garbled loadavg",
         {{"proc/loadavg", "high\n"}},
         "two-socket.xml",
         [](const RunContext& c) { EXPECT_EQ(c.load_start[0], -1.0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Built anew for each case and removed at the end of the iteration, so no file from one
        // case reaches the next.
        Tree t;
        // A path not in changes keeps its full_tree text, one with new text gets that, and one
        // with "" is not written. Paths outside full_tree are not visited, so a change to another
        // file needs an entry there first.
        for (const auto& [path, text] : full_tree)
            if (k.changes.count(path) == 0 || !k.changes.at(path).empty())
                t.put(path, k.changes.count(path) != 0 ? k.changes.at(path) : text);
        RunContext c = collect_context(t.roots(k.topology));
        finish_context(&c, t.roots(k.topology));
        k.check(c);
        // Unknowns print as such and stay null in the document.
        expect_aligned(machine_text(c));
        const nlohmann::json j = nlohmann::json::parse(context_json(c).dump());
        // Each comparison works both ways: an unknown must be null, and a known value must not be.
        // The absent topology exercises the first, two-socket.xml the second when hwloc is built
        // in.
        EXPECT_EQ(j["cpu"]["numa_nodes"].is_null(), c.numa_nodes < 0);
        EXPECT_EQ(j["cpu"]["cores"].is_null(), c.cores < 0);
        EXPECT_EQ(j["cpu"]["allowed_list"].is_null(), c.allowed_list.empty());
        EXPECT_EQ(j["load_average"]["start"].is_null(), c.load_start[0] < 0);
    }
}

TEST(Context, CpuLists)
{
    // One bad piece empties the whole list: "1-2x" does not yield 1 and 2, nor does "0,,1" yield 0
    // and 1. A trailing newline is accepted, as the kernel's own files end with one. An empty
    // result can therefore mean either no CPUs or malformed text.
    const std::pair<const char*, std::vector<int>> lists[] = {
        {"0", {0}},
        {"0-3", {0, 1, 2, 3}},
        {"0-1,4,6-7\n", {0, 1, 4, 6, 7}},
        {"", {}},
        {"3-1", {}},
        {"a", {}},
        {"1-2x", {}},
        {"-1", {}},
        {"0,,1", {}},
    };
    for (const auto& [text, cpus] : lists) EXPECT_EQ(parse_cpu_list(text), cpus) << text;
}

}  // namespace
