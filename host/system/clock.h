// The one clock of the host and its benchmarks: seconds on the performance counter.
#pragma once

// Seconds since an arbitrary start, steady and of the counter's resolution.
double secondsNow();
