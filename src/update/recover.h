#pragma once
// Recovery after a helper that died part way (a power cut, a forced shutdown, a process killer):
// what it left on disk is brought back to a state the application can run from. Only what the
// helper itself makes counts as a version: anything else found where a version should be is
// left alone, and the installation with it.

#include <string_view>

#include "error.h"
#include "plan/options.h"
#include "platform/file_system.h"
#include "platform/update_system.h"
#include "update/backup.h"

namespace updater {

// The reason in the failed marker that recovery writes after it put the backup back: one of the
// update's own stage names, so that a caller who knows only those reads the failure it is (the
// update did not complete; the old version is back in the install directory; the staged
// directory is untouched).
inline constexpr const char* recoveryReason = "helper_replace";

enum class Recovery {
    nothingToRestore, // the install directory holds a version; leftovers were removed (exit 0)
    restored,         // the backup is back at the install path (exit 1)
    leftAlone,        // nothing restored and nothing of the installation touched (exit 3)
};

// For a plan whose paths are in normal form.
// - A status file telling of a failure in "helper_cleanup" of this version means the new version
//   is installed: it stays. A whole backup is removed through its removal path, and only when
//   the install directory holds a version; otherwise nothing is touched (leftAlone).
// - A whole backup goes back (restoreBackup), then the failed marker with recoveryReason is
//   written. When the restore cannot be done within its window, the error is returned: the
//   install path holds what it held, the backup stands whole, and nothing is written.
// - Something untrusted at the backup path, or no backup and no version in the install
//   directory: leftAlone, reported in the log.
// - No backup and a version in the install directory: the leftovers of a run cut short (the
//   removal path, a restore's set-aside tree, temporary status files) and a stale ready marker
//   are removed (nothingToRestore).
// The staged directory is never touched. A query or a read of the status file that fails other
// than with "not found" is returned, and nothing is touched.
// With a relaunch argument in the plan, the old version put back (restored, and only then) is
// started again after the failed marker (update/relaunch.h); `relaunched`, when given, tells
// whether it was.
[[nodiscard]] Result<Recovery> recoverInterruptedUpdate(const options& plan, FileSystem& files,
                                                        UpdateSystem& system,
                                                        bool* relaunched = nullptr);

} // namespace updater
