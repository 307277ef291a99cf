// Timing helpers shared by the benchmarks.
#include "figures.h"

#include <windows.h>

#include <algorithm>

// Gives benchmarks a clock in seconds from the performance counter, and the middle value of their
// samples.
double benchNow() {
    static const double period = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * period;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // An even count takes the lower middle: four values give index 1.
    return v[(v.size() - 1) / 2];
}
