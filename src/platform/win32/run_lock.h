#pragma once
// The run and status locks (plan/run_lock.h) as named mutexes.

#include <string_view>

#include "error.h"

namespace updater::platform {

// Takes the lock of that name for the rest of the process's life: the handle is never closed, and
// the system releases the lock when the process ends, however it ends (a lock left by a helper
// that died is taken over). The error is "another run holds the lock" while a live process holds
// it, or the platform's error of a mutex that could not be made or opened.
[[nodiscard]] Status holdRunLock(std::string_view name);

// Whether some process holds the lock now (or keeps it open), without taking it; a mutex this
// process may not open counts as held.
[[nodiscard]] Result<bool> runLockHeld(std::string_view name);

} // namespace updater::platform
