// vantor-tune's search: where it starts (vantor's own choice), the full cross
// product, and coordinate descent one axis at a time.
#include "tune.h"

#include "geometry.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>

namespace tune {

namespace {

// Chooses which candidates the sweep measures and in what order; the rates stay in the sweep,
// where both searches leave them for best_result to compare. Each search measures the starting
// point first, so a budget that runs out early still leaves its result. The full search walks
// every combination, while the descent varies one axis at a time around its current best. The
// descent ends when a pass moves nothing, the sweep stops, or this many passes are done.
constexpr int MAX_PASSES = 6;

// The closest value of a sorted list.
int nearest(const std::vector<int>& values, int target)
{
    // The list must not be empty. The strict comparison below keeps the earlier of two equally
    // close values, so 12 against {8, 16} gives 8, and widening to long long keeps the subtraction
    // from overflowing.
    int best = values.front();
    for (int v : values)
        if (std::llabs(static_cast<long long>(v) - target) <
            std::llabs(static_cast<long long>(best) - target))
            best = v;
    return best;
}

}  // namespace

// The benchmark's blocks (the whole x interior, 1, 124, cut to the grid) at
// the machine's cores, or the nearest values the lists offer.
Candidate starting_point(const Options& o)
{
    const int cores = omp_get_num_procs();
    const int x_interior = static_cast<int>(o.grid.n1) - INTERIOR_MARGIN;
    const int z_interior = static_cast<int>(o.grid.n3) - INTERIOR_MARGIN;
    // The z target is capped by the interior, so a shallow grid doesn't aim at a block deeper than
    // itself. The final 0 picks the first schedule listed.
    return Candidate{nearest(o.threads, cores), nearest(o.bx, x_interior),
                     nearest(o.by, DEFAULT_N2_TBLOCK),
                     nearest(o.bz, std::min(DEFAULT_N3_TBLOCK, z_interior)), 0};
}

namespace {

// The member pointer lets the descent change one field of a candidate with the same code for all
// axes.
struct Axis {
    const char* name;
    std::vector<int> values;
    int Candidate::*member;
};

// The order here is the order of the descent: a later axis is scanned with the values already
// chosen on the earlier ones. Schedules enter as their indices.
std::vector<Axis> axes_of(const Options& o)
{
    std::vector<int> sched;
    for (std::size_t i = 0; i < o.schedules.size(); i++) sched.push_back(static_cast<int>(i));
    return {{"threads", o.threads, &Candidate::threads},
            {"bx", o.bx, &Candidate::bx},
            {"by", o.by, &Candidate::by},
            {"bz", o.bz, &Candidate::bz},
            {"schedule", sched, &Candidate::schedule}};
}

}  // namespace

long long space_size(const Options& o)
{
    long long n = 1;
    // Lists of 4, 3, 2, 5 and 2 values give 240. The product is capped after each factor, so a
    // result of 2^50 means that many or more.
    for (const Axis& a : axes_of(o))
        n = std::min(n * static_cast<long long>(a.values.size()), 1LL << 50);
    return n;
}

// Null when nothing was measured; on a tie the earliest measured wins. The pointer refers into the
// sweep's vector, so a later measurement can invalidate it.
const Result* best_result(const Sweep& sweep)
{
    const Result* best = nullptr;
    for (const Result& r : sweep.results())
        if (best == nullptr || r.best > best->best) best = &r;
    return best;
}

std::string search_full(Sweep& sweep, const Options& o, const Candidate& start)
{
    std::vector<Candidate> all{start};
    // The start is already at the front and is skipped here, so it isn't listed twice.
    for (int t : o.threads)
        for (int x : o.bx)
            for (int y : o.by)
                for (int z : o.bz)
                    for (int s = 0; s < static_cast<int>(o.schedules.size()); s++)
                        if (!(Candidate{t, x, y, z, s} == start)) all.push_back({t, x, y, z, s});
    int left = static_cast<int>(all.size());
    for (const Candidate& c : all) {
        sweep.outlook(left--);
        if (!sweep.measure(c, "search")) break;
    }
    return "full cross product";
}

std::string search_descent(Sweep& sweep, const Options& o, const Candidate& start, int* passes)
{
    const std::vector<Axis> axes = axes_of(o);
    Candidate current = start;
    int later = 0;
    for (const Axis& a : axes) later += static_cast<int>(a.values.size()) - 1;
    // Every axis offers its values except the current one: lists of 4, 3, 2, 5 and 2 values give
    // 11, and the start makes 12.
    sweep.outlook(later + 1);
    // The passes below rely on `current` having a result. This call is refused only after an
    // interrupt, and then the loop isn't entered.
    sweep.measure(current, "search");
    bool moved = true;
    *passes = 0;
    while (moved && !sweep.stopped() && *passes < MAX_PASSES) {
        moved = false;
        ++*passes;
        for (std::size_t a = 0; a < axes.size() && !sweep.stopped(); a++) {
            const Axis& axis = axes[a];
            std::vector<Candidate> line;
            for (int v : axis.values) {
                Candidate c = current;
                c.*axis.member = v;
                line.push_back(c);
            }
            // Counts this line's unmeasured values plus the other values of the axes still to
            // come. It's an upper estimate, since some of those may be known from an earlier pass.
            int remaining = 0;
            for (const Candidate& c : line) remaining += sweep.known(c) ? 0 : 1;
            for (std::size_t b = a + 1; b < axes.size(); b++)
                remaining += static_cast<int>(axes[b].values.size()) - 1;
            for (const Candidate& c : line) {
                if (sweep.known(c)) continue;
                sweep.outlook(remaining--);
                if (!sweep.measure(c, "search")) break;
            }
            // Starting from the current point and requiring a strictly higher rate means a tie
            // never moves, so the descent can't circle. Values left unmeasured by a stop are null
            // and passed over.
            const Result* best = sweep.find(current);
            for (const Candidate& c : line) {
                const Result* r = sweep.find(c);
                if (r != nullptr && r->best > best->best) best = r;
            }
            // The move takes effect at once, for the next axis too. It also asks for another pass,
            // because earlier axes may now have a different best; known candidates aren't measured
            // again.
            if (!(best->c == current)) {
                current = best->c;
                moved = true;
            }
        }
    }
    std::string over;
    for (const Axis& a : axes)
        if (a.values.size() > 1) over += std::string(over.empty() ? "" : ", ") + a.name;
    return "coordinate descent over " + (over.empty() ? std::string("nothing") : over);
}

}  // namespace tune
