/*
 * Judges a finished run and turns the judgement into a report, a verdict and an exit code.
 * verify_run first takes the figures of p->prev, then weighs the cost of repeating the run. An
 * affordable run is repeated with scalar code on separate buffers and compared point by point. A
 * dearer one is looked up in the table of hashes, and without a usable entry it ends as
 * unverified, not as passed. Each route builds its report line by line and leaves through finish,
 * which puts the verdict last.
 */
#include "checks.h"

#include "driver.h"
#include "geometry.h"
#include "progress.h"
#include "reference.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// Copies the representation, which avoids the undefined behaviour of reading a float through an
// integer pointer. Comparing the results separates +0 from -0 and treats two NaNs with the same
// bits as equal, unlike == on floats.
static std::uint32_t bits(float v)
{
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::uint64_t fnv1a64(const float* field, std::size_t count)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < count; i++) {
        const std::uint32_t word = bits(field[i]);
        for (int b = 0; b < 4; b++) {
            // Shifting takes the low byte first whatever the host's byte order, so 1.0f
            // (0x3f800000) feeds 00, 00, 80, 3f on every machine. Hashing the memory directly
            // would tie the result to the host.
            h ^= (word >> (8 * b)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

FieldFigures field_figures(const float* field, std::size_t n1, std::size_t n2, std::size_t n3)
{
    const std::size_t count = n1 * n2 * n3;
    FieldFigures f{};
    f.fnv1a64 = fnv1a64(field, count);
    double sum = 0.0;
    bool nan = false;
    for (std::size_t i = 0; i < count; i++) {
        const double v = field[i];
        sum += v * v;
        const float a = std::fabs(field[i]);
        // A comparison with NaN is false, so a NaN would slip past the maximum unnoticed. The flag
        // records it, and the maximum is replaced after the loop.
        if (std::isnan(a)) nan = true;
        else if (a > f.max_abs) f.max_abs = a;
    }
    if (nan) f.max_abs = NAN;
    f.l2_norm = std::sqrt(sum);
    // x runs fastest, then y, then z. For 256 x 300 x 300 the point is (64, 75, 150), at index 64
    // + 75 * 256 + 150 * 76800 = 11539264. An empty field has no element to read, hence the zero.
    f.centre = count == 0 ? 0.0f : field[n1 / 4 + (n2 / 4) * n1 + (n3 / 2) * n1 * n2];
    return f;
}

// Mismatch positions are recovered from the flat index: with n1 = 4 and n2 = 3, index 17 gives x =
// 17 % 4 = 1, y = (17 / 4) % 3 = 1 and z = 17 / 12 = 1.
Comparison compare_fields(const float* expected, const float* actual, std::size_t n1,
                          std::size_t n2, std::size_t n3, float tolerance)
{
    Comparison c;
    const std::size_t count = n1 * n2 * n3;
    for (std::size_t i = 0; i < count; i++) {
        // The <= must stay in this form: a NaN on either side makes it false, so the point counts
        // as different. A negated > would let it through. With zero tolerance the bits decide, so
        // +0 against -0 differs although its distance is 0.
        const bool same = tolerance == 0.0f ? bits(expected[i]) == bits(actual[i])
                                            : std::fabs(actual[i] - expected[i]) <= tolerance;
        if (same) continue;
        const float d = std::fabs(actual[i] - expected[i]);
        // std::max could drop a NaN distance, so it becomes infinity, which later finite distances
        // can't lower.
        c.largest = std::isnan(d) ? INFINITY : std::max(c.largest, d);
        if (c.first.size() < MAX_REPORTED)
            c.first.push_back({i % n1, (i / n1) % n2, i / (n1 * n2), expected[i], actual[i]});
        // Counted outside the cap on c.first, so the total stays complete when the list is full.
        c.differing++;
    }
    return c;
}

// The fields after 2 + nreps steps of the scalar evaluation (its first run took
// 100 s for the default grid); the tests recompute every entry.
const KnownHash KNOWN_HASHES[] = {
    {256, 300, 300, 100, 0xd88ff059ac6e7d15ull, 0x18cccc42a61fb43dull},
};
const std::size_t KNOWN_HASH_COUNT = sizeof KNOWN_HASHES / sizeof KNOWN_HASHES[0];

// The step count must match exactly as well as the shape: an nreps of 99 doesn't find an entry for
// 100. The result points into the table, so it is valid as long as the table is.
const KnownHash* find_known_hash(const KnownHash* table, std::size_t count, const Parameters* p)
{
    for (std::size_t i = 0; i < count; i++)
        if (table[i].n1 == p->n1 && table[i].n2 == p->n2 && table[i].n3 == p->n3 &&
            table[i].nreps == p->nreps)
            return &table[i];
    return nullptr;
}

// against_reference advances two steps per pass and relies on this total being even.
long reference_steps(const Parameters* p)
{
    // The kernel runs two steps per pass while a pass is due: none for a
    // count of 0 or below.
    return WARMUP_STEPS + (p->nreps > 0 ? even_steps(p->nreps) : 0);
}

double reference_point_steps(const Parameters* p)
{
    auto inner = [](std::size_t n) {
        // The sizes are unsigned, so subtracting the margin from a smaller one would wrap to a
        // huge count. Such a grid has no interior and costs 0. Working in double also keeps the
        // product of large sizes from overflowing.
        return n > INTERIOR_MARGIN ? static_cast<double>(n - INTERIOR_MARGIN) : 0.0;
    };
    return inner(p->n1) * inner(p->n2) * inner(p->n3) * static_cast<double>(reference_steps(p));
}

int exit_status(Verdict v)
{
    switch (v) {
    case Verdict::Passed: return 0;
    case Verdict::Failed: return 1;
    case Verdict::Unverified: return 2;
    case Verdict::NoMemory: return 255;
    }
    // Reached for a value outside the enumeration, which must not look like success to the calling
    // process.
    return 1;
}

const char* verdict_word(Verdict v)
{
    switch (v) {
    case Verdict::Passed: return "passed";
    case Verdict::Failed: return "failed";
    case Verdict::Unverified: return "unverified";
    case Verdict::NoMemory: return "no memory";
    }
    return "unknown";
}

namespace {

template <typename... Args>
void append(std::string* s, const char* format, Args... args)
{
    // One call adds at most 511 characters, since snprintf cuts longer text and terminates it. An
    // encoding error returns a negative number and adds nothing.
    char line[512];
    if (std::snprintf(line, sizeof line, format, args...) > 0) *s += line;
}

void append_figures(std::string* s, const FieldFigures& f)
{
    append(s, "fnv1a64: %016" PRIx64 "\n", f.fnv1a64);
    append(s, "l2_norm: %.9g\n", f.l2_norm);
    append(s, "max_abs: %.9g\n", static_cast<double>(f.max_abs));
    append(s, "centre: %.9g\n", static_cast<double>(f.centre));
}

void append_comparison(std::string* s, const char* name, const Comparison& c, std::size_t points,
                       float tolerance)
{
    append(s, "%s: %" PRIu64 " of %zu points differ", name, c.differing, points);
    if (tolerance != 0.0f) append(s, " by more than %.9g", static_cast<double>(tolerance));
    *s += "\n";
    for (const Mismatch& m : c.first)
        append(s, "  at (%zu,%zu,%zu): expected %.9g, actual %.9g\n", m.x, m.y, m.z,
               static_cast<double>(m.expected), static_cast<double>(m.actual));
}

Verification finish(Verdict v, std::string report)
{
    append(&report, "verdict: %s\n", verdict_word(v));
    return {v, report};
}

// Runs the scalar evaluation of the benchmark's steps on fields of its own.
Verification against_reference(const Parameters* p, const FieldFigures& figures, bool show_progress)
{
    const std::size_t count = p->n1 * p->n2 * p->n3;
#ifdef MODEL_CPU
    std::string report;
    append(&report, "method: scalar reference (within %g of max |expected|)\n",
           static_cast<double>(MODEL_CPU_TOLERANCE));
#else
    std::string report = "method: scalar reference (bit-exact)\n";
#endif
    append_figures(&report, figures);
    std::vector<float> prev, next, vel;
    try {
        prev.resize(count);
        next.resize(count);
        vel.resize(count);
    } catch (const std::bad_alloc&) {
        append(&report, "reason: couldn't allocate %g Mbytes for the scalar evaluation\n",
               3.0 * sizeof(float) * static_cast<double>(count) / 1048576.0);
        return finish(Verdict::NoMemory, report);
    }
    // initialize takes a non-const pointer, so it gets a copy and the caller's parameters stay as
    // they were.
    Parameters q = *p;
    initialize(prev.data(), next.data(), vel.data(), &q, count * sizeof(float));
    float coeff[HALF_LENGTH + 1];
    build_coefficients(coeff);
    // Two steps at a time, which is how the run trades the fields anyway, so
    // that up to 30 s of it can be shown passing.
    const long steps = reference_steps(p);
    Progress progress = progress_start("scalar reference: step", steps, show_progress);
    // After an even number of steps both vectors are back in their starting roles. The same
    // argument order therefore serves each pass, and prev and next can be compared with the fields
    // of the same name in p.
    for (long done = 0; done < steps; done += 2) {
        reference_run(next.data(), prev.data(), vel.data(), coeff, p->n1, p->n2, p->n3, 2);
        progress_update(&progress, done + 2);
    }
    progress_end(&progress);

    bool same = true;
    const struct {
        const char* name;
        const float* expected;
        const float* actual;
    } fields[] = {{"prev", prev.data(), p->prev}, {"next", next.data(), p->next}};
    for (const auto& f : fields) {
#ifdef MODEL_CPU
        // The tolerance scales with the reference field: a largest magnitude of 50 allows 0.005.
        // An all-zero reference gives 0, which switches compare_fields to bit comparison. A NaN in
        // the reference makes the tolerance NaN, so every point differs and the run fails.
        const float tolerance =
            MODEL_CPU_TOLERANCE * field_figures(f.expected, p->n1, p->n2, p->n3).max_abs;
#else
        const float tolerance = 0.0f;
#endif
        const Comparison c = compare_fields(f.expected, f.actual, p->n1, p->n2, p->n3, tolerance);
        append_comparison(&report, f.name, c, count, tolerance);
        // Both fields are compared even after the first has failed, so the report shows the state
        // of each.
        same = same && c.differing == 0;
    }
    return finish(same ? Verdict::Passed : Verdict::Failed, report);
}

}  // namespace

Verification verify_run(const Parameters* p, const KnownHash* table, std::size_t count,
                        double limit, bool show_progress)
{
    // Computed before the route is chosen because every report prints these figures, and the hash
    // route reuses the hash of prev instead of reading that field again.
    const FieldFigures figures = field_figures(p->prev, p->n1, p->n2, p->n3);
    const double point_steps = reference_point_steps(p);
    // The limit itself still counts as affordable. A grid without interior points costs 0, so any
    // non-negative limit sends it to the scalar comparison.
    if (point_steps <= limit) return against_reference(p, figures, show_progress);

#ifdef MODEL_CPU
    // Relaxed arithmetic has no single right bit pattern.
    const KnownHash* known = nullptr;
    (void)table;
    (void)count;
    const char* why = "known hashes do not apply to the relaxed build";
#else
    const KnownHash* known = find_known_hash(table, count, p);
    const char* why = "no known hash for this shape";
#endif
    if (known == nullptr) {
        std::string report = "method: none\n";
        append_figures(&report, figures);
        append(&report,
               "reason: cannot verify n1=%zu n2=%zu n3=%zu nreps=%d: %s, and the scalar evaluation "
               "would take %.3g point-steps, more than its limit of %.3g\n",
               p->n1, p->n2, p->n3, p->nreps, why, point_steps, limit);
        return finish(Verdict::Unverified, report);
    }

    std::string report = "method: known hash (fnv1a64 of both wavefields)\n";
    append_figures(&report, figures);
    const std::size_t points = p->n1 * p->n2 * p->n3;
    const struct {
        const char* name;
        std::uint64_t actual, expected;
    } fields[] = {{"prev", figures.fnv1a64, known->prev},
                  {"next", fnv1a64(p->next, points), known->next}};
    bool same = true;
    for (const auto& f : fields) {
        if (f.actual == f.expected)
            append(&report, "%s: matches known hash %016" PRIx64 "\n", f.name, f.expected);
        else
            append(&report, "%s: hash %016" PRIx64 " differs from known %016" PRIx64 "\n", f.name,
                   f.actual, f.expected);
        // One matching field isn't enough: prev and next hold different time steps, and both
        // hashes must agree for a pass.
        same = same && f.actual == f.expected;
    }
    return finish(same ? Verdict::Passed : Verdict::Failed, report);
}
