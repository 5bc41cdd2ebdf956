// The program's only clock.
#pragma once

#include <cmath>
#include <ctime>

// Joins the seconds and nanoseconds of CLOCK_REALTIME in one double; under MODEL_CPU a fused
// multiply-add rounds once.
inline double walltime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
#ifdef MODEL_CPU
    return std::fma(static_cast<double>(ts.tv_nsec), 1e-9, static_cast<double>(ts.tv_sec));
#else
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}
