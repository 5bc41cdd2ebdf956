// vantor-mpi's dump: the fields of every process gathered into the global
// grid on rank 0 and written there, for comparison with one process's run.
#pragma once

#include "decomposition.h"
#include "output_file.h"

#include <mpi.h>

namespace vantor_mpi {

// The dump's file, its temporary held on rank 0 from before the first step:
// a name that cannot be written is refused then, and a run that ends before
// the dump leaves an earlier file as it was.
struct DumpTarget {
    OutputFile file;  // file.name empty: no dump
    DumpTarget() = default;
    DumpTarget(const DumpTarget&) = delete;
    DumpTarget& operator=(const DumpTarget&) = delete;
    ~DumpTarget() { discard_output(&file); }
};

// Opens VANTOR_MPI_DUMP's file on rank 0 (unset or empty: no dump, as for
// VANTOR_MPI_JSON). Collective (a reduction: the broadcasts keep their
// count); 0, or 1 for every rank after "VANTOR_MPI_DUMP: cannot write ..."
// on rank 0's standard output.
int open_dump(DumpTarget* t);

// Gathers prev and next on rank 0 and writes them to t there, raw floats in
// the grid's layout, prev first. `row` is one local row. Returns the status
// all ranks exit with.
int dump(DumpTarget* t, const Parameters& p, const Subdomain& d, MPI_Datatype row);

}  // namespace vantor_mpi
