// The vector units' bound for each compiled target.
#pragma once

#include <cstdint>

struct PortMix {
    std::int64_t target;          // Highway's bit for the target, 0 if none
    double (*with_shifts)(long);  // runs iterations, returns the points they stand for
    double (*without_shifts)(long);
};

// The mix compiled for the target of that name, or one with no functions.
PortMix port_mix_for(const char* target);
