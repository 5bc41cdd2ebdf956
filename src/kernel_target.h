// Between the kernel's per-target code and the choice of its target.
#pragma once

#include <cstddef>
#include <cstdint>

using BlockUpdate = void (*)(float*, const float*, const float*, int, int, int, int, int, int,
                             int, std::ptrdiff_t, int, int, int, const float*);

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
