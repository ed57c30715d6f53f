#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The benchmarks compare medians: one slow run on a shared machine does not move them.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
