// Clock and percentile helpers shared by the in-process benchmarks.
#pragma once
#include <time.h>

#include <algorithm>
#include <vector>

// A clock's reading in seconds (CLOCK_MONOTONIC for latency,
// CLOCK_PROCESS_CPUTIME_ID for CPU).
inline double seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The p-quantile (0..1) of v, nearest rank; 0 for no values.
inline double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}
