// A plain scalar evaluation of the benchmark's time steps: no blocking, no
// threads, no vector code. The yardstick that the kernel is checked against.
#pragma once

#include <cstddef>

// One step over the interior: next = 2 prev - next + vel * laplacian(prev).
void reference_step(float* next, const float* prev, const float* vel, const float* coeff,
                    std::size_t n1, std::size_t n2, std::size_t n3);

// The steps that vantor(next, prev, ...) makes for nreps: 2 * ceil(nreps / 2),
// the two wavefields trading roles each step.
void reference_run(float* next, float* prev, const float* vel, const float* coeff, std::size_t n1,
                   std::size_t n2, std::size_t n3, int nreps);
