// The run's context: filled on this machine, read from a fixture tree, and
// its fallbacks where the system does not describe itself.
#include "context.h"
#include "vantor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omp.h>
#include <unistd.h>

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

std::string machine_text(const RunContext& c)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    print_machine(f, c);
    (void)std::fclose(f);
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
        EXPECT_TRUE(std::regex_match(line, std::regex("  [a-z]+ +[^ ].*"))) << line;
        ASSERT_GT(line.size(), 10u);
        EXPECT_EQ(line[9], ' ') << line;
        EXPECT_NE(line[10], ' ') << line;
        n++;
    }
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
    EXPECT_EQ(parse_cpu_list(c.affinity_list).size(), std::size_t(c.affinity_cpus));
    if (fs::exists("/sys/devices/system/cpu/cpu0/topology/core_id")) {
        EXPECT_GE(c.cores, 1);
        EXPECT_LE(c.cores, c.logical_cpus);
        EXPECT_GE(c.sockets, 1);
        EXPECT_LE(c.sockets, c.cores);
    }
    if (fs::exists("/sys/devices/system/cpu/cpu0/cache/index0")) {
        ASSERT_FALSE(c.caches.empty());
        for (const CacheLevel& l : c.caches) EXPECT_GT(l.size_bytes, 0) << l.level;
    }
    EXPECT_EQ(c.kernel_target, kernel_target());
    EXPECT_FALSE(c.compiler.empty());
    EXPECT_FALSE(c.build_type.empty());
    EXPECT_FALSE(c.version.empty());
    EXPECT_TRUE(c.openmp_runtime == "libomp" || c.openmp_runtime == "libgomp")
        << c.openmp_runtime;
    EXPECT_GE(c.openmp_date, 200805);
    EXPECT_GE(c.omp_max_threads, 1);
    EXPECT_TRUE(std::regex_match(c.date_utc,
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                            "[0-6][0-9]Z")))
        << c.date_utc;
    EXPECT_FALSE(c.host.empty());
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
    omp_get_schedule(&kind, &chunk);
    omp_set_schedule(omp_sched_guided, 7);
    const RunContext c = collect_context();
    omp_set_schedule(kind, chunk);
    EXPECT_EQ(c.omp_schedule, "guided,7");
}

