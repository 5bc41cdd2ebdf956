// The end a scheduler or a user sends: SIGTERM (Slurm at the job's time
// limit, then SIGKILL after KillWait; scancel; mpirun passing on its own).
// Rank 0 says where the run was, and the program's other handlers (the
// result file's temporaries) run after it.
#pragma once

namespace vantor_mpi {

// Where the run is, for that line: in step `step` of `steps` (its halo
// wait), or in a phase outside the steps.
void note_step(long long step, long long steps);
void note_phase(const char* phase);

// From now on, SIGTERM has this rank (rank 0 alone) print "stopped by the
// scheduler after step S of N" (inside a Slurm job; elsewhere "stopped by
// SIGTERM ...") before the handler that was there runs. Installed once the
// result file's temporary exists, so that its handler is the one chained.
void catch_termination(int rank);

}  // namespace vantor_mpi
