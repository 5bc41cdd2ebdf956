// Between the kernel's per-target code and the choice of its target.
#pragma once

#include "geometry.h"

#include <cstddef>
#include <cstdint>

// vantor_block's signature (kernel.h), one per target.
using BlockUpdate = void (*)(float* ptr_next_base, const float* ptr_prev_base,
                             const float* ptr_vel_base, const Geometry* g, Box b, const float* c);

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
