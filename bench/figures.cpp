// Timing helpers shared by the benchmarks.
#include "figures.h"

#include <algorithm>

double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}
