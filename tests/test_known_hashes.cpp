// The known-hash table recomputed from the scalar evaluation, and the
// program's use of it on the default grid. Slow: one scalar evaluation of the
// default grid is about 100 s of work.
#include "checks.h"
#include "fields.h"
#include "process.h"
#include "reference.h"
#include "kernel.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// reference_step over slabs of z planes at once: each slab is the same
// function on a sub-grid whose boundary planes belong to its neighbours, so
// every point gets exactly its arithmetic, on as many cores as there are.
void slab_step(float* next, const float* prev, const float* vel, const float* coeff, std::size_t n1,
               std::size_t n2, std::size_t n3)
{
    const long long end = static_cast<long long>(n3) - HALF_LENGTH, slab = 4;
#pragma omp parallel for schedule(dynamic)
    for (long long z = HALF_LENGTH; z < end; z += slab) {
        const std::size_t offset = static_cast<std::size_t>(z - HALF_LENGTH) * n1 * n2;
        const std::size_t planes = static_cast<std::size_t>(std::min(slab, end - z));
        reference_step(next + offset, prev + offset, vel + offset, coeff, n1, n2,
                       planes + 2 * HALF_LENGTH);
    }
}

// The benchmark's sequence from the initial state: 2 warm-up and nreps steps.
Grid evaluate(std::size_t n1, std::size_t n2, std::size_t n3, int nreps)
{
    Grid g(n1, n2, n3);
    g.init();
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    for (int it = 0; it < 2 + nreps; it += 2) {
        slab_step(g.next.data(), g.prev.data(), g.vel.data(), coeff, n1, n2, n3);
        slab_step(g.prev.data(), g.next.data(), g.vel.data(), coeff, n1, n2, n3);
    }
    return g;
}

TEST(KnownHashes, SlabsGiveTheScalarEvaluation)
{
    Grid whole(48, 20, 35);
    whole.init();
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    reference_run(whole.next.data(), whole.prev.data(), whole.vel.data(), coeff, 48, 20, 35, 6);
    const Grid slabs = evaluate(48, 20, 35, 4);  // 19 interior planes: a partial last slab
    EXPECT_TRUE(same_bits(whole.prev, slabs.prev));
    EXPECT_TRUE(same_bits(whole.next, slabs.next));
}

// A small grid's scalar evaluation, hashed on x86-64: every machine must give
// these bits, subnormals included, or the table's hashes mean nothing there.
TEST(KnownHashes, SmallGridSameBitsOnEveryMachine)
{
#ifdef MODEL_CPU
    GTEST_SKIP() << "the relaxed build's initial state differs, and the hashes do not apply";
#endif
    const Grid g = evaluate(64, 48, 48, 40);
    std::size_t subnormal = 0;
    for (float v : g.prev) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
    EXPECT_GT(subnormal, 0u) << "no subnormal: gradual underflow goes unchecked";
    EXPECT_EQ(fnv1a64(g.prev.data(), g.size()), 0x6004fe5399c4be21ull);
    EXPECT_EQ(fnv1a64(g.next.data(), g.size()), 0x0612941807d9c11dull);
}

TEST(KnownHashes, MatchTheScalarEvaluation)
{
#ifdef MODEL_CPU
    GTEST_SKIP() << "the relaxed build's initial state differs, and the table does not apply";
#endif
    for (std::size_t i = 0; i < KNOWN_HASH_COUNT; i++) {
        const KnownHash& k = KNOWN_HASHES[i];
        const Grid g = evaluate(k.n1, k.n2, k.n3, k.nreps);
        EXPECT_EQ(fnv1a64(g.prev.data(), g.size()), k.prev) << "entry " << i;
        EXPECT_EQ(fnv1a64(g.next.data(), g.size()), k.next) << "entry " << i;
    }
}

void expect_default_grid_verified(const std::string& target)
{
    const ProcessResult r =
        run_process(VANTOR_VERIFY_EXE, {"256", "300", "300", "2"}, {"VANTOR_TARGET=" + target});
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\nkernel: " + target + "\n"), std::string::npos) << r.out;
#ifdef MODEL_CPU
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("\nmethod: none\n"), std::string::npos) << r.out;
#else
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nmethod: known hash"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nverdict: passed\n"), std::string::npos) << r.out;
#endif
}

// On every target this build and CPU have, forced from outside as a user would.
TEST(KnownHashes, DefaultGridVerifiedByHash)
{
    const char* names[MAX_KERNEL_TARGETS];
    const int n = kernel_targets(names, MAX_KERNEL_TARGETS);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(std::string("kernel: ") + names[i]);
        expect_default_grid_verified(names[i]);
    }
}

}  // namespace
