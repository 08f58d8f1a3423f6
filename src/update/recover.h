#pragma once
// Recovery after a helper that died part way (a power cut, a forced shutdown, a process killer):
// what it left on disk is brought back to a state the application can run from. Whatever stands
// at the backup path is the whole old version, so recovery either puts it back or finds nothing
// to restore.

#include "error.h"
#include "plan/options.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// The reason in the failed marker that recovery writes after it put the backup back: one of the
// update's own stage names, so that a caller who knows only those reads the failure it is (the
// update did not complete; the old version is back in the install directory, or whole at the
// backup path if it could not be moved back; the staged directory is untouched).
inline constexpr const char* recoveryReason = "helper_replace";

enum class Recovery {
    nothingToRestore, // no backup stood at the backup path; leftovers were removed
    restored,         // the backup is back at the install path
};

// For a plan whose paths are in normal form. When a directory stands at the backup path, removes
// what stands at the install path and moves the backup back (restoreBackup: retried for 30 s,
// never while a program runs from the install path), then writes the failed marker with
// recoveryReason; the error is the restore's, and the backup then stands whole where it was.
// When nothing does, removes what is safe to remove: a leftover of a backup removal
// (<backup>.removing) and temporary status files (update-result.json.tmp-<id>) beside the status
// file; the status file itself is left as it is. The staged directory is never touched. A query
// of the backup path that fails other than with "not found" is returned and nothing is touched.
[[nodiscard]] Result<Recovery> recoverInterruptedUpdate(const options& plan, FileSystem& files,
                                                        UpdateSystem& system);

} // namespace updater
