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
// Binds those procedures now (what waitForProcess does first), so that the wait itself needs no
// loader lock: binding takes it, and another thread loading a library (user32 for the progress
// window) holds it for as long as the load takes. The error of the first that cannot be bound.
[[nodiscard]] Status bindProcessWait();

} // namespace updater::platform
