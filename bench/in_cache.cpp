#include "in_cache.h"

#include "driver.h"
#include "clock.h"
#include "kernel.h"

#include <cstddef>

double in_cache_rate(int threads, long updates)
{
    double seconds = 0;
    bool failed = false;
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
#pragma omp parallel num_threads(threads) shared(seconds, failed, coeff)
    {
        // Allocated and touched by the thread that uses them, near its core.
        Parameters p{};
        p.n1 = IN_CACHE_N1;
        p.n2 = IN_CACHE_N2;
        p.n3 = IN_CACHE_N3;
        float *prev_base = nullptr, *next_base = nullptr, *vel_base = nullptr;
        std::size_t nbytes = 0;
        const bool ok = reserve_fields(&p, &prev_base, &next_base, &vel_base, &nbytes);
        if (!ok) {
#pragma omp atomic write
            failed = true;
        } else {
            initialize(p.prev, p.next, p.vel, &p, nbytes);
        }
        // One block over the whole interior, as block/L2 runs it; the same
        // update again and again only swaps next between two values.
        const Geometry g = make_geometry(IN_CACHE_N1, IN_CACHE_N2, IN_CACHE_N3, IN_CACHE_N1,
                                         IN_CACHE_N2, IN_CACHE_N3);
        auto update = [&] { vantor_block(p.next, p.prev, p.vel, &g, g.region, coeff); };
        if (ok) update();  // into the cache
#pragma omp barrier
        double start = 0;
#pragma omp master
        start = walltime();
        if (ok)
            for (long i = 0; i < updates; i++) update();
#pragma omp barrier
#pragma omp master
        seconds = walltime() - start;
        release_fields(prev_base, next_base, vel_base);
    }
    if (failed || seconds <= 0) return 0;
    return double(threads) * double(updates) * double(IN_CACHE_POINTS) / seconds / 1e6;
}
