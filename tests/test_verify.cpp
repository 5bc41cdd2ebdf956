// vantor-verify: the figures, the comparison and its report, the choice of
// method, and the built program on small grids.
#include "checks.h"
#include "fields.h"
#include "output.h"
#include "process.h"
#include "reference.h"
#include "vantor.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Copies the bytes rather than casting the pointer, which would break the aliasing rules; the
// float carries exactly the given bit pattern.
float from_bits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The attribute makes the compiler check the arguments against the format string, counting
// parameters from 1. It sits on a separate declaration because GCC does not accept it in this
// place on a definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // vsnprintf cuts longer results to 255 characters and a terminator, so an expected text must
    // fit in that.
    char line[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

// Pads to 16 digits, so a hash with a leading zero such as 0x09e629ee2dfdb3f8 keeps it and matches
// the report character for character.
std::string hex(std::uint64_t h)
{
    return format("%016" PRIx64, h);
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(Figures, Fnv1a64OverLittleEndianBytes)
{
    // Published FNV-1a 64 values of "", "abcd" and "abcdefgh".
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
    const float abcd = from_bits(0x64636261u);  // bytes 'a' 'b' 'c' 'd' when little-endian
    // The count is in floats, not bytes: one float supplies the four bytes of "abcd", two supply
    // the eight of "abcdefgh".
    EXPECT_EQ(fnv1a64(&abcd, 1), 0xfc179f83ee0724ddull);
    const float abcdefgh[2] = {abcd, from_bits(0x68676665u)};
    EXPECT_EQ(fnv1a64(abcdefgh, 2), 0x25da8c1836a8d66dull);
    const float values[2] = {1.0f, -2.5f};
    EXPECT_EQ(fnv1a64(values, 2), 0x09e629ee2dfdb3f8ull);
}

TEST(Figures, NormLargestMagnitudeAndCentre)
{
    // The three values set below give 9 + 144 + 16 = 169, whose root is exactly 13, so the norm
    // can be compared without a tolerance. The points at (0,0,0) and (31,19,17) are the first and
    // last of the grid, so a loop that stops short at either end shows up.
    Grid g(32, 20, 18);
    g.prev[g.at(8, 5, 9)] = 3.0f;    // the centre (n1/4, n2/4, n3/2)
    g.prev[g.at(0, 0, 0)] = -12.0f;  // largest magnitude, negative
    g.prev[g.at(31, 19, 17)] = 4.0f;
    FieldFigures f = field_figures(g.prev.data(), g.n1, g.n2, g.n3);
    EXPECT_EQ(f.l2_norm, 13.0);
    EXPECT_EQ(f.max_abs, 12.0f);
    EXPECT_EQ(f.centre, 3.0f);
    EXPECT_EQ(f.fnv1a64, fnv1a64(g.prev.data(), g.size()));
    // Squares are summed in double: 2^70 would overflow in float.
    g.prev[g.at(1, 1, 1)] = 0x1p70f;
    // The square is 2^140, beside which the earlier 169 is lost to rounding in a double, so the
    // root is exactly 2^70.
    EXPECT_EQ(field_figures(g.prev.data(), g.n1, g.n2, g.n3).l2_norm, 0x1p70);
    // Comparisons with NaN are false, so a plain running maximum would step over it. Both figures
    // must show it instead.
    g.prev[g.at(2, 2, 2)] = NAN;
    f = field_figures(g.prev.data(), g.n1, g.n2, g.n3);
    EXPECT_TRUE(std::isnan(f.max_abs));
    EXPECT_TRUE(std::isnan(f.l2_norm));
}

TEST(Compare, CountsEveryPointAndKeepsTheFirstTen)
{
    // 16 * 5 * 3 = 240 points, of which the loop changes indices 3, 9, ..., 237.
    Grid g(16, 5, 3);
    std::vector<float> actual = g.prev;
    for (std::size_t i = 3; i < g.size(); i += 6) actual[i] = float(i);
    const Comparison c = compare_fields(g.prev.data(), actual.data(), 16, 5, 3, 0.0f);
    // The division rounds up: (240 - 3 + 5) / 6 = 40 changed points, far more than are kept in the
    // list.
    EXPECT_EQ(c.differing, (g.size() - 3 + 5) / 6);
    EXPECT_EQ(c.largest, float(g.size() - 3));  // the last changed point, 237
    // Fatal on a mismatch, because the loop and the checks after it index into the list.
    ASSERT_EQ(c.first.size(), MAX_REPORTED);
    for (std::size_t k = 0; k < MAX_REPORTED; k++) {
        // The k-th entry must be the k-th changed point in storage order, so converting its
        // coordinates back through at() has to give 3 + 6k.
        const std::size_t i = 3 + 6 * k;
        EXPECT_EQ(g.at(c.first[k].x, c.first[k].y, c.first[k].z), i);
        EXPECT_EQ(c.first[k].expected, 0.0f);
        EXPECT_EQ(c.first[k].actual, float(i));
    }
    EXPECT_EQ(c.first[9].x, 9u);  // index 57 = 9 + 3 * 16
    EXPECT_EQ(c.first[9].y, 3u);
}

TEST(Compare, BitsOrTolerance)
{
    const float expected[4] = {0.0f, 1.0f, 2.0f, NAN};
    const float negative_zero[4] = {-0.0f, 1.0f, 2.0f, NAN};
    // Bit-exact: a sign of zero counts, and a NaN equals its own bits.
    const Comparison signs = compare_fields(expected, negative_zero, 4, 1, 1, 0.0f);
    // The two zeros compare equal as numbers, so the point is counted while the largest difference
    // stays 0.
    EXPECT_EQ(signs.differing, 1u);
    EXPECT_EQ(signs.largest, 0.0f);
    EXPECT_EQ(compare_fields(expected, expected, 4, 1, 1, 0.0f).differing, 0u);
    // Within a tolerance: the bound is inclusive, and NaN never passes.
    const float near[4] = {0.25f, 0.75f, 2.5f, 3.0f};
    // The differences are 0.25, 0.25 and 0.5, all exact in binary, then NaN against 3. The first
    // two sit right on the bound and pass; indices 2 and 3 are reported.
    const Comparison c = compare_fields(expected, near, 4, 1, 1, 0.25f);
    EXPECT_EQ(c.differing, 2u);
    EXPECT_EQ(c.largest, INFINITY);  // a NaN differs without measure
    ASSERT_EQ(c.first.size(), 2u);
    EXPECT_EQ(c.first[0].x, 2u);
    EXPECT_EQ(c.first[1].x, 3u);
}

TEST(Method, ChosenFromPointSteps)
{
    Parameters p{};
    p.n1 = 256;
    p.n2 = 300;
    p.n3 = 300;
    p.nreps = 100;
    // Each axis loses 16 points to the border, giving 240, 284 and 284, and 100 timed steps plus 2
    // warm-up steps make 102. That is about 1.97e9 point steps, above the limit, which is why this
    // configuration needs a known hash.
    EXPECT_EQ(reference_point_steps(&p), 240.0 * 284 * 284 * 102);
    EXPECT_GT(reference_point_steps(&p), REFERENCE_POINT_STEPS_LIMIT);
    EXPECT_NE(find_known_hash(KNOWN_HASHES, KNOWN_HASH_COUNT, &p), nullptr);
    p.nreps = -4;  // no timed steps, the two warm-up steps remain
    EXPECT_EQ(reference_point_steps(&p), 240.0 * 284 * 284 * 2);
    EXPECT_LE(reference_point_steps(&p), REFERENCE_POINT_STEPS_LIMIT);
    // The grid is unchanged, so this fails to match on nreps alone.
    EXPECT_EQ(find_known_hash(KNOWN_HASHES, KNOWN_HASH_COUNT, &p), nullptr);
    // 16 points are all border, which leaves no interior row and hence no work.
    p.n2 = 16;
    EXPECT_EQ(reference_point_steps(&p), 0.0);
}

// A run as the benchmark makes it: the fields after 2 warm-up and nreps steps.
struct FinishedRun {
    // verify() hands over only p, yet the tests edit g afterwards and expect the edits to be seen,
    // so p refers to the storage of g. Keep the object in place: a copy would have its own fields
    // but a p that still refers to the original's.
    Grid g;
    Parameters p;
    FinishedRun(std::size_t n1, std::size_t n2, std::size_t n3, int nreps) : g(n1, n2, n3)
    {
        g.init();
        // The warm-up is a separate call, as in the benchmark; evaluated() does the same work as
        // one run of 2 + nreps steps.
        g.run(2, 2, 16, 3, 5);
        g.run(2, nreps, 16, 3, 5);
        p = g.params();
        // Records the timed steps alone, since the two warm-up steps are added during
        // verification.
        p.nreps = nreps;
    }
    // Tests can pass their own table and limit; a limit of 0.0 rules out the scalar evaluation for
    // a grid that has interior points.
    Verification verify(const KnownHash* table = KNOWN_HASHES, std::size_t count = KNOWN_HASH_COUNT,
                        double limit = REFERENCE_POINT_STEPS_LIMIT)
    {
        return verify_run(&p, table, count, limit);
    }
};

// The same fields from the scalar evaluation.
Grid evaluated(std::size_t n1, std::size_t n2, std::size_t n3, int nreps)
{
    // nreps must be even and not negative here. The newest field then ends up in prev and the
    // older one in next, the same way round as in FinishedRun.
    Grid g(n1, n2, n3);
    g.init();
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    reference_run(g.next.data(), g.prev.data(), g.vel.data(), coeff, n1, n2, n3, 2 + nreps);
    return g;
}

TEST(Verify, CorruptedFieldsAreReportedPointByPoint)
{
    // The interior is 32 * 8 * 4 = 1024 points, and 6 steps make 6144 point steps, far below the
    // limit, so the default settings select the scalar evaluation.
    FinishedRun run(48, 24, 20, 4);
    const Verification clean = run.verify();
    EXPECT_EQ(clean.verdict, Verdict::Passed);
    EXPECT_EQ(exit_status(clean.verdict), 0);
    EXPECT_TRUE(contains(clean.report, "method: scalar reference (")) << clean.report;
    EXPECT_TRUE(contains(clean.report, "\nprev: 0 of 23040 points differ")) << clean.report;
    EXPECT_TRUE(contains(clean.report, "\nnext: 0 of 23040 points differ")) << clean.report;
    EXPECT_TRUE(contains(clean.report, "\nfnv1a64: " + hex(fnv1a64(run.g.prev.data(), 23040))));
    EXPECT_EQ(clean.report.substr(clean.report.size() - 16), "verdict: passed\n");

    // One point of the newest field, far off in any configuration, and a run
    // of 12 in the older one, of which only the first 10 are listed.
    const std::size_t q = run.g.at(13, 9, 10);
    run.g.prev[q] = -1e6f;
    // Covers z = 2 to 13. Only 4 of the 20 planes are interior, so the run includes border points,
    // and the comparison must cover those too.
    for (std::size_t i = 0; i < 12; i++) run.g.next[run.g.at(20, 9, 2 + i)] += 1e6f;
    const Verification bad = run.verify();
    EXPECT_EQ(bad.verdict, Verdict::Failed);
    EXPECT_EQ(exit_status(bad.verdict), 1);
    const std::string& r = bad.report;
    const std::size_t prev_at = r.find("\nprev: 1 of 23040 points differ");
    const std::size_t next_at = r.find("\nnext: 12 of 23040 points differ");
    ASSERT_NE(prev_at, std::string::npos) << r;
    ASSERT_NE(next_at, std::string::npos) << r;
    // The extra character keeps the newline before "next:", so that a mismatch line ending in a
    // newline can match as the last one of the section.
    const std::string prev_lines = r.substr(prev_at, next_at + 1 - prev_at);
    // Nine significant digits are enough to identify any float, so the expected value is checked
    // exactly.
    const std::string mismatch = format("\n  at (13,9,10): expected %.9g, actual -1000000\n",
                                        evaluated(48, 24, 20, 4).prev[q]);
    EXPECT_TRUE(contains(prev_lines, mismatch)) << prev_lines;
    std::istringstream next_lines(r.substr(next_at + 1));
    std::string line;
    // Drops the "next:" summary line, leaving the stream at the first listed point.
    std::getline(next_lines, line);
    for (int z = 2; z < 12; z++) {
        ASSERT_TRUE(std::getline(next_lines, line));
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        EXPECT_EQ(line.rfind(format("  at (20,9,%d): expected ", z), 0), 0u) << line;
    }
    // The verdict must come directly after ten points, which shows that z = 12 and 13 were counted
    // but not listed.
    std::getline(next_lines, line);
    EXPECT_EQ(line, "verdict: failed");
}

TEST(Verify, KnownHashOrNothing)
{
    FinishedRun run(48, 24, 20, 4);
    const Grid ref = evaluated(48, 24, 20, 4);
    // The first entry has the right grid but 2 steps and made-up hashes, so a lookup that ignores
    // nreps would pick it and fail. The second holds the hashes of the scalar evaluation.
    const KnownHash table[] = {{48, 24, 20, 2, 1, 2},
                               {48, 24, 20, 4, fnv1a64(ref.prev.data(), ref.size()),
                                fnv1a64(ref.next.data(), ref.size())}};
    // Carries the right hashes for a different n3, so a match on anything less than the full shape
    // would wrongly pass.
    const KnownHash other_shape[] = {{48, 24, 32, 4, table[1].prev, table[1].next}};

    // 6144 point steps exceed a limit of 0.0 and no entry fits, so neither method remains. The
    // verdict is then unverified with its own exit status 2, distinct from a failure.
    const Verification none = run.verify(other_shape, 1, 0.0);
    EXPECT_EQ(none.verdict, Verdict::Unverified);
    EXPECT_EQ(exit_status(none.verdict), 2);
    EXPECT_EQ(none.report.rfind("method: none\n", 0), 0u) << none.report;
    EXPECT_TRUE(contains(none.report, "\nreason: cannot verify n1=48 n2=24 n3=20 nreps=4: "))
        << none.report;
    EXPECT_EQ(none.report.substr(none.report.size() - 20), "verdict: unverified\n");

    const Verification known = run.verify(table, 2, 0.0);
#ifdef MODEL_CPU
    // The relaxed build has no bit pattern to match.
    EXPECT_EQ(known.verdict, Verdict::Unverified);
    EXPECT_TRUE(contains(known.report, "known hashes do not apply")) << known.report;
#else
    EXPECT_EQ(known.verdict, Verdict::Passed) << known.report;
    EXPECT_EQ(known.report.rfind("method: known hash", 0), 0u) << known.report;
    EXPECT_TRUE(contains(known.report, "\nprev: matches known hash " + hex(table[1].prev) + "\n"));
    EXPECT_TRUE(contains(known.report, "\nnext: matches known hash " + hex(table[1].next) + "\n"));

    // One bit of the older field.
    std::uint32_t bits;
    std::memcpy(&bits, &run.g.next[run.g.at(30, 12, 10)], 4);
    // Flips the lowest mantissa bit, the smallest change a float can have. The prev field is
    // untouched and must still be reported as matching.
    bits ^= 1u;
    std::memcpy(&run.g.next[run.g.at(30, 12, 10)], &bits, 4);
    const Verification bad = run.verify(table, 2, 0.0);
    EXPECT_EQ(bad.verdict, Verdict::Failed);
    EXPECT_EQ(exit_status(bad.verdict), 1);
    EXPECT_TRUE(contains(bad.report, "\nprev: matches known hash ")) << bad.report;
    EXPECT_TRUE(contains(bad.report, "\nnext: hash " + hex(fnv1a64(run.g.next.data(), ref.size())) +
                                         " differs from known " + hex(table[1].next) + "\n"))
        << bad.report;
#endif
}

// The built program, against the benchmark itself and the scalar evaluation.

const std::vector<std::vector<std::string>> passing_runs = {
    {"48", "24", "20", "2", "4", "16", "3", "5"},
    {"64", "40", "44", "3", "5", "32", "7", "9"},  // 5 steps run as 6
    {"32", "32", "32", "1", "0"},                  // warm-up steps only
    {"32", "32", "32", "2", "-5"},                 // rounds to -4: warm-up steps only
    {"80", "17", "17", "4", "2", "16", "1", "1"},  // one interior row and plane
};

TEST(VerifyProgram, PassesOnSmallGridsAndAnyBlocking)
{
    for (const std::vector<std::string>& args : passing_runs) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " threads " + args[3]);
        const ProcessResult r = run_process(VANTOR_VERIFY_EXE, args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        // The benchmark's own lines first.
        const ProcessResult b = run_process(VANTOR_EXE, args);
        // Everything from "time:" on varies between two runs, so only the text before it is
        // compared.
        const std::string head = b.out.substr(0, b.out.find("time:"));
        EXPECT_EQ(r.out.substr(0, head.size()), head);

        const std::size_t n1 = std::stoul(args[0]), n2 = std::stoul(args[1]),
                          n3 = std::stoul(args[2]);
        // Repeats the program's rounding up to an even count, clamped at zero: 5 gives 6 / 2 * 2 =
        // 6, and -5 gives -4 / 2 * 2 = -4, which becomes 0.
        const int nreps = std::max(0, (std::stoi(args[4]) + 1) / 2 * 2);
        const Grid ref = evaluated(n1, n2, n3, nreps);
        const std::string points = std::to_string(ref.size()) + " points differ";
#ifdef MODEL_CPU
        const std::string figures = "";
#else
        // The figures come from the scalar fields, not from the program's own, so matching them
        // also requires the kernel to agree bit for bit.
        const FieldFigures f = field_figures(ref.prev.data(), n1, n2, n3);
        const std::string figures = "fnv1a64: " + hex(f.fnv1a64) +
                                    format("\nl2_norm: %.9g\nmax_abs: %.9g\ncentre: %.9g\n",
                                           f.l2_norm, f.max_abs, f.centre);
#endif
        const std::size_t method = r.out.find("\nmethod: scalar reference (");
        ASSERT_NE(method, std::string::npos) << r.out;
        // Starts after the whole method line, whose text in parentheses is not checked.
        const std::string tail = r.out.substr(r.out.find('\n', method + 1) + 1);
        EXPECT_EQ(tail.rfind(figures, 0), 0u) << tail;
        EXPECT_TRUE(contains(tail, "\nprev: 0 of " + points)) << tail;
        EXPECT_TRUE(contains(tail, "\nnext: 0 of " + points)) << tail;
        const std::string end = "verdict: passed\nkernel: " + std::string(kernel_target()) + "\n";
        EXPECT_EQ(tail.substr(tail.size() - end.size()), end);
    }
}

TEST(VerifyProgram, RejectsWhatTheBenchmarkRejects)
{
    // The last case asks for 2^50 points, or 2^52 bytes for each field of floats, which no
    // ordinary machine can supply.
    const std::vector<std::vector<std::string>> cases = {
        {"5"},
        {"--help", "32"},
        {"100", "32", "32"},
        {"--help", "32", "32"},
        {"32", "15", "32"},
        {"32", "32", "32", "2", "2147483647"},
        {"32", "32", "32", "2", "2", "32", "1", "-7"},
        {"1048576", "1048576", "1024"},  // allocation failure
    };
    // The benchmark serves as the expected result, so its status and output are not spelled out
    // here. Requiring a non-zero status as well keeps a case from passing because both programs
    // accept it.
    for (const std::vector<std::string>& args : cases) {
        const ProcessResult r = run_process(VANTOR_VERIFY_EXE, args);
        const ProcessResult b = run_process(VANTOR_EXE, args);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_EQ(r.status, b.status) << args[0];
        EXPECT_EQ(r.out, b.out) << args[0];
        EXPECT_EQ(program_stderr(r.err), "");
    }
}

TEST(VerifyProgram, NoMemoryForTheScalarEvaluation)
{
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves a huge range of address space for its shadow memory, which a limit
    // this small would not allow.
    GTEST_SKIP() << "address-space limit under AddressSanitizer";
#endif
    if (!emulator_words().empty()) GTEST_SKIP() << emulated_limit_note;
    // Room for the benchmark's three 64 MB fields, not for three more.
    const ProcessResult r = run_process(VANTOR_VERIFY_EXE, {"256", "256", "256", "1", "0"},
                                        {"OMP_NUM_THREADS=1"}, 288ull << 20);
    // Differs from 0, 1 and 2, so running out of memory cannot be mistaken for a verdict on the
    // fields.
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(
        contains(r.out, "\nreason: couldn't allocate 192 Mbytes for the scalar evaluation\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nverdict: no memory\n")) << r.out;
}

// -h is --help, and the usage names every option.
TEST(VerifyProgram, HelpIsAligned)
{
    const ProcessResult r = run_process(VANTOR_VERIFY_EXE, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind("usage: vantor-verify [--json FILE] [n1 n2 n3]", 0), 0u) << r.out;
    const ProcessResult h = run_process(VANTOR_VERIFY_EXE, {"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out);
    // Every entry and continuation line of the lists starts its text in one column.
    std::istringstream lines(r.out.substr(r.out.find("\narguments")));
    std::string line;
    int entries = 0;
    while (std::getline(lines, line)) {
        // Headings and blank lines are not indented by two spaces and are passed over.
        if (line.rfind("  ", 0) != 0) continue;
        // Fatal, because the next two checks read the characters at 19 and 20. A blank followed by
        // a non-blank there puts the start of the text at index 20.
        ASSERT_GT(line.size(), 20u) << line;
        EXPECT_EQ(line[19], ' ') << line;
        EXPECT_NE(line[20], ' ') << line;
        entries++;
    }
    // Guards against a loop that found hardly any entries and so checked nothing.
    EXPECT_GE(entries, 15);
}

}  // namespace
