// vantor-mpi's decomposition: how the global grid is dealt to the process
// grid, each process's box and local fields, and the row datatypes that cut
// faces and boxes out of a field.
#pragma once

#include "vantor.h"

#include <mpi.h>

#include <cstddef>

namespace vantor_mpi {

constexpr int HALO = HALF_LENGTH;

// Interior points [HALO, n - HALO) of one axis dealt to `parts` processes in
// order, the first ones taking one point more; global indices.
struct Share {
    std::size_t first, count;
};

Share share(std::size_t n, int parts, int i);

// The process grid, z count first: VANTOR_MPI_DIMS when set; otherwise z
// alone while every process keeps at least a halo's depth of planes, then
// MPI_Dims_create's balanced grid with the larger count along z. Returns 0,
// or 1 after the message.
int choose_grid(const Parameters& p, int nprocs, int dims[2]);

// This process's place in the grid and its fields.
struct Subdomain {
    MPI_Comm cart;
    int dims[2], coords[2];      // z, y
    int down, up, south, north;  // z - 1, z + 1, y - 1, y + 1, or MPI_PROC_NULL
    Share z, y;                  // owned planes and rows
    Parameters local;            // n1 x (y.count + 16) x (z.count + 16)
    std::ptrdiff_t plane;        // floats per local plane
};

Subdomain place(const Parameters& p, const int dims[2]);

// The global initial state over the whole local array, halos included: the
// layers on the grid's boundary are never updated, and those inside are
// overwritten by the first exchange.
void initialize_local(const Parameters& global, const Subdomain& d);

// `blocks` runs of `rows` consecutive rows, `stride_floats` apart, committed.
MPI_Datatype rows_type(std::size_t rows, std::ptrdiff_t stride_floats, std::size_t blocks,
                       MPI_Datatype row);

// The part of the global grid a process contributes to a dump: its owned
// points and the boundary layers it borders, so the parts tile the grid.
struct Box {
    std::size_t z0, nz, y0, ny;  // global
};

Box box_of(const Parameters& p, const int dims[2], const int coords[2]);

}  // namespace vantor_mpi