// A small tree in the layout of /sys and /proc.
class Tree {
public:
    Tree() : root_(fs::temp_directory_path() / ("vantor-context-" + std::to_string(getpid())))
    {
        fs::remove_all(root_);
    }
    ~Tree() { fs::remove_all(root_); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    void put(const std::string& path, const std::string& text) const
    {
        const fs::path p = root_ / path;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    ContextRoots roots() const { return {(root_ / "sys").string(), (root_ / "proc").string()}; }

private:
    fs::path root_;
};

const std::map<std::string, std::string> full_tree = {
    {"sys/devices/system/cpu/online", "0-3\n"},
    {"sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n"},
    {"sys/devices/system/cpu/cpu0/topology/core_id", "0\n"},
    {"sys/devices/system/cpu/cpu1/topology/physical_package_id", "0\n"},
    {"sys/devices/system/cpu/cpu1/topology/core_id", "0\n"},   // SMT sibling of cpu0
    {"sys/devices/system/cpu/cpu2/topology/physical_package_id", "1\n"},
    {"sys/devices/system/cpu/cpu2/topology/core_id", "0\n"},
    {"sys/devices/system/cpu/cpu3/topology/physical_package_id", "1\n"},
    {"sys/devices/system/cpu/cpu3/topology/core_id", "1\n"},
    {"sys/devices/system/node/online", "0-1\n"},
    {"sys/kernel/mm/transparent_hugepage/enabled", "always madvise [never]\n"},
    {"proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 9000\n"
                     "flags\t\t: fpu sse4_2 avx avx2 fma avx512f\n\nprocessor\t: 1\n"},
    {"proc/loadavg", "1.50 0.75 0.25 2/300 4242\n"},
};

// Caches for every CPU of the tree, whichever the process may run on.
void put_caches(const Tree& t, const std::string& l2_size)
{
    for (int cpu = 0; cpu < 4; cpu++) {
        const std::string d = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/";
        t.put(d + "index0/level", "1\n");
        t.put(d + "index0/type", "Data\n");
        t.put(d + "index0/size", "48K\n");
        t.put(d + "index1/level", "2\n");
        t.put(d + "index1/type", "Unified\n");
        t.put(d + "index1/size", l2_size + "\n");
        t.put(d + "index2/level", "3\n");
        t.put(d + "index2/type", "Unified\n");
        t.put(d + "index2/size", "32M\n");
    }
}

TEST(Context, ReadFromTheTree)
{
    Tree t;
    for (const auto& [path, text] : full_tree) t.put(path, text);
    put_caches(t, "2048K");
    RunContext c = collect_context(t.roots());
    finish_context(&c, t.roots());
    EXPECT_EQ(c.cpu_model, "Test CPU 9000");
    EXPECT_EQ(c.logical_cpus, 4);
    EXPECT_EQ(c.cores, 3);
    EXPECT_EQ(c.sockets, 2);
    EXPECT_EQ(c.numa_nodes, 2);
    ASSERT_EQ(c.caches.size(), 3u);
    EXPECT_EQ(c.caches[0].size_bytes, 48 << 10);
    EXPECT_EQ(c.caches[1].size_bytes, 2 << 20);
    EXPECT_EQ(c.caches[2].size_bytes, 32 << 20);
    EXPECT_EQ(c.caches[2].type, "Unified");
    EXPECT_EQ(c.vector_features, (std::vector<std::string>{"sse4_2", "avx", "avx2", "fma", "avx512f"}));
    EXPECT_EQ(c.thp, "never");
    EXPECT_EQ(c.load_start[0], 1.5);
    EXPECT_EQ(c.load_end[2], 0.25);
    const std::string block = machine_text(c);
    expect_aligned(block);
    EXPECT_NE(block.find("  cpu     Test CPU 9000; 4 logical CPUs, "), std::string::npos) << block;
    EXPECT_NE(block.find(", 3 cores, 2 sockets, 2 NUMA nodes\n"), std::string::npos) << block;
    EXPECT_NE(block.find("  caches  L1d 48 KiB, L2 2 MiB, L3 32 MiB\n"), std::string::npos) << block;
    EXPECT_NE(block.find(", THP never, load 1.50 0.75 0.25, "), std::string::npos) << block;
}

// Each file the tree lacks or garbles leaves its field unknown (or, for the
// CPU count, the C library's figure), never a wrong number.
TEST(Context, FallbacksWhereTheTreeSaysNothing)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> changes;   // path -> text; "" removes it
        void (*check)(const RunContext&);
    };
    const Case cases[] = {
        {"no cpuinfo", {{"proc/cpuinfo", ""}},
         [](const RunContext& c) {
             EXPECT_EQ(c.cpu_model, "");
             EXPECT_TRUE(c.vector_features.empty());
         }},
        {"no online list", {{"sys/devices/system/cpu/online", ""}},
         [](const RunContext& c) { EXPECT_EQ(c.logical_cpus, sysconf(_SC_NPROCESSORS_ONLN)); }},
        {"garbled online list", {{"sys/devices/system/cpu/online", "0-x\n"}},
         [](const RunContext& c) { EXPECT_EQ(c.logical_cpus, sysconf(_SC_NPROCESSORS_ONLN)); }},
        {"one CPU without a core id",
         {{"sys/devices/system/cpu/cpu3/topology/core_id", ""}},
         [](const RunContext& c) {
             EXPECT_EQ(c.cores, -1);
             EXPECT_EQ(c.sockets, -1);
         }},
        {"no NUMA list", {{"sys/devices/system/node/online", ""}},
         [](const RunContext& c) { EXPECT_EQ(c.numa_nodes, -1); }},
        {"THP mode not bracketed", {{"sys/kernel/mm/transparent_hugepage/enabled", "never\n"}},
         [](const RunContext& c) { EXPECT_EQ(c.thp, ""); }},
        {"no loadavg", {{"proc/loadavg", ""}},
         [](const RunContext& c) {
             EXPECT_EQ(c.load_start[0], -1.0);
             EXPECT_EQ(c.load_end[0], -1.0);
         }},
        {"garbled loadavg", {{"proc/loadavg", "high\n"}},
         [](const RunContext& c) { EXPECT_EQ(c.load_start[0], -1.0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Tree t;
        for (const auto& [path, text] : full_tree)
            if (k.changes.count(path) == 0 || !k.changes.at(path).empty())
                t.put(path, k.changes.count(path) != 0 ? k.changes.at(path) : text);
        put_caches(t, "2048K");
        RunContext c = collect_context(t.roots());
        finish_context(&c, t.roots());
        k.check(c);
        // Unknowns print as such and stay null in the document.
        expect_aligned(machine_text(c));
        const nlohmann::json j = nlohmann::json::parse(context_json(c).dump());
        EXPECT_EQ(j["cpu"]["numa_nodes"].is_null(), c.numa_nodes < 0);
        EXPECT_EQ(j["cpu"]["cores"].is_null(), c.cores < 0);
        EXPECT_EQ(j["load_average"]["start"].is_null(), c.load_start[0] < 0);
    }
}

TEST(Context, NoCachesOrAGarbledSize)
{
    Tree t;
    for (const auto& [path, text] : full_tree) t.put(path, text);
    RunContext c = collect_context(t.roots());
    EXPECT_TRUE(c.caches.empty());
    EXPECT_NE(machine_text(c).find("  caches  unknown\n"), std::string::npos);
    put_caches(t, "lots");
    c = collect_context(t.roots());
    ASSERT_EQ(c.caches.size(), 3u);
    EXPECT_EQ(c.caches[1].size_bytes, -1);
    EXPECT_NE(machine_text(c).find("L2 ?,"), std::string::npos);
    EXPECT_TRUE(context_json(c)["cpu"]["caches"][1]["size_bytes"].is_null());
}

TEST(Context, CpuListsAndCacheSizes)
{
    const std::pair<const char*, std::vector<int>> lists[] = {
        {"0", {0}},         {"0-3", {0, 1, 2, 3}}, {"0-1,4,6-7\n", {0, 1, 4, 6, 7}},
        {"", {}},           {"3-1", {}},           {"a", {}},
        {"1-2x", {}},       {"-1", {}},            {"0,,1", {}},
    };
    for (const auto& [text, cpus] : lists) EXPECT_EQ(parse_cpu_list(text), cpus) << text;
    const std::pair<const char*, long long> sizes[] = {
        {"32K", 32768}, {"1024K", 1 << 20}, {"32M", 32 << 20}, {"1G", 1LL << 30}, {"512", 512},
        {"", -1},       {"K", -1},          {"12Q", -1},       {"-4K", -1},
        {"99999999999999999999K", -1},      {"9007199254740993G", -1},
    };
    for (const auto& [text, bytes] : sizes) EXPECT_EQ(parse_cache_size(text), bytes) << text;
}

}  // namespace
