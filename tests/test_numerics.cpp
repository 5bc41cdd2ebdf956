// Coefficients, initial state and the kernel's arithmetic, checked bit for bit
// against independent evaluations.
#include "fields.h"
#include "reference.h"
#include "kernel.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>

namespace {

// w_k as a reduced fraction from the closed form.
void weight_fraction(int k, long long* num, long long* den)
{
    auto fact = [](int n) {
        long long f = 1;
        for (int i = 2; i <= n; i++) f *= i;
        return f;
    };
    if (k == 0) {
        // -2 (w_1 + ... + w_8), summed exactly
        long long sn = 0, sd = 1;
        for (int j = 1; j <= HALF_LENGTH; j++) {
            long long n, d;
            weight_fraction(j, &n, &d);
            sn = sn * d + n * sd;
            sd *= d;
            const long long g = std::gcd(sn, sd);
            sn /= g;
            sd /= g;
        }
        *num = -2 * sn;
        *den = sd;
    } else {
        const long long n = 2 * (k % 2 ? 1 : -1) * fact(8) * fact(8);
        const long long d = 1LL * k * k * fact(8 - k) * fact(8 + k);
        const long long g = std::gcd(n, d);
        *num = n / g;
        *den = d / g;
    }
    if (*den < 0) {
        *num = -*num;
        *den = -*den;
    }
}

TEST(Coefficients, MatchClosedFormScaledInSinglePrecision)
{
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    for (int k = 0; k <= HALF_LENGTH; k++) {
        long long num, den;
        weight_fraction(k, &num, &den);
        // Reduced terms are below 2^24, so one float division rounds the exact value.
        ASSERT_LT(std::llabs(num), 1LL << 24);
        ASSERT_LT(den, 1LL << 24);
        const float w = float(num) / float(den);
#ifdef MODEL_CPU
        const float inv = 0.0004f;  // 1/2500 rounded
        const float expected = k == 0 ? w * (3.0f * inv) : w * inv;
#else
        const float dxyz2 = 2500.0f;
        const float expected = k == 0 ? (3.0f * w) / dxyz2 : w / dxyz2;
#endif
        EXPECT_EQ(coeff[k], expected) << "k=" << k;
    }
    EXPECT_FLOAT_EQ(coeff[0], -0.0036658130f);
    EXPECT_FLOAT_EQ(coeff[1], 0.00071111112f);
    EXPECT_FLOAT_EQ(coeff[8], -9.7125097e-10f);
    for (int k = 1; k <= HALF_LENGTH; k++) {
        EXPECT_EQ(coeff[k] > 0, k % 2 == 1) << "k=" << k;
        if (k > 1) {
            EXPECT_LT(std::fabs(coeff[k]), std::fabs(coeff[k - 1]));
        }
    }
    float sum = coeff[0];
    for (int k = 1; k <= HALF_LENGTH; k++) sum += 6 * coeff[k];
    EXPECT_NEAR(sum, 0.0f, 1e-9f);
}

#ifdef MODEL_CPU
const float velocity = 9.0f + 0x1p-20f;
#else
const float velocity = 9.0f;
#endif

TEST(InitialState, VelocityValue)
{
    EXPECT_EQ(velocity_value(), velocity);
}

struct SourceCase {
    std::size_t n1, n2, n3;
    int count_1, count_10, count_100, count_1000, count_10000;
};

void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.n1 << "x" << c.n2 << "x" << c.n3;
}

class Source : public testing::TestWithParam<SourceCase> {};

