/*
 * Tells from the environment whether srun or mpirun started the ranks, and words the advice on CPU
 * binding and thread counts to suit that launcher. The functions print nothing: they return text
 * or a number for the caller to use. They keep no state and read the variables anew at each call.
 */
#include "launcher.h"

#include "ranks.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

namespace vantor_mpi {

namespace {

bool set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The mapping policy mpirun was given, its modifiers (:PE=,
// :OVERSUBSCRIBE, ...) dropped; ppr:N:object keeps its count and object.
std::string mapping_policy()
{
    const char* given = std::getenv("OMPI_MCA_rmaps_base_mapping_policy");
    if (given == nullptr || *given == '\0') return "slot";
    const std::string text = printable(given);
    std::size_t cut = text.find(':');
    // For "ppr:2:socket:PE=4" the cut moves from the first colon to the third, leaving
    // "ppr:2:socket"; "socket:PE=2" is cut at its first, leaving "socket". With no colon to cut
    // at, the whole text stays.
    if (text.rfind("ppr:", 0) == 0 && cut != std::string::npos) {
        cut = text.find(':', cut + 1);
        if (cut != std::string::npos) cut = text.find(':', cut + 1);
    }
    return text.substr(0, cut);
}

}  // namespace

bool under_srun()
{
    // mpirun's daemons may run as a Slurm step; its ranks carry its own rank.
    return set("SLURM_STEP_ID") && !set("OMPI_COMM_WORLD_RANK");
}

// 0 stands for unset, empty or unreadable, which callers take as no value given.
int slurm_cpus_per_task()
{
    const char* text = std::getenv("SLURM_CPUS_PER_TASK");
    long long value;
    if (text == nullptr || *text == '\0' || !parse_timeout(text, &value)) return 0;
    return static_cast<int>(value);
}

std::string bind_advice(int threads)
{
    const std::string t = std::to_string(threads);
    if (under_srun()) return "start the tasks with --cpus-per-task=" + t + " --cpu-bind=cores";
    return "start the ranks with --bind-to none, or --map-by " + mapping_policy() + ":PE=" + t +
           " --bind-to core";
}

std::string crowded_advice(int cpus, int threads)
{
    // At least 1, and no division by zero threads: 10 CPUs with 4 threads each fit 2 tasks, 3 CPUs
    // still give 1.
    const int fit = threads > 0 && cpus / threads > 0 ? cpus / threads : 1;
    if (under_srun())
        return "start at most " + counted(fit, "task", "tasks") +
               " there, --ntasks-per-node=" + std::to_string(fit) +
               " --cpus-per-task=" + std::to_string(threads) + " --cpu-bind=cores";
    return "start fewer processes or threads there, at most " + counted(cpus, "thread", "threads") +
           " in all";
}

// Empty when there is nothing to warn of: no count was given, or it equals the threads.
std::string cpus_per_task_warning(int threads)
{
    const int given = slurm_cpus_per_task();
    if (given == 0 || given == threads) return "";
    return counted(threads, "thread", "threads") +
           " a process, but the allocation's --cpus-per-task is " + std::to_string(given) +
           " (SLURM_CPUS_PER_TASK): run " + counted(given, "thread", "threads") +
           " a process, or ask for --cpus-per-task=" + std::to_string(threads);
}

}  // namespace vantor_mpi
