// vantor-mpi's result file, named by VANTOR_MPI_JSON (its arguments are the
// benchmark's own): written by rank 0, with every rank's host and binding.
#pragma once

#include "context.h"
#include "results.h"
#include "vantor.h"

namespace vantor_mpi {

// Opens the file on rank 0 when VANTOR_MPI_JSON is set. Collective; returns
// the status every rank agrees on (1 when rank 0 cannot write it).
int open_results(JsonTarget* t);

// Gathers each rank's context on rank 0 and writes the document there.
// Collective; times are the timed run, the halo exchange and its part not
// overlapped, in seconds. Returns the status every rank agrees on.
int write_results(JsonTarget* t, const RunContext& c, const Parameters& p, const int dims[2],
                  const double times[3]);

}  // namespace vantor_mpi
