// The driver's steps, shared by the benchmark and its companion programs:
// command line, echo, storage, rate formula and report.
#pragma once

#include "program.h"
#include "vantor.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Switches flushing of subnormal results and operands to zero on or off, for
// the calling thread: MXCSR's FTZ and DAZ on x86-64, FPCR's FZ on AArch64.
void set_flush_to_zero(bool on);

// The second configuration flushes subnormal results and operands to zero
// from the start of main; the primary one keeps gradual underflow.
void enable_flush_to_zero();

// Runs the kernel on the target that VANTOR_TARGET names, when it is set
// and not empty. Returns an empty string, or the message (without a newline)
// when this build or this CPU has no such target.
std::string use_requested_target();
// The same, for a program's start: returns 0, or 1 after the message, with
// prefix before it, on out.
int use_requested_target(std::FILE* out, const char* prefix);

// atoi semantics (leading blanks, one sign, digits up to the first other
// character, 0 without digits), narrowed to 32 bits without overflow.
int parse_int(const char* text);

// The message of the first value in p that the benchmark rejects, in the
// order it checks them (without a newline), or an empty string. nreps is
// checked as given, before its rounding.
std::string parameter_error(const Parameters* p);

// nreps rounded up to even, as the run performs two steps per pass.
int even_steps(int nreps);

// Fills p from the command line and checks it. Returns 0 to go on, or the
// exit status after the message has been printed.
int parse_parameters(int argc, const char* const* argv, Parameters* p);

// The two echo lines.
void print_parameters(const Parameters* p);

// Bytes of one field, or false when n1 * n2 * n3 * 4 plus the padding of the
// largest allocation does not fit 64 bits.
bool field_bytes(const Parameters* p, std::size_t* nbytes);

// Mbytes of the three fields of p's grid, the figure of the memory line.
double fields_mbytes(const Parameters* p);

// Allocates the three fields as allocate_fields does, printing nothing.
// False when any allocation failed, the pointers showing which, or when the
// three exceed the memory cgroup's limit (none is allocated then).
bool reserve_fields(Parameters* p, float** prev_base, float** next_base, float** vel_base,
                    std::size_t* nbytes);

// The memory line, of the grid of p: "allocating prev, next and vel: total
// M Mbytes"; and the line that ends a failed allocation's message.
void print_memory_line(const Parameters* p);
void print_test_failed();

// Prints the memory line, allocates the three fields and sets the field
// pointers in p. Returns 0, or 255 after the allocation-failure message (what
// was obtained is left to the process's end, which follows at once).
int allocate_fields(Parameters* p, float** prev_base, float** next_base, float** vel_base,
                    std::size_t* nbytes);
void release_fields(float* prev_base, float* next_base, float* vel_base);

// Everything before the measured part, in order: the floating-point mode,
// the OpenMP environment, the kernel's target, the command line and its echo, the coefficient table,
// the three fields and their initial state. Returns 0 to go on, or the exit status after the
// message has been printed.
int prepare_run(int argc, const char* const* argv, Parameters* p, float coeff[HALF_LENGTH + 1],
                float** prev_base, float** next_base, float** vel_base);

// The seconds of one vantor call of nreps steps, between two readings of
// the benchmark's clock, rounded to single precision as the report takes them.
float time_steps(float* next, float* prev, float* vel, float* coeff, int n1, int n2, int n3,
                 int num_threads, int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock);

// The measured part: two warm-up steps, the timed run of nreps steps between
// two clock readings, and the report. Returns the time of the timed run.
float run_benchmark(const Parameters* p, float* coeff);

// (n1 - 16) * (n2 - 16) * (n3 - 16)
std::uint64_t interior_points(const Parameters* p);

// Millions of interior points per second, from the time of nreps steps.
float throughput_mpoints(float elapsed_time, int nreps, std::uint64_t points);
float gflops(float throughput_mpoints);

// The hyphen line and the time, throughput and flops lines.
void print_report(float elapsed_time, float throughput_mpoints);
