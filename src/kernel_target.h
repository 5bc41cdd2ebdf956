// Between the kernel's per-target code and the choice of its target.
#pragma once

#include <cstddef>
#include <cstdint>

// vantor_block's signature (kernel.h), one per target.
using BlockUpdate = void (*)(float* ptr_next_base, const float* ptr_prev_base,
                             const float* ptr_vel_base, int bx, int by, int bz, int n1End,
                             int n2End, int n3End, int n1, std::ptrdiff_t dimn1n2, int n1_Tblock,
                             int n2_Tblock, int n3_Tblock, const float* c);

// One compiled target: its Highway bit and its block update.
struct KernelTarget {
    std::int64_t target;
    BlockUpdate block;
};

// Every target compiled into the kernel, up to max of them, in no useful
// order and possibly twice; returns how many were written.
int compiled_kernels(KernelTarget* out, int max) noexcept;

// The block update of the target the kernel runs on.
BlockUpdate chosen_block();
