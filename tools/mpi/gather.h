// vantor-mpi's dump: the fields of every process gathered into the global
// grid on rank 0 and written there, for comparison with one process's run.
#pragma once

#include "decomposition.h"

#include <mpi.h>

namespace vantor_mpi {

// Gathers prev and next on rank 0 and writes them to `path` there, raw
// floats in the grid's layout, prev first. `row` is one local row. Returns
// the status all ranks exit with.
int dump(const char* path, const Parameters& p, const Subdomain& d, MPI_Datatype row);

}  // namespace vantor_mpi
