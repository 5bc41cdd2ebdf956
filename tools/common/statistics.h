// The middle and the spread of a figure's repeats.
#pragma once

#include <vector>

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
double median_of(std::vector<double> values);

// (largest - smallest) / median of the values; 0 for fewer than two or a
// median of 0.
double relative_spread(const std::vector<double>& values);
