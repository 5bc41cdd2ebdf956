// The machine's topology as hwloc describes it, this machine's or that of
// an XML file (read_topology in context.h).
#include "context.h"

#if VANTOR_HWLOC

#include "text.h"

#include <hwloc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A set of hwloc's as "0-3,8"; "" when it cannot be written.
std::string set_text(hwloc_const_bitmap_t set)
{
    char* text = nullptr;
    if (set == nullptr || hwloc_bitmap_list_asprintf(&text, set) < 0 || text == nullptr) return "";
    std::string out = text;
    std::free(text);
    return out;
}

int count_of(hwloc_topology_t t, hwloc_obj_type_t type)
{
    const int n = hwloc_get_nbobjs_by_type(t, type);
    return n > 0 ? n : -1;
}

CacheLevel cache_of(hwloc_obj_t o)
{
    CacheLevel l;
    l.level = static_cast<int>(o->attr->cache.depth);
    l.type = o->attr->cache.type == HWLOC_OBJ_CACHE_DATA          ? "Data"
             : o->attr->cache.type == HWLOC_OBJ_CACHE_INSTRUCTION ? "Instruction"
                                                                  : "Unified";
    l.size_bytes = o->attr->cache.size > 0 && o->attr->cache.size <= LLONG_MAX
                       ? static_cast<long long>(o->attr->cache.size)
                       : -1;
    l.shared_cpu_list = set_text(o->cpuset);
    return l;
}

// The PU whose caches the context lists: the first the process may run on
// that the machine allows, else the first allowed one.
hwloc_obj_t listed_pu(hwloc_topology_t t, const std::vector<int>& usable)
{
    hwloc_const_cpuset_t allowed = hwloc_topology_get_allowed_cpuset(t);
    for (int cpu : usable)
        if (hwloc_bitmap_isset(allowed, static_cast<unsigned>(cpu)) != 0)
            if (hwloc_obj_t pu = hwloc_get_pu_obj_by_os_index(t, static_cast<unsigned>(cpu)))
                return pu;
    const int first = hwloc_bitmap_first(allowed);
    return first < 0 ? nullptr : hwloc_get_pu_obj_by_os_index(t, static_cast<unsigned>(first));
}

void describe_topology(hwloc_topology_t t, const std::vector<int>& usable, RunContext* c)
{
    for (hwloc_obj_t p = nullptr; (p = hwloc_get_next_obj_by_type(t, HWLOC_OBJ_PACKAGE, p));)
        if (const char* model = hwloc_obj_get_info_by_name(p, "CPUModel")) {
            c->cpu_model = trimmed(model, " \t\r\n");
            break;
        }
    const int pus = hwloc_bitmap_weight(hwloc_topology_get_topology_cpuset(t));
    if (pus > 0) c->logical_cpus = pus;
    hwloc_const_cpuset_t allowed = hwloc_topology_get_allowed_cpuset(t);
    if (hwloc_bitmap_weight(allowed) > 0) {
        c->allowed_cpus = hwloc_bitmap_weight(allowed);
        c->allowed_list = set_text(allowed);
    }
    c->cores = count_of(t, HWLOC_OBJ_CORE);
    c->sockets = count_of(t, HWLOC_OBJ_PACKAGE);
    c->numa_nodes = count_of(t, HWLOC_OBJ_NUMANODE);

    if (hwloc_obj_t pu = listed_pu(t, usable)) {
        for (hwloc_obj_t o = pu->parent; o != nullptr; o = o->parent)
            if (hwloc_obj_type_is_cache(o->type) != 0) c->caches.push_back(cache_of(o));
        // Level by level, data before instruction, as sysfs numbers them.
        std::stable_sort(c->caches.begin(), c->caches.end(),
                         [](const CacheLevel& a, const CacheLevel& b) {
                             return a.level != b.level ? a.level < b.level : a.type < b.type;
                         });
    }
    // The last level of data caches: the CPUs whose threads share it.
    for (hwloc_obj_type_t type : {HWLOC_OBJ_L5CACHE, HWLOC_OBJ_L4CACHE, HWLOC_OBJ_L3CACHE,
                                  HWLOC_OBJ_L2CACHE, HWLOC_OBJ_L1CACHE}) {
        for (hwloc_obj_t o = nullptr; (o = hwloc_get_next_obj_by_type(t, type, o));)
            c->llc_domains.push_back(cache_of(o));
        if (!c->llc_domains.empty()) break;
    }
}

}  // namespace

bool read_topology(const std::string& xml, const std::vector<int>& usable, RunContext* c)
{
    hwloc_topology_t t = nullptr;
    if (hwloc_topology_init(&t) != 0) return false;
    // The whole machine, and apart from it the CPUs that cgroups allow.
    // hwloc leaves out instruction caches unless asked.
    const bool ok = hwloc_topology_set_flags(t, HWLOC_TOPOLOGY_FLAG_INCLUDE_DISALLOWED) == 0 &&
                    hwloc_topology_set_icache_types_filter(t, HWLOC_TYPE_FILTER_KEEP_ALL) == 0 &&
                    (xml.empty() || hwloc_topology_set_xml(t, xml.c_str()) == 0) &&
                    hwloc_topology_load(t) == 0;
    if (ok) describe_topology(t, usable, c);
    hwloc_topology_destroy(t);
    return ok;
}

#else

bool read_topology(const std::string&, const std::vector<int>&, RunContext*)
{
    return false;
}

#endif
