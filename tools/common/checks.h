// Checking a finished run: figures of a wavefield that anyone can recompute,
// point-by-point comparison with the scalar evaluation, the table of known
// hashes for shapes too large for it, and the verdict.
#pragma once

#include "vantor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 64-bit FNV-1a over the little-endian bytes of `count` floats, in order.
std::uint64_t fnv1a64(const float* field, std::size_t count);

struct FieldFigures {
    std::uint64_t fnv1a64;
    double l2_norm;  // squares summed in double in memory order, then sqrt
    float max_abs;   // NaN when the field holds a NaN
    float centre;    // value at (n1/4, n2/4, n3/2)
};

FieldFigures field_figures(const float* field, std::size_t n1, std::size_t n2, std::size_t n3);

struct Mismatch {
    std::size_t x, y, z;
    float expected, actual;
};

struct Comparison {
    std::uint64_t differing = 0;
    float largest = 0;            // of the differences; infinite where a NaN differs
    std::vector<Mismatch> first;  // the first MAX_REPORTED in memory order
};

constexpr std::size_t MAX_REPORTED = 10;

// Points where `actual` differs from `expected`: in their bits when
// tolerance is 0, else by more than `tolerance` (NaN always differs).
Comparison compare_fields(const float* expected, const float* actual, std::size_t n1,
                          std::size_t n2, std::size_t n3, float tolerance);

// The final two wavefields of a run from the initial state, 2 warm-up steps
// and nreps timed steps, as the benchmark leaves them.
struct KnownHash {
    std::size_t n1, n2, n3;
    int nreps;                 // timed steps after rounding to even
    std::uint64_t prev, next;  // fnv1a64 of each field
};

// Shapes whose scalar evaluation takes too long to run on every check.
extern const KnownHash KNOWN_HASHES[];
extern const std::size_t KNOWN_HASH_COUNT;

const KnownHash* find_known_hash(const KnownHash* table, std::size_t count, const Parameters* p);

// The steps a run of p performs, the 2 warm-up steps included, as the
// scalar evaluation repeats them.
long reference_steps(const Parameters* p);

// Interior points times steps (warm-up included) of the scalar evaluation.
// The limit is ~30 s on one core at the rate measured for it, 17 to 20 million
// point-steps per second (g++ 12 -O3, x86-64; the default grid's 2e9 took 100 s).
double reference_point_steps(const Parameters* p);
constexpr double REFERENCE_POINT_STEPS_LIMIT = 5e8;

#ifdef MODEL_CPU
// Relaxed arithmetic (reassociated sums, fused multiply-adds) leaves each
// field within about 8e-6 of its largest magnitude of the exact result, from
// 10 to 1000 steps (measured on 96^3, vector and portable kernels). 1e-4
// keeps a wide margin over that and still catches a wrong stencil term down to
// a missing c7 (6e-4 after 100 steps); a missing c8 (2e-5) is below it.
constexpr float MODEL_CPU_TOLERANCE = 1e-4f;
#endif

enum class Verdict { Passed, Failed, Unverified, NoMemory };

// 0, 1, 2 and 255.
int exit_status(Verdict v);

// The verdict as the report's line and the result file give it.
const char* verdict_word(Verdict v);

struct Verification {
    Verdict verdict;
    std::string report;  // lines ready for standard output
};

// Checks p->prev (newest) and p->next after the benchmark's sequence with
// the parameters p: against the scalar evaluation when its point-steps are
// within `limit`, else against `table`. `show_progress`: the scalar
// evaluation's steps counted on a terminal's standard error.
Verification verify_run(const Parameters* p, const KnownHash* table, std::size_t count,
                        double limit, bool show_progress = false);
