// vantor-mpi's one deadline: every wait of the run, in whichever phase, ends
// the job with a line naming the phase, the rank that waits and the ranks it
// waits for, once VANTOR_MPI_TIMEOUT seconds pass without its requests
// completing. Calls that have a non-blocking form wait in a test loop here;
// the few that have none (MPI_Init, the process grid's communicator,
// MPI_Finalize) run under a watchdog thread.
#pragma once

#include <mpi.h>

#include <string>
#include <vector>

namespace vantor_mpi {

// A pass of a wait loop this long after the one before means the rank
// itself did not run (stopped, or its host frozen): that time is nobody
// else's fault, and the deadline starts again.
constexpr double FROZEN_SECONDS = 2.0;

// This rank's VANTOR_MPI_TIMEOUT before the ranks compare theirs: the
// default when it is unset, empty or bad (read_timeout refuses it later).
double local_timeout();

// The deadline from now on (0: none), and once known every rank's host, by
// rank, for the messages.
void set_deadline(double seconds);
void set_hosts(const std::vector<std::string>* hosts);
double deadline();

// What the rank is doing, for the messages: "the start-up checks", ...
void set_phase(const char* phase);

// The notices by which a rank that has waited a quarter of the deadline
// tells every other rank so, every quarter: a rank timing out then names
// only those it waits for that sent none lately, the true suspects.
// Collective; both before and after every other wait of the run.
void open_notices();
void close_notices();

// Waits for requests [0, count) of `req`, in the current phase (or, when
// step > 0, in that step of `steps`). `peers[i]` is the rank at the other
// end of request i (MPI_PROC_NULL: none) and `sends[i]` whether it sends;
// with no peers, a collective that waits for any rank. At the deadline the
// rank prints its line on standard error and ends the job with status 124.
void await(int count, MPI_Request* req, const int* peers = nullptr, const bool* sends = nullptr,
           const char* what = nullptr, long long step = 0, long long steps = 0);

// One collective's request, as above.
void complete(MPI_Request* req);

// The watchdog thread for calls that cannot wait in a loop of ours: from
// guard() to unguard(), a call that outlasts the deadline ends this process
// with the line and status 124, and mpirun the job.
// unguard() returns the seconds the call took (from the rank's last
// frozen gap on).
void start_watchdog();
void guard(const char* phase);
double unguard();
void stop_watchdog();

// The rank the last await() that lasted over a second waited for last (the
// one its last unfinished request was with; receives first), or -1.
int last_awaited();

// The files (the result's and the dump's temporaries) that this rank
// removes when it ends the job at the deadline; "" for none.
void remove_when_ending(const std::string& result, const std::string& dump);

// The longest wait of this rank outside the timed steps (every phase, the
// warm-up steps, the blocking calls), and where it was.
double longest_wait(std::string* place);

// Whether the job spans hosts and mpirun's keepalive (OMPI_MCA_oob_tcp_*)
// would not find a dead link before the deadline: rank 0 then warns with
// the words to add, and the watchdog's line says mpirun may stay behind.
std::string keepalive_warning();
// The mpirun options that find a dead link before the deadline.
std::string keepalive_advice();

}  // namespace vantor_mpi
