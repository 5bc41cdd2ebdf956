// Drawing with gnuplot: the companions write a script to its standard input
// and check that a picture came out.
#pragma once

#include <cstdio>
#include <string>

// A gnuplot string: single quotes, those inside doubled.
std::string gnuplot_string(const std::string& s);

// Whether an executable gnuplot is on the PATH.
bool gnuplot_on_path();

// gnuplot reading its script from the stream; null, with errno, when it
// cannot be started.
std::FILE* start_gnuplot();

// Closes the script. True when all of it was sent, gnuplot ended with status
// 0 and path holds a picture.
bool finish_gnuplot(std::FILE* gp, const std::string& path);
