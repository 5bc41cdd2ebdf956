// vantor: acoustic wave propagation benchmark, 16th order in space.
#include "binding.h"
#include "driver.h"
#include "vantor.h"

static int run(int argc, char** argv)
{
    Parameters p;
    float coeff[HALF_LENGTH + 1];
    float *prev_base, *next_base, *vel_base;
    if (int status = prepare_run(argc, argv, &p, coeff, &prev_base, &next_base, &vel_base))
        return status;
    // Standard output is the benchmark's own; only a mask narrowed from
    // outside is worth a line, on standard error.
    warn_binding("vantor: ", p.num_threads, true);

    run_benchmark(&p, coeff);

    release_fields(prev_base, next_base, vel_base);
    return 0;
}

int main(int argc, char** argv)
{
    return guarded_main("", stdout, run, argc, argv);
}
