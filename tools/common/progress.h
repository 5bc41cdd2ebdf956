// A progress line on standard error for the companion programs' long runs:
// drawn only where standard error is a terminal, redrawn in place, and left
// on the screen at its end showing N/N, so a pipe or a log file gets nothing.
#pragma once

#include <string>

struct Progress {
    bool on = false;    // standard error is a terminal and the caller wants it
    std::string label;  // what is being counted
    long total = 0, done = 0;
    double start = 0.0, drawn = -1.0;
};

// Starts counting `total` units; nothing is ever drawn unless `wanted` and
// standard error is a terminal.
Progress progress_start(const std::string& label, long total, bool wanted);

// `done` units are finished; `detail` follows the count. Redrawn at most ten
// times a second. `eta_seconds` < 0: estimated from the rate so far.
void progress_update(Progress* p, long done, const std::string& detail = "",
                     double eta_seconds = -1.0);

// Clears the line before other output on the same screen; the next update
// draws it again.
void progress_clear(Progress* p);

// Draws the count as finished (done/done, which becomes the total) with the
// time taken, and ends the line.
void progress_end(Progress* p);

// The text of one progress line without the terminal controls, for the tests.
std::string progress_text(const Progress& p, const std::string& detail, double eta_seconds,
                          double now);
