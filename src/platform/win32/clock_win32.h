#pragma once
// The Win32 layer's clock and pause: QueryPerformanceCounter, which std::chrono::steady_clock
// reads too, and Sleep. The standard library of this toolchain reaches both through winpthreads,
// which updater.exe does not link.

#include <chrono>

#include "platform/update_system.h"

namespace updater::platform {

// Now, on the clock steady_clock reads.
MonotonicTime monotonicNow() noexcept;
// Sleeps at least `duration`, in whole milliseconds rounded up.
void sleepFor(std::chrono::nanoseconds duration) noexcept;

} // namespace updater::platform
