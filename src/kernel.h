// The wave-propagation kernel: the time-step driver, the sweep of one step,
// the update of one block, and the choice of its vector target, made once
// per run.
#pragma once

#include "geometry.h"
#include "vantor.h"

#include <cstddef>

// Advances nreps steps (rounded up to even) in one parallel region.
void vantor(float* ptr_next, float* ptr_prev, float* ptr_vel, float* coeff, int n1, int n2, int n3,
            int num_threads, int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock);

// One time step over the interior; called by every thread of the team.
void vantor_it(float* ptr_next_base, float* ptr_prev_base, float* ptr_vel_base, float* coeff,
               int n1, int n2, int n3, int n1_Tblock, int n2_Tblock, int n3_Tblock);

// The vector target the kernel runs on: Highway's name for it ("AVX2",
// "AVX3" for AVX-512, "SSE4", "NEON", "SVE", "EMU128", ...). The best target
// that this build has and this CPU supports, unless kernel_use chose another.
const char* kernel_target();
// Enough room for every target Highway knows on one architecture.
constexpr int MAX_KERNEL_TARGETS = 64;
// The targets this build has and this CPU supports, best first: up to max
// names into names; returns how many it wrote.
int kernel_targets(const char** names, int max);
// Runs the kernel on the named target (any case) from now on. False, with
// nothing changed, when the build lacks it or the CPU cannot run it. Not
// while a sweep runs.
bool kernel_use(const char* name);

// The column-marching targets visit a block in z-chunks whose 17 y-rows of
// the current wavefield stay in L2 from one row to the next: a chunk is as
// many planes as keep 17 rows of the block (its x extent plus both halos)
// within the budget: a quarter of the L2 size the processor reports (64 KiB
// when it reports none), since the next and vel lines and the z-halo that a
// row brings in share L2 with them; at least one plane.
int chunk_planes(int row_points);
// The budget in bytes; set_chunk_budget(0) restores the machine's. Not while
// a sweep runs.
std::size_t chunk_budget();
void set_chunk_budget(std::size_t bytes);

// Columns the AVX2 kernel marches side by side at most (segment_limit in
// kernel_walk-inl.h); 0, the default, lets the grid decide. Any width gives
// the same bits. Not while a sweep runs.
int segment_columns();
void set_segment_columns(int columns);
// Five fit L1 with their rings and rows.
constexpr int MAX_SEGMENT_COLUMNS = 5;

// The update of one block, the body of one task: the points of b, a block
// of the sweep g already cut at its region's end; nothing when b is empty.
// c holds c0 ... c8.
void vantor_block(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                  const Geometry* g, Box b, const float* c);

// One step over every block of g's region, one task per block, as vantor_it
// sweeps the interior. Called by every thread of the team.
void sweep_geometry(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                    const Geometry* g, const float* c);
