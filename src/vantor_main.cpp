// vantor: acoustic wave propagation benchmark, 16th order in space.
#include "driver.h"
#include "tools.h"
#include "vantor.h"

int main(int argc, char** argv)
{
    set_floating_point_mode();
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

    const int n1 = static_cast<int>(p.n1), n2 = static_cast<int>(p.n2),
              n3 = static_cast<int>(p.n3);
    const int n1_Tblock = static_cast<int>(p.n1_Tblock), n2_Tblock = static_cast<int>(p.n2_Tblock),
              n3_Tblock = static_cast<int>(p.n3_Tblock);
    const int tmp_nreps = 2;
    vantor(p.next, p.prev, p.vel, coeff, n1, n2, n3, p.num_threads, tmp_nreps, n1_Tblock,
           n2_Tblock, n3_Tblock);

    const double wstart = walltime();
    vantor(p.next, p.prev, p.vel, coeff, n1, n2, n3, p.num_threads, p.nreps, n1_Tblock,
           n2_Tblock, n3_Tblock);
    const double wstop = walltime();

    const float elapsed_time = static_cast<float>(wstop - wstart);
    print_report(elapsed_time, throughput_mpoints(elapsed_time, p.nreps, interior_points(&p)));

    release_fields(prev_base, next_base, vel_base);
    return 0;
}
