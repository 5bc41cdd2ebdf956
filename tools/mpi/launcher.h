// Who started the ranks, so that advice names the launcher's own options:
// srun itself (Slurm's PMIx), or mpirun, inside a Slurm allocation or not.
#pragma once

#include <string>

namespace vantor_mpi {

// Whether srun started this rank itself: Slurm's step variables, and none of
// mpirun's.
bool under_srun();

// The allocation's --cpus-per-task (SLURM_CPUS_PER_TASK), or 0 outside one.
int slurm_cpus_per_task();

// For a rank with fewer CPUs than its `threads`: the launcher's words that
// give each rank a CPU a thread.
std::string bind_advice(int threads);

// For a host whose ranks share `cpus` CPUs among more threads than that,
// with `threads` a rank: the launcher's words that fit them.
std::string crowded_advice(int cpus, int threads);

// With a run of `threads` a rank inside an allocation of another
// --cpus-per-task, the warning that says so; else "".
std::string cpus_per_task_warning(int threads);

}  // namespace vantor_mpi
