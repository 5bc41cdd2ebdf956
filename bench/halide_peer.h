// The stencil as a Halide pipeline, JIT-compiled at start: the schedule a
// Halide user writes by hand, and the one Halide's autoscheduler chooses.
#pragma once

#include "peers.h"

#include <vector>

std::vector<Peer> halide_peers(const float* coeff, int n1, int n2, int n3, int threads,
                               long long cache_bytes);
