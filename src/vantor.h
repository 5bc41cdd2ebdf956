// The benchmark's shared declarations: build constants, the run-parameter
// record, the kernel, the initialisers and the coefficient table.
#pragma once

#include <cstddef>
#include <cstdint>

#define HALF_LENGTH 8
#define DT 0.002f
#define DXYZ 50.0f
#define BLOCK_Z_Y_X 1

#ifdef MODEL_CPU
#  ifndef SIMD_STEP
#    define SIMD_STEP 16
#  endif
#else
#  ifndef SIMD_STEP
#    define SIMD_STEP 8
#  endif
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
    std::size_t n1;          // grid points along x (contiguous)
    std::size_t n2;          // grid points along y
    std::size_t n3;          // grid points along z
    int num_threads;         // threads of the kernel's parallel region
    int nreps;               // time steps of the timed run, even once parsed
    std::size_t n1_Tblock;   // block extent along x
    std::size_t n2_Tblock;   // block extent along y
    std::size_t n3_Tblock;   // block extent along z
    float* prev;             // newest wavefield on kernel entry; holds the source
    float* next;             // the wavefield one step older, overwritten first
    float* vel;              // velocity term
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
void initializeFT(float* ptr_prev, float* ptr_next, float* ptr_vel, Parameters* p,
                  std::size_t nbytes, int n1_Tblock, int n2_Tblock, int n3_Tblock,
                  int nThreads);

// Advances nreps steps (rounded up to even) in one parallel region.
void vantor(float* ptr_next, float* ptr_prev, float* ptr_vel, float* coeff, int n1, int n2,
            int n3, int num_threads, int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock);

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

// The update of one block, the body of one task. c holds c0 ... c8.
void vantor_block(float* ptr_next_base, const float* ptr_prev_base, const float* ptr_vel_base,
                  int bx, int by, int bz, int n1End, int n2End, int n3End, int n1,
                  std::ptrdiff_t dimn1n2, int n1_Tblock, int n2_Tblock, int n3_Tblock,
                  const float* c);
