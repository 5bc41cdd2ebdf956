// The kernel's traversal of the grid with no floating-point arithmetic: the
// bytes the kernel moves, in its order, at the speed its access pattern
// allows. Rates are counted as the benchmark's (BYTES_PER_POINT per point).
#pragma once

// nreps steps (rounded up to even) over the interior, blocks and schedule
// as vantor runs them. The fields' values are lost: next and prev get bit
// mixes of what was loaded.
void pattern_run(float* next, float* prev, const float* vel, int n1, int n2, int n3, int threads,
                 int nreps, int n1_Tblock, int n2_Tblock, int n3_Tblock);
