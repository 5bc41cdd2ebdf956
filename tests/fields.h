// Small grids for the numerical tests: three fields in the benchmark's
// layout, with their initial state and a copy for comparisons.
#pragma once

#include "checks.h"
#include "kernel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

struct Grid {
    std::size_t n1, n2, n3;
    std::vector<float> prev, next, vel;

    Grid(std::size_t a, std::size_t b, std::size_t c)
        : n1(a), n2(b), n3(c), prev(a * b * c), next(a * b * c), vel(a * b * c)
    {
    }

    std::size_t size() const { return n1 * n2 * n3; }
    std::size_t at(std::size_t x, std::size_t y, std::size_t z) const
    {
        return x + y * n1 + z * n1 * n2;
    }
    Parameters params()
    {
        Parameters p{};
        p.n1 = n1;
        p.n2 = n2;
        p.n3 = n3;
        p.prev = prev.data();
        p.next = next.data();
        p.vel = vel.data();
        return p;
    }
    void init()
    {
        Parameters p = params();
        initialize(prev.data(), next.data(), vel.data(), &p, size() * sizeof(float));
    }
    // Runs the kernel as the benchmark does; prev ends up holding the newest field.
    void run(int threads, int nreps, int b1, int b2, int b3)
    {
        float coeff[HALF_LENGTH + 1];
        build_coefficients(coeff);
        vantor(next.data(), prev.data(), vel.data(), coeff, int(n1), int(n2), int(n3), threads,
               nreps, b1, b2, b3);
    }
};

// Runs body once on each kernel target that this build and CPU have, each
// forced in turn, then returns the kernel to the target it had.
template <class Body>
void for_each_target(Body body)
{
    const char* names[MAX_KERNEL_TARGETS];
    const int n = kernel_targets(names, MAX_KERNEL_TARGETS);
    const std::string before = kernel_target();
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(kernel_use(names[i])) << names[i];
        ASSERT_EQ(std::string(kernel_target()), names[i]);
        SCOPED_TRACE(std::string("kernel: ") + names[i]);
        body();
    }
    kernel_use(before.c_str());
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    // memcmp must not see the null data() of an empty field
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// First index at which two fields differ in their bits, or -1.
inline long first_difference(const std::vector<float>& a, const std::vector<float>& b)
{
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return long(i);
    return -1;
}

#ifdef MODEL_CPU
// The relaxed configuration reorders sums and fuses multiply-adds: each point
// of a step carries a few ulps (2^-24 each) of relative error, which the
// stable scheme carries forward additively. A few tens of steps thus stay
// far below 1e-5 of the field's largest value, while a wrong neighbour, a
// missed point or a wrong coefficient is off by far more than that.
constexpr double RELAXED_TOLERANCE = 1e-5;
#endif

// Bit-identity in the exact configuration; agreement within
// RELAXED_TOLERANCE of the largest expected magnitude in the relaxed one.
inline testing::AssertionResult same_field(const std::vector<float>& expected,
                                           const std::vector<float>& actual)
{
    if (expected.size() != actual.size()) return testing::AssertionFailure() << "sizes differ";
#ifdef MODEL_CPU
    const std::size_t n = expected.size();
    const float tolerance =
        float(RELAXED_TOLERANCE) * field_figures(expected.data(), n, 1, 1).max_abs;
    const Comparison c = compare_fields(expected.data(), actual.data(), n, 1, 1, tolerance);
    if (c.differing == 0) return testing::AssertionSuccess();
    const Mismatch& m = c.first.front();
    return testing::AssertionFailure()
           << c.differing << " points differ by more than " << tolerance << ", first at index "
           << m.x << ": expected " << m.expected << ", actual " << m.actual;
#else
    const long i = first_difference(expected, actual);
    if (i < 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "first difference at index " << i << ": expected "
                                       << expected[i] << ", actual " << actual[i];
#endif
}
