// The performance counter in seconds.
#include "system/clock.h"

#include <windows.h>

double secondsNow() {
    // The counter's frequency is fixed while the system runs, so it is asked for once, on first
    // use.
    static const double period = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * period;
}
