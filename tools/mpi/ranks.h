// vantor-mpi's view of the other ranks: their hosts, and the start-up checks
// whose answer may differ from host to host (the kernel target, the halo
// deadline, the binding), gathered on rank 0 and told from there.
#pragma once

#include <string>
#include <vector>

namespace vantor_mpi {

// Seconds a rank waits for one step's halo messages before it ends the job,
// unless VANTOR_MPI_TIMEOUT says otherwise; 0 is no deadline.
constexpr int DEFAULT_TIMEOUT = 300;
constexpr int MAX_TIMEOUT = 1000000;
// The job's status when the deadline ends it, timeout(1)'s.
constexpr int WATCHDOG_STATUS = 124;

// Every rank's string, by rank in MPI_COMM_WORLD, on rank 0; elsewhere none.
std::vector<std::string> gather(const std::string& mine);

// Every rank's host name, by rank in MPI_COMM_WORLD, on every rank.
std::vector<std::string> host_names();

// text with every control character shown as '?'.
std::string printable(const char* text);

// "rank 3 (node02)"
std::string rank_name(int rank, const std::vector<std::string>& hosts);

// Every rank can run the target VANTOR_TARGET names, and all run the same
// one. Returns 0, or 1 after rank 0 named the first rank that cannot.
int check_target(const std::vector<std::string>& hosts);

// A VANTOR_MPI_TIMEOUT value into `value` (unset or empty: the default);
// false when it is not a whole number from 0 to MAX_TIMEOUT.
bool parse_timeout(const char* text, long long* value);

// VANTOR_MPI_TIMEOUT on every rank, into `seconds`. Returns 0, or 1 after
// rank 0 named the first rank with a bad value.
int read_timeout(const std::vector<std::string>& hosts, double* seconds);

// Each rank's team of `threads` against the CPUs its mask allows: rank 0
// prints a warning on standard error for each rank with fewer CPUs than
// threads and returns the report's "binding:" line (elsewhere "").
std::string check_binding(int threads, const std::vector<std::string>& hosts);

}  // namespace vantor_mpi
