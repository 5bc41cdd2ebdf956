/*
 * Formats and draws a one-line progress bar on standard error. progress_start fixes the clock and
 * decides once whether anything is drawn; updates, clearing and the end then act on the same
 * Progress. Its drawn field holds the time of the last drawing, negative while no line is on the
 * screen.
 */
#include "progress.h"

#include "clock.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int BAR_WIDTH = 24;
constexpr double REDRAW_SECONDS = 0.1;

// Minutes are not folded into hours: 125.4 gives 2:05 and 3600 gives 60:00. Negative times count
// as zero.
std::string clock_text(double seconds)
{
    const long s = std::lround(std::max(0.0, seconds));
    char t[32];
    (void)std::snprintf(t, sizeof t, "%ld:%02ld", s / 60, s % 60);
    return t;
}

void draw(Progress* p, const std::string& detail, double eta_seconds, double now)
{
    // \033[K clears what a longer previous line left behind.
    (void)std::fprintf(stderr, "\r%s\033[K", progress_text(*p, detail, eta_seconds, now).c_str());
    (void)std::fflush(stderr);
    p->drawn = now;
}

}  // namespace

Progress progress_start(const std::string& label, long total, bool wanted)
{
    Progress p;
    p.on = wanted && isatty(STDERR_FILENO) != 0;
    p.label = label;
    p.total = std::max(0L, total);
    p.start = walltime();
    return p;
}

std::string progress_text(const Progress& p, const std::string& detail, double eta_seconds,
                          double now)
{
    // A count that overruns its total raises the total shown, so the bar never exceeds its width.
    const long total = std::max(p.total, p.done);
    // Integer division rounds down: 5 of 12 fills 24 * 5 / 12 = 10 cells. A zero total gives a
    // full bar instead of a division by zero.
    const int filled =
        total > 0 ? static_cast<int>(BAR_WIDTH * std::min(p.done, total) / total) : BAR_WIDTH;
    const double spent = now - p.start;
    std::string t = p.label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '.') + "] " +
                    std::to_string(p.done) + "/" + std::to_string(total);
    if (p.done >= total) {
        t += " in " + clock_text(spent);
    } else {
        // With 4 of 12 done in 10 s, 2.5 s each for the remaining 8 gives 0:20. Before the first
        // unit there is no rate, so no ETA appears.
        if (eta_seconds < 0.0 && p.done > 0)
            eta_seconds = spent / static_cast<double>(p.done) * static_cast<double>(total - p.done);
        if (eta_seconds >= 0.0) t += " ETA " + clock_text(eta_seconds);
    }
    if (!detail.empty()) t += "  " + detail;
    return t;
}

void progress_update(Progress* p, long done, const std::string& detail, double eta_seconds)
{
    // Stored even when nothing is drawn or the redraw is skipped, since progress_end takes its
    // total from it.
    p->done = done;
    if (!p->on) return;
    const double now = walltime();
    // The first drawing and the one that reaches the total are exempt from the time limit.
    if (p->drawn >= 0.0 && now - p->drawn < REDRAW_SECONDS && done < p->total) return;
    draw(p, detail, eta_seconds, now);
}

void progress_clear(Progress* p)
{
    if (!p->on || p->drawn < 0.0) return;
    (void)std::fputs("\r\033[K", stderr);
    (void)std::fflush(stderr);
    p->drawn = -1.0;
}

void progress_end(Progress* p)
{
    if (!p->on) return;
    p->total = p->done;
    draw(p, "", -1.0, walltime());
    (void)std::fputc('\n', stderr);
    (void)std::fflush(stderr);
}
