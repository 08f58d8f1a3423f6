#pragma once
// Waiting, with a time limit, for the main application's process to end. The update helper never
// ends that process itself: it only waits.

#include <chrono>
#include <cstdint>

#include "error.h"

namespace updater {

inline constexpr const char* applicationDidNotExitMessage = "application did not exit in time";
inline constexpr const char* couldNotWaitMessage = "could not wait for application";

// The three kernel32 procedures the wait uses, with portable types: handles are pointer-sized
// integers and 0 is "no handle". The real table lives in platform/win32; tests pass fakes.
struct ProcessWaitProcedures {
    std::uintptr_t (*openProcess)(std::uint32_t access, std::int32_t inherit,
                                  std::uint32_t processId);
    std::uint32_t (*waitForSingleObject)(std::uintptr_t handle, std::uint32_t milliseconds);
    std::int32_t (*closeHandle)(std::uintptr_t handle);
};

// Success when the process ended within the timeout or could not be opened at all; otherwise
// "application did not exit in time" or "could not wait for application". The platform receives
// the low 32 bits of the id and the timeout in whole milliseconds, rounded toward zero.
[[nodiscard]] Status waitForProcess(const ProcessWaitProcedures& procedures, std::int64_t processId,
                                    std::chrono::nanoseconds timeout);

} // namespace updater
