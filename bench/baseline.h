// The stencil as a plain OpenMP loop, the yardstick the kernel's speed is
// compared with: z and y collapsed, one vectorised x loop, exact arithmetic.
#pragma once

void baseline_run(float* next, float* prev, const float* vel, const float* coeff, int n1, int n2,
                  int n3, int threads, int nreps);