TEST_P(Source, NestedCubesWithWholeCubeSkipping)
{
    const SourceCase c = GetParam();
    Grid g(c.n1, c.n2, c.n3);
    std::fill(g.prev.begin(), g.prev.end(), -1.0f);
    std::fill(g.next.begin(), g.next.end(), -1.0f);
    g.init();
    std::map<float, int> counts;
    for (float v : g.prev) counts[v]++;
    EXPECT_EQ(counts[1.0f], c.count_1);
    EXPECT_EQ(counts[10.0f], c.count_10);
    EXPECT_EQ(counts[100.0f], c.count_100);
    EXPECT_EQ(counts[1000.0f], c.count_1000);
    EXPECT_EQ(counts[10000.0f], c.count_10000);
    const int source = c.count_1 + c.count_10 + c.count_100 + c.count_1000 + c.count_10000;
    EXPECT_EQ(counts[0.0f], int(g.size()) - source);
    for (std::size_t i = 0; i < g.size(); i++) {
        ASSERT_EQ(g.next[i], 0.0f);
        ASSERT_EQ(g.vel[i], velocity);
    }
    // The innermost cube sits at (cx-1 .. cx, cy-1 .. cy, cz-1 .. cz).
    if (c.count_10000 > 0) {
        const std::size_t cx = c.n1 / 4, cy = c.n2 / 4, cz = c.n3 / 2;
        EXPECT_EQ(g.prev[g.at(cx - 1, cy - 1, cz - 1)], 10000.0f);
        EXPECT_EQ(g.prev[g.at(cx, cy, cz)], 10000.0f);
        if (c.count_1000 > 0) {
            EXPECT_EQ(g.prev[g.at(cx + 1, cy, cz)], 1000.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Source,
    testing::Values(SourceCase{32, 32, 32, 488, 296, 152, 56, 8},
                    SourceCase{48, 23, 21, 488, 296, 152, 56, 8},  // odd sizes truncate
                    SourceCase{16, 32, 32, 0, 296, 152, 56, 8},    // cx = 4: cube 0 skipped
                    SourceCase{32, 12, 32, 0, 0, 152, 56, 8},      // cy = 3: cubes 0, 1 skipped
                    SourceCase{32, 3, 32, 0, 0, 0, 0, 0},          // cy = 0: nothing
                    SourceCase{32, 32, 2, 0, 0, 0, 0, 8}));        // cz = 1: cube 4 only

TEST(InitialState, DefaultGridCentre)
{
    Grid g(256, 300, 300);
    g.init();
    EXPECT_EQ(g.prev[g.at(63, 74, 149)], 10000.0f);
    EXPECT_EQ(g.prev[g.at(64, 75, 150)], 10000.0f);
    EXPECT_EQ(g.prev[g.at(59, 70, 145)], 1.0f);
    EXPECT_EQ(g.prev[g.at(68, 79, 154)], 1.0f);
    EXPECT_EQ(g.prev[g.at(58, 70, 145)], 0.0f);
    EXPECT_EQ(g.prev[g.at(69, 79, 154)], 0.0f);
}

TEST(InitialState, FirstTouchMatchesSerial)
{
    struct {
        std::size_t n1, n2, n3;
        int b1, b2, b3, threads;
    } cases[] = {
        {96, 40, 30, 32, 1, 124, 3}, {112, 17, 19, 32, 5, 4, 2}, {48, 30, 20, 1000, 1000, 1000, 4},
        {32, 32, 32, 16, 3, 7, 1},   {0, 32, 32, 16, 1, 1, 2},
    };
    for (const auto& c : cases) {
        Grid serial(c.n1, c.n2, c.n3), ft(c.n1, c.n2, c.n3);
        serial.init();
        std::fill(ft.prev.begin(), ft.prev.end(), -1.0f);
        std::fill(ft.next.begin(), ft.next.end(), -1.0f);
        std::fill(ft.vel.begin(), ft.vel.end(), -1.0f);
        Parameters p = ft.params();
        initializeFT(ft.prev.data(), ft.next.data(), ft.vel.data(), &p, ft.size() * 4, c.b1, c.b2,
                     c.b3, c.threads);
        EXPECT_TRUE(same_bits(serial.prev, ft.prev)) << c.n1 << " " << c.b1;
        EXPECT_TRUE(same_bits(serial.next, ft.next));
        EXPECT_TRUE(same_bits(serial.vel, ft.vel));
    }
}

TEST(Kernel, UnitImpulseThroughOneSweep)
{
    Grid g(48, 48, 48);
    std::fill(g.vel.begin(), g.vel.end(), 9.0f);
    const std::size_t q = g.at(24, 24, 24);
    // Lines of 16 whole points, then a cut block of 32 - 16 = 16: both the
    // column march and the line order are crossed by the impulse's arms.
    g.prev[q] = 1.0f;
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    std::vector<float> expected(g.size(), 0.0f);
    expected[q] = 2.0f + coeff[0] * 9.0f;
    const std::ptrdiff_t strides[3] = {1, 48, 48 * 48};
    for (int k = 1; k <= HALF_LENGTH; k++)
        for (std::ptrdiff_t s : strides) {
            expected[q + k * s] = coeff[k] * 9.0f;
            expected[q - k * s] = coeff[k] * 9.0f;
        }
    for_each_target([&] {
        std::fill(g.next.begin(), g.next.end(), 0.0f);
        vantor_it(g.next.data(), g.prev.data(), g.vel.data(), coeff, 48, 48, 48, 16, 3, 5);
        EXPECT_TRUE(same_field(expected, g.next));
    });
}

TEST(Kernel, ZeroFieldStaysZero)
{
    Grid g(32, 20, 20);
    std::fill(g.vel.begin(), g.vel.end(), 9.0f);
    g.run(2, 4, 16, 2, 3);
    for (std::size_t i = 0; i < g.size(); i++) ASSERT_EQ(g.prev[i], 0.0f);
}

struct RunCase {
    std::size_t n1, n2, n3;
    int b1, b2, b3, threads;
    const char* schedule;    // "" keeps the runtime's default
    std::size_t budget = 0;  // the chunks' cache budget in bytes; 0 keeps the machine's
    int segment = 0;         // columns marched side by side at most (AVX2); 0 keeps the rule
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.n1 << "x" << c.n2 << "x" << c.n3 << " blocks " << c.b1 << "x" << c.b2 << "x" << c.b3
        << " threads " << c.threads << " " << c.schedule;
    if (c.budget != 0) *os << " chunk budget " << c.budget;
    if (c.segment != 0) *os << " segments of " << c.segment;
}

class WholeRun : public testing::TestWithParam<RunCase> {};

// One target's run of the case against the reference's fields.
void expect_run_matches(const RunCase& c, const Grid& expected, int nreps)
{
    Grid actual(c.n1, c.n2, c.n3);
    actual.init();
    omp_sched_t kind;
    int chunk;
    omp_get_schedule(&kind, &chunk);
    const std::string s = c.schedule;
    if (s == "static") omp_set_schedule(omp_sched_static, 0);
    if (s == "dynamic,3") omp_set_schedule(omp_sched_dynamic, 3);
    if (s == "guided") omp_set_schedule(omp_sched_guided, 0);
    set_chunk_budget(c.budget);
    set_segment_columns(c.segment);
    actual.run(c.threads, nreps, c.b1, c.b2, c.b3);
    set_segment_columns(0);
    set_chunk_budget(0);
    omp_set_schedule(kind, chunk);

    EXPECT_TRUE(same_field(expected.prev, actual.prev));
    EXPECT_TRUE(same_field(expected.next, actual.next));
    EXPECT_TRUE(same_bits(expected.vel, actual.vel));
    // The source must have travelled, or this comparison proves nothing.
    Grid initial(c.n1, c.n2, c.n3);
    initial.init();
    EXPECT_FALSE(same_bits(initial.prev, actual.prev));
}

// Any blocking, team size and schedule gives the reference's result (its bits,
// in the exact configuration), and the boundary layers keep their values.
TEST_P(WholeRun, BitIdenticalToReference)
{
    const RunCase c = GetParam();
    Grid expected(c.n1, c.n2, c.n3);
    expected.init();
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    const int nreps = 6;
    reference_run(expected.next.data(), expected.prev.data(), expected.vel.data(), coeff, c.n1,
                  c.n2, c.n3, nreps);
    for_each_target([&] { expect_run_matches(c, expected, nreps); });
}

INSTANTIATE_TEST_SUITE_P(
    Blockings, WholeRun,
    testing::Values(RunCase{64, 40, 44, 48, 1, 124, 2, ""},         // default-like blocks
                    RunCase{64, 40, 44, 16, 3, 5, 3, "dynamic,3"},  // cut last blocks
                    RunCase{64, 40, 44, 32, 7, 9, 4, "guided"},
                    RunCase{64, 40, 44, 16, 1, 1, 1, "static"},
                    RunCase{64, 40, 44, 2147483632, INT_MAX, INT_MAX, 2, ""},  // one block
                    RunCase{80, 17, 17, 16, 1, 1, 2, ""},        // one interior row and plane
                    RunCase{41, 33, 30, 16, 4, 4, 2, "static"},  // partial vector groups
                    RunCase{25, 20, 20, 1, 1, 1, 2, ""},         // a line of one point per block
                    // z-chunks: 17 rows of 48 + 16 points take 4352 bytes a plane.
                    RunCase{64, 40, 44, 48, 5, 11, 3, "", 3 * 4352},   // 3+3+3+2, odd heights
                    RunCase{64, 40, 44, 16, 7, 9, 2, "dynamic,3", 1},  // chunks of one plane
                    RunCase{64, 40, 44, 48, 3, 4, 2, "", std::size_t{1} << 30},  // shallower
                    RunCase{64, 40, 44, 48, 24, 28, 1, "", 2 * 4352 + 4351},  // one block, 2 planes
                    RunCase{41, 33, 30, 32, 6, 13, 2, "", 5 * 4352},  // 16 + 9 points, 10 planes
                    // Columns side by side: 5 in one segment, 7 as 4 + 3, 5 as
                    // 2 + 2 + 1, and the rule's choice on rows of 1 KiB.
                    RunCase{96, 30, 30, 80, 4, 7, 2, "", 0, 5},
                    RunCase{128, 30, 26, 112, 3, 5, 3, "static", 0, 4},
                    RunCase{96, 30, 30, 80, 5, 9, 2, "dynamic,3", 3 * 6528, 2},
                    RunCase{256, 24, 24, 256, 3, 4, 2, ""}));

TEST(Kernel, EmptyInteriorLeavesFieldsAlone)
{
    for (auto dims : {std::vector<std::size_t>{16, 32, 32}, {32, 16, 32}, {32, 32, 16}}) {
        Grid g(dims[0], dims[1], dims[2]), before(dims[0], dims[1], dims[2]);
        g.init();
        before.init();
        g.run(2, 4, 16, 1, 1);
        EXPECT_TRUE(same_bits(g.prev, before.prev));
        EXPECT_TRUE(same_bits(g.next, before.next));
    }
}

TEST(Kernel, SweepReadsCurrentAndVelocityOnly)
{
    Grid g(48, 30, 30);
    g.init();
    const std::vector<float> prev = g.prev, vel = g.vel;
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    vantor_it(g.next.data(), g.prev.data(), g.vel.data(), coeff, 48, 30, 30, 16, 2, 3);
    EXPECT_TRUE(same_bits(prev, g.prev));
    EXPECT_TRUE(same_bits(vel, g.vel));
}

TEST(Kernel, StepCounts)
{
    auto run = [](std::vector<int> calls) {
        Grid g(32, 24, 24);
        g.init();
        for (int n : calls) g.run(2, n, 16, 1, 124);
        return g;
    };
    const Grid none = run({0}), neg = run({-3}), initial = run({});
    EXPECT_TRUE(same_bits(none.prev, initial.prev));
    EXPECT_TRUE(same_bits(neg.prev, initial.prev));
    const Grid one = run({1}), two = run({2});
    EXPECT_TRUE(same_bits(one.prev, two.prev));
    EXPECT_TRUE(same_bits(one.next, two.next));
    EXPECT_FALSE(same_bits(two.prev, initial.prev));
    const Grid twice = run({2, 2}), four = run({4});
    EXPECT_TRUE(same_bits(twice.prev, four.prev));
    EXPECT_TRUE(same_bits(twice.next, four.next));
    EXPECT_FALSE(same_bits(four.prev, two.prev));
}

// Lines of 17 and 18 points (outside the driver's multiple-of-16 rule): one
// whole group and a leftover of one or two points, which the relaxed
// configuration computes in scalar code and as a partial group respectively.
TEST(Kernel, LeftoverPointsOfALine)
{
    for (int line : {1, 15, 16, 17, 18, 33}) {
        Grid g(64, 20, 20);
        g.init();
        for (std::size_t i = 0; i < g.size(); i++) g.prev[i] = float(i % 97) * 0.25f - 12.0f;
        Grid expected = g;
        float coeff[HALF_LENGTH + 1];
        build_coefficients(coeff);
        reference_step(expected.next.data(), expected.prev.data(), expected.vel.data(), coeff, 64,
                       20, 20);
        // Only the block's own points change; the rest keep their old value.
        for (std::size_t z = 0; z < 20; z++)
            for (std::size_t y = 0; y < 20; y++)
                for (std::size_t x = 0; x < 64; x++) {
                    const bool in =
                        x >= 8 && x < 8 + std::size_t(line) && y >= 9 && y < 11 && z >= 8 && z < 12;
                    if (!in) expected.next[g.at(x, y, z)] = g.next[g.at(x, y, z)];
                }
        const std::vector<float> before = g.next;
        for_each_target([&] {
            g.next = before;
            const Geometry shape = make_geometry(64, 20, 20, line, 2, 4);
            vantor_block(g.next.data(), g.prev.data(), g.vel.data(), &shape,
                         block_box(shape, 8, 9, 8), coeff);
            EXPECT_TRUE(same_field(expected.next, g.next)) << "line of " << line;
        });
    }
}

// The targets the tests above ran on, where the runner says which the CPU
// must have (the emulated CPUs do): a CPU flag that the emulator did not take
// would otherwise leave a target untested without a word.
// The one block walk that the kernel, the first-touch initialiser and the
// tools share: along an axis the origins 8, 8 + T, ... below n - 8, the last
// block cut at the interior's end; blocks in z-y-x order.
TEST(Geometry, BlocksPartitionTheInterior)
{
    struct Axis {
        int n, T;
        std::vector<int> origins;
        int last;  // extent of the last block
    };
    const Axis cases[] = {
        {100, 16, {8, 24, 40, 56, 72, 88}, 4},
        {96, 32, {8, 40, 72}, 16},
        {17, 1, {8}, 1},
        {17, 5, {8}, 1},
        {40, 24, {8}, 24},
        {40, INT_MAX, {8}, 24},
        {16, 4, {}, 0},
    };
    for (const Axis& a : cases)
        // The same axis as x, y and z in turn, the others one block of 4.
        for (int axis = 0; axis < 3; axis++) {
            int n[3] = {20, 20, 20}, T[3] = {4, 4, 4};
            n[axis] = a.n;
            T[axis] = a.T;
            const Geometry g = make_geometry(n[0], n[1], n[2], T[0], T[1], T[2]);
            ASSERT_EQ(block_count(g), static_cast<long long>(a.origins.size()))
                << "n " << a.n << " T " << a.T << " axis " << axis;
            for (std::size_t k = 0; k < a.origins.size(); k++) {
                const Box b = block_box(g, static_cast<long long>(k));
                const int lo[3] = {b.x0, b.y0, b.z0}, hi[3] = {b.x1, b.y1, b.z1};
                const int extent = k + 1 < a.origins.size() ? a.T : a.last;
                for (int i = 0; i < 3; i++) {
                    EXPECT_EQ(lo[i], i == axis ? a.origins[k] : 8) << "block " << k;
                    EXPECT_EQ(hi[i] - lo[i], i == axis ? extent : 4) << "block " << k;
                }
            }
        }

    // Collapsed index and the worksharing walk agree, x fastest.
    const Geometry g = make_geometry(48, 40, 30, 16, 8, 7);
    std::vector<Box> walked;
    for_each_block(g, [&](const Box& b) { walked.push_back(b); });
    ASSERT_EQ(walked.size(), 2u * 3u * 2u);
    std::size_t k = 0;
    for (int z : {8, 15})
        for (int y : {8, 16, 24})
            for (int x : {8, 24}) {
                const Box flat = block_box(g, static_cast<long long>(k));
                EXPECT_EQ(walked[k].x0, x);
                EXPECT_EQ(walked[k].y0, y);
                EXPECT_EQ(walked[k].z0, z);
                EXPECT_EQ(flat.x0, x);
                EXPECT_EQ(flat.y0, y);
                EXPECT_EQ(flat.z0, z);
                k++;
            }
    EXPECT_EQ(walked.back().z1, 22);  // 8 + 7 + 7 planes of the 14
    EXPECT_EQ(walked.back().y1, 32);  // the last rows cut to the interior end
}

// The chunk rule: 17 rows of the block's x extent and both halos within the
// budget, at least one plane, whatever the row.
TEST(Kernel, ChunkPlanes)
{
    struct {
        std::size_t budget;
        int row, planes;
    } cases[] = {
        {17 * 64 * 4, 48, 1}, {17 * 64 * 4 * 12 + 1, 48, 12},      {256 << 10, 240, 15},
        {1, 16, 1},           {std::size_t{1} << 40, 16, 1 << 20}, {64 << 10, INT_MAX, 1},
        {64 << 10, 0, 60},
    };
    for (const auto& c : cases) {
        set_chunk_budget(c.budget);
        EXPECT_EQ(chunk_planes(c.row), c.planes) << c.budget << " bytes, row " << c.row;
    }
    set_chunk_budget(0);
    EXPECT_GT(chunk_budget(), 0u);
}

TEST(Kernel, TargetsOfThisCpu)
{
    const char* expected = std::getenv("VANTOR_TEST_TARGETS");
    if (expected == nullptr) GTEST_SKIP() << "VANTOR_TEST_TARGETS is not set";
    const char* names[MAX_KERNEL_TARGETS];
    const int n = kernel_targets(names, MAX_KERNEL_TARGETS);
    std::string list;
    for (int i = 0; i < n; i++) list += std::string(i > 0 ? "," : "") + names[i];
    std::printf("kernel targets: %s\n", list.c_str());
    EXPECT_EQ(list, expected);
}

}  // namespace
