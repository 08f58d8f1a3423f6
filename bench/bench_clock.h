#pragma once
// The benchmarks' clock: QueryPerformanceCounter, one clock for every process of the machine
// (under Wine too), so that a reading taken in one process compares with one taken in another;
// and the median each figure is given as.

#include <algorithm>
#include <vector>

#include "platform/win32/win32.h"

namespace updater::bench {

inline LONGLONG counterNow() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline double milliseconds(LONGLONG from, LONGLONG to) {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }();
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency);
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace updater::bench
