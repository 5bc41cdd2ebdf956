/*
 * Reduces a list of repeats to its median and to its range relative to that median, with 0 where
 * there is too little to judge.
 */
#include "statistics.h"

#include <algorithm>
#include <cstddef>

double median_of(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Four values average indices 1 and 2; five take index 2 twice, which is the middle value
    // itself.
    return (values[(n - 1) / 2] + values[n / 2]) / 2;
}

double relative_spread(const std::vector<double>& values)
{
    if (values.size() < 2) return 0;
    // The iterators stay valid because median_of sorts its own copy.
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double median = median_of(values);
    return median > 0 ? (*hi - *lo) / median : 0;
}
