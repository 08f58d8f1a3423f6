#pragma once
// The wait for the main application over the real kernel32 procedures.

#include <chrono>
#include <cstdint>

#include "error.h"

namespace updater::platform {

// waitForProcess (update/wait_for_process.h) with OpenProcess, WaitForSingleObject and
// CloseHandle bound by name from System32. A procedure that cannot be bound gives the Win32 error
// of the failed load or look-up, and no handle is taken.
[[nodiscard]] Status waitForProcess(std::int64_t processId, std::chrono::nanoseconds timeout);

} // namespace updater::platform
