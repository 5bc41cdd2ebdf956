// The benchmark's shared declarations: build constants, the run-parameter
// record, the initialisers and the coefficient table (the kernel's own
// interface is kernel.h).
#pragma once

#include <cstddef>
#include <cstdint>

#define HALF_LENGTH 8
#define DT 0.002f
#define DXYZ 50.0f
// The two build constants below are part of the benchmark's published
// interface, which code built against this header may test; nothing here
// reads them. The blocks always go in z-y-x order (geometry.h), and both
// configurations step 16 points per vector whatever SIMD_STEP says.
#define BLOCK_Z_Y_X 1

#ifdef MODEL_CPU
#ifndef SIMD_STEP
#define SIMD_STEP 16
#endif
#else
#ifndef SIMD_STEP
#define SIMD_STEP 8
#endif
#endif

// Work and traffic of one interior point and time step; every rate and
// roofline in the project is computed from these two numbers.
constexpr int FLOPS_PER_POINT = 61;
// read current, read and write next, read velocity (next is read before it is
// written, so the write allocates no extra line)
constexpr int BYTES_PER_POINT = 16;

// Extra floats in front of each field inside its allocation: every field
// starts 32 bytes past a 64-byte boundary, so x = HALF_LENGTH of every row is
// 64-byte aligned.
constexpr std::size_t PREV_OFFSET = 8;
constexpr std::size_t NEXT_OFFSET = 24;
constexpr std::size_t VEL_OFFSET = 40;

struct Parameters {
    std::size_t n1;         // grid points along x (contiguous)
    std::size_t n2;         // grid points along y
    std::size_t n3;         // grid points along z
    int num_threads;        // threads of the kernel's parallel region
    int nreps;              // time steps of the timed run, even once parsed
    std::size_t n1_Tblock;  // block extent along x
    std::size_t n2_Tblock;  // block extent along y
    std::size_t n3_Tblock;  // block extent along z
    float* prev;            // newest wavefield on kernel entry; holds the source
    float* next;            // the wavefield one step older, overwritten first
    float* vel;             // velocity term
};

// Coefficient table: coeff[0] weights the centre point, coeff[k] each of the
// six points at distance k; scaled for the grid spacing.
void build_coefficients(float coeff[HALF_LENGTH + 1]);

// The value stored in every point of vel.
float velocity_value();

void initialize(float* ptr_prev, float* ptr_next, float* ptr_vel, Parameters* p,
                std::size_t nbytes);
// The source of the grid p, written into a window of it: all of x, rows
// [y0, y0 + ny) and planes [z0, z0 + nz), stored n1 x ny x nz. Points of the
// window outside the source are left alone.
void place_source_window(float* window, const Parameters* p, std::size_t y0, std::size_t ny,
                         std::size_t z0, std::size_t nz);
// First touch by the run's blocks and threads. nbytes stays in the
// signature the benchmark publishes, though the blocks cover the grid
// without it.
void initializeFT(float* ptr_prev, float* ptr_next, float* ptr_vel, Parameters* p,
                  std::size_t nbytes, int n1_Tblock, int n2_Tblock, int n3_Tblock, int nThreads);
