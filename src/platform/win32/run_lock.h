#pragma once
// The run and status locks (plan/run_lock.h): the lock files that hold runs off, and the named
// mutexes beside them that only tell readers a run holds its lock.

#include <string_view>

#include "error.h"

namespace updater::platform {

// Takes the lock file at `path` for the rest of the process's life: made, or a stale one (left by
// a machine that stopped before its holder ended) opened and taken over, with no sharing and
// deleted on close, so the system removes it when the process ends, however it ends. Its access
// list gives it to SYSTEM, Administrators and its owner only: nobody else can open a stale one
// and so keep the next run from taking it. The error is "another run holds the lock" while
// another process has it open, or the platform's (access denied: this user may not write the
// folder; path not found: there is no such folder).
[[nodiscard]] Status holdLockFile(std::string_view path);

// Whether a lock file is at `path`: held, or left by a machine that stopped.
[[nodiscard]] Result<bool> lockFileExists(std::string_view path);

// Makes or opens the mutex of that name and keeps it open for the rest of the process's life,
// without waiting for it: the sign, beside the lock file, that a run holds its lock. A mutex made
// by someone else is no hindrance: nothing waits for it, and one that cannot be opened is passed.
void showRunLock(std::string_view name);

// Whether some process holds the mutex now (or keeps it open), without taking it; a mutex this
// process may not open counts as held.
[[nodiscard]] Result<bool> runLockHeld(std::string_view name);

} // namespace updater::platform
