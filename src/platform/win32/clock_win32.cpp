#include "platform/win32/clock_win32.h"

#include <algorithm>
#include <cstdint>

#include "platform/win32/win32.h"

namespace updater::platform {

MonotonicTime monotonicNow() noexcept {
    // Fixed at boot, and never 0 since Windows XP; reading it costs as little as the counter.
    LARGE_INTEGER frequencyRead{}, counter{};
    ::QueryPerformanceFrequency(&frequencyRead);
    ::QueryPerformanceCounter(&counter);
    const std::int64_t frequency = frequencyRead.QuadPart;
    // In two parts, so that the product cannot overflow however long the machine has run.
    const std::int64_t seconds = counter.QuadPart / frequency;
    const std::int64_t rest = counter.QuadPart % frequency;
    return MonotonicTime(
        std::chrono::nanoseconds(seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency));
}

void sleepFor(std::chrono::nanoseconds duration) noexcept {
    if (duration <= std::chrono::nanoseconds::zero())
        return;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    ::Sleep(static_cast<DWORD>(std::min<std::int64_t>(milliseconds, INFINITE - 1)));
}

} // namespace updater::platform
