// The only files the benchmark reads: a few lines of /proc and /sys, once,
// before the fields are allocated.
#include "memory_limit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// v1 writes "no limit" as the largest page-aligned signed value.
constexpr std::uint64_t UNLIMITED_V1 = std::uint64_t{1} << 62;

// The value of a limit file, 0 for none, unreadable or "max".
std::uint64_t read_limit(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[64] = "";
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    (void)std::fclose(f);
    if (!read || line[0] < '0' || line[0] > '9') return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(line, &end, 10);
    if (*end != '\n' && *end != '\0') return 0;
    return v >= UNLIMITED_V1 ? 0 : v;
}

// The smallest limit of dir/path/file and of each of its ancestors up to dir.
std::uint64_t smallest_on_the_way(const std::string& dir, std::string path, const char* file)
{
    std::uint64_t least = 0;
    for (;;) {
        const std::uint64_t v = read_limit(dir + path + (path == "/" ? "" : "/") + file);
        if (v != 0 && (least == 0 || v < least)) least = v;
        if (path.empty() || path == "/") return least;
        const std::size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
}

}  // namespace

std::uint64_t cgroup_memory_limit(const char* cgroup_list, const char* root)
{
    std::FILE* f = std::fopen(cgroup_list, "r");
    if (f == nullptr) return 0;
    std::uint64_t least = 0;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        // ID:CONTROLLERS:PATH; v2's one line has no controllers.
        std::string line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const std::size_t a = line.find(':'),
                          b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        const std::string path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        std::uint64_t v = 0;
        if (controllers == ",,") v = smallest_on_the_way(root, path, "memory.max");
        else if (controllers.find(",memory,") != std::string::npos)
            v = smallest_on_the_way(std::string(root) + "/memory", path, "memory.limit_in_bytes");
        if (v != 0 && (least == 0 || v < least)) least = v;
    }
    (void)std::fclose(f);
    return least;
}

std::uint64_t cgroup_memory_limit()
{
    return cgroup_memory_limit("/proc/self/cgroup", "/sys/fs/cgroup");
}
