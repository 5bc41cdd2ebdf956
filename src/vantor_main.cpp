// vantor: acoustic wave propagation benchmark, 16th order in space.
#include "driver.h"
#include "vantor.h"

int main(int argc, char** argv)
{
    enable_flush_to_zero();
    Parameters p;
    if (int status = parse_parameters(argc, argv, &p)) return status;
    print_parameters(&p);

    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);

    float *prev_base, *next_base, *vel_base;
    std::size_t nbytes;
    if (int status = allocate_fields(&p, &prev_base, &next_base, &vel_base, &nbytes))
        return status;
    initialize(p.prev, p.next, p.vel, &p, nbytes);

    run_benchmark(&p, coeff);

    release_fields(prev_base, next_base, vel_base);
    return 0;
}
