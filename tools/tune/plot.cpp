// vantor-tune's plot: the heat map and scaling runs it measures beyond the
// search, and the gnuplot script that draws both into one PNG.
#include "common/plot.h"
#include "tune.h"

#include <set>

namespace tune {

namespace {

constexpr int HEAT_VALUES = 8;  // per axis of the heat map pass

// Up to k values spread over the list, always including `must`.
std::vector<int> spread(const std::vector<int>& values, std::size_t k, int must)
{
    // Because must goes in first, the result is never empty and can hold k + 1 values when must is
    // not among those picked. The set sorts them and removes repeats.
    std::set<int> picked{must};
    if (values.size() <= k) {
        picked.insert(values.begin(), values.end());
    } else {
        // Indices run evenly from the first to the last value, and adding (k - 1) / 2 rounds to
        // the nearest. For the 32 values 1 to 32 and k = 8 the indices are 0, 4, 9, 13, 18, 22, 27
        // and 31, so the values are 1, 5, 10, 14, 19, 23, 28 and 32. k must be at least 2, or the
        // division is by zero.
        for (std::size_t i = 0; i < k; i++)
            picked.insert(values[(i * (values.size() - 1) + (k - 1) / 2) / (k - 1)]);
    }
    return std::vector<int>(picked.begin(), picked.end());
}

}  // namespace

std::vector<int> scaling_threads(const Options& o)
{
    // Relies on the list being sorted and not empty. A list of just 12 gives 1, 2, 4, 8 and 12.
    // run measures the triad at these same counts beforehand, so the curve has a roofline to be
    // set against.
    const int top = o.threads.back();
    std::set<int> t(o.threads.begin(), o.threads.end());
    for (int v = 1; v < top; v *= 2) t.insert(v);
    return std::vector<int>(t.begin(), t.end());
}

// The measurements the picture needs beyond the search: a grid over by and
// bz at the best threads, bx and schedule, then the best blocks at 1, 2, 4,
// ... threads up to the largest of the list.
PlotPlan plot_passes(Sweep& sweep, const Options& o)
{
    PlotPlan plan;
    // Needs at least one result, since best_result gives null for none; run makes sure of it
    // before the call.
    plan.heat = best_result(sweep)->c;
    plan.heat_by = spread(o.by, HEAT_VALUES, plan.heat.by);
    plan.heat_bz = spread(o.bz, HEAT_VALUES, plan.heat.bz);
    std::vector<Candidate> todo;
    for (int y : plan.heat_by)
        for (int z : plan.heat_bz) {
            Candidate c = plan.heat;
            c.by = y;
            c.bz = z;
            // What the search has already measured is reused, as draw later looks up every cell by
            // its candidate.
            if (!sweep.known(c)) todo.push_back(c);
        }
    // An upper bound for the progress estimate: thread counts that turn out to be known are
    // skipped below without being taken off.
    int left = static_cast<int>(todo.size()) + static_cast<int>(scaling_threads(o).size());
    for (const Candidate& c : todo) {
        sweep.outlook(left--);
        // A false return ends this pass early; draw leaves the cells without a result empty.
        if (!sweep.measure(c, "heatmap")) break;
    }
    // The best is looked up again because the heat map's runs may have beaten the search's, so the
    // curve can have other blocks than the map.
    plan.scaling = best_result(sweep)->c;
    plan.scaling_threads = scaling_threads(o);
    for (int t : plan.scaling_threads) {
        Candidate c = plan.scaling;
        c.threads = t;
        if (sweep.known(c)) continue;
        sweep.outlook(left--);
        if (!sweep.measure(c, "scaling")) break;
    }
    return plan;
}

namespace {

std::string category_tics(const std::vector<int>& values)
{
    // Builds gnuplot's list of labels and positions: 8, 16 and 48 become ("8" 0, "16" 1, "48" 2).
    std::string t = "(";
    for (std::size_t i = 0; i < values.size(); i++)
        t += (i ? ", " : "") + std::string("\"") + std::to_string(values[i]) + "\" " +
             std::to_string(i);
    return t + ")";
}

}  // namespace

// 0 when the PNG was written to path.
int draw(const Sweep& sweep, const Options& o, const PlotPlan& plan, const std::string& path)
{
    // 2 is the exit status that the help text gives for a failed plot; run passes it on.
    std::FILE* gp = start_gnuplot("vantor-tune");
    if (gp == nullptr) return 2;
    const std::string heat_sched =
        schedule_text(o.schedules[static_cast<std::size_t>(plan.heat.schedule)]);
    const std::string scale_sched =
        schedule_text(o.schedules[static_cast<std::size_t>(plan.scaling.schedule)]);
    (void)std::fprintf(gp, "set terminal pngcairo size 1280,540 font 'sans,10' noenhanced\n");
    (void)std::fprintf(gp, "set output %s\n", gnuplot_string(path).c_str());
    (void)std::fprintf(gp, "$heat << EOD\n");
    // Cells are placed by index, not by block size, so uneven sizes still get squares of equal
    // width, and category_tics writes the real sizes beside them. With three values the axis runs
    // from -0.5 to 2.5, half a cell beyond the outer centres.
    for (std::size_t i = 0; i < plan.heat_by.size(); i++)
        for (std::size_t j = 0; j < plan.heat_bz.size(); j++) {
            Candidate c = plan.heat;
            c.by = plan.heat_by[i];
            c.bz = plan.heat_bz[j];
            if (const Result* r = sweep.find(c))
                (void)std::fprintf(gp, "%zu %zu %.2f\n", i, j, static_cast<double>(r->best));
        }
    (void)std::fprintf(gp, "EOD\n$scale << EOD\n");
    for (int t : plan.scaling_threads) {
        Candidate c = plan.scaling;
        c.threads = t;
        const Result* r = sweep.find(c);
        // NaN keeps three columns in the row while gnuplot leaves that point out, so a thread
        // count without a run can still show its roofline, and the other way round.
        char rate[32] = "NaN", roof[32] = "NaN";
        if (r != nullptr)
            (void)std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(r->best));
        if (sweep.roofline(t) > 0.0)
            (void)std::snprintf(roof, sizeof roof, "%.2f", sweep.roofline(t));
        (void)std::fprintf(gp, "%d %s %s\n", t, rate, roof);
    }
    (void)std::fprintf(gp, "EOD\n");
    (void)std::fprintf(gp,
                       "set multiplot layout 1,2 title 'vantor-tune: grid %zux%zux%zu, %d steps, "
                       "best of %d'\n",
                       o.grid.n1, o.grid.n2, o.grid.n3, o.steps, o.repeats);
    (void)std::fprintf(gp,
                       "set title 'MPoints/s over the y and z blocks at bx=%d, %d thread%s, %s'\n"
                       "set xlabel 'by (n2_Tblock)'\nset ylabel 'bz (n3_Tblock)'\n"
                       "set xtics %s\nset ytics %s\n"
                       "set xrange [-0.5:%zu.5]\nset yrange [-0.5:%zu.5]\n"
                       "set palette rgbformulae 33,13,10\nset tics out\n"
                       "plot $heat using 1:2:(0.5):(0.5):3 with boxxyerror fill solid noborder "
                       "lc palette notitle, $heat using 1:2:(sprintf('%%.0f', $3)) with labels "
                       "font ',7' notitle\n",
                       plan.heat.bx, plan.heat.threads, plan.heat.threads == 1 ? "" : "s",
                       heat_sched.c_str(), category_tics(plan.heat_by).c_str(),
                       category_tics(plan.heat_bz).c_str(), plan.heat_by.size() - 1,
                       plan.heat_bz.size() - 1);
    (void)std::fprintf(gp,
                       "unset colorbox\nset autoscale\nset xtics auto\nset ytics auto\n"
                       "set title 'thread scaling at blocks %s, %s'\n"
                       "set xlabel 'threads'\nset ylabel 'MPoints/s'\nset yrange [0:*]\n"
                       "set xrange [0:*]\nset key below\nset grid\n"
                       "plot $scale using 1:2 with linespoints pt 7 lw 2 title 'vantor', "
                       "$scale using 1:3 with linespoints dt 2 lw 2 title "
                       "'memory roofline (triad / %d bytes per point)'\n"
                       "unset multiplot\n",
                       blocks_text(plan.scaling).c_str(), scale_sched.c_str(), BYTES_PER_POINT);
    // path is the name that gnuplot writes to, which run takes from write_path; o.plot is the name
    // the user gave.
    return finish_gnuplot(gp, path, "vantor-tune", o.plot);
}

}  // namespace tune
