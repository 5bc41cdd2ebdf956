// Drawing with gnuplot: the companions write a script to its standard input
// and check that a picture came out.
#pragma once

#include <cstdio>
#include <string>

// A gnuplot string: single quotes, those inside doubled.
std::string gnuplot_string(const std::string& s);

// Whether an executable gnuplot is on the PATH.
bool gnuplot_on_path();

// gnuplot reading its script from the stream, watched (output_file.h) so
// that a signal ends it before its picture's temporary is removed; null,
// with errno, when it cannot be started.
std::FILE* start_gnuplot();

// Closes the script. True when all of it was sent and gnuplot ended with
// status 0.
bool finish_gnuplot(std::FILE* gp);

// "" when path holds one whole PNG (its signature, then chunks whose
// lengths and checksums hold, up to IEND at the very end), else what is
// wrong with it. gnuplot exits 0 when its own write fails.
std::string png_fault(const std::string& path);
