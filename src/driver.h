// The driver's steps, shared by the benchmark and its companion programs:
// command line, echo, storage, rate formula and report.
#pragma once

#include "vantor.h"

#include <cstdint>
#include <string>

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

// Prints the memory line, allocates the three fields and sets the field
// pointers in p. Returns 0, or 255 after the allocation-failure message.
int allocate_fields(Parameters* p, float** prev_base, float** next_base, float** vel_base,
                    std::size_t* nbytes);
// The allocation alone, silent: false when any field cannot be had (the
// pointers that were obtained are left set, for release_fields).
bool reserve_fields(Parameters* p, float** prev_base, float** next_base, float** vel_base,
                    std::size_t* nbytes);
void release_fields(float* prev_base, float* next_base, float* vel_base);

// (n1 - 16) * (n2 - 16) * (n3 - 16)
std::uint64_t interior_points(const Parameters* p);

// Millions of interior points per second, from the time of nreps steps.
float throughput_mpoints(float elapsed_time, int nreps, std::uint64_t points);
float gflops(float throughput_mpoints);

// The hyphen line and the time, throughput and flops lines.
void print_report(float elapsed_time, float throughput_mpoints);

// The floating-point mode of the run: flush-to-zero and denormals-are-zero in
// the second configuration, the default environment otherwise. Called first
// by every program that times the kernel.
void set_floating_point_mode();
