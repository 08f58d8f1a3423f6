#pragma once
// The client's pure rules, apart from Win32 so that they are tested natively: reading the status
// file, what the last update came to, and when the helper must be elevated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client.h"
#include "error.h"
#include "marker/marker.h"
#include "marker/marker_reader.h"
#include "update/recover.h"

namespace updater::client {

// The status file's marker, read with the helper's own reader (marker/marker_reader.h).
using StatusMarker = updater::marker;

// What one look at the status file and at the helper's process says, `exitCode` set once the
// process has ended: an answer for waitForReady, or nothing while the helper still works. Only a
// marker of `version` counts. A failed marker is the answer whenever it was written; a ready
// marker only while the helper runs, since a helper that ended is not waiting for anyone (the
// marker is then a stale one of a helper that died, or the last word of one killed since).
std::optional<WaitResult> readinessOf(const std::optional<StatusMarker>& marker,
                                      std::string_view version,
                                      std::optional<std::uint32_t> exitCode);

// Everything the next start finds on disk and in the kernel about the last update.
struct Evidence {
    std::optional<StatusMarker> marker; // nothing: no status file, or not one of the helper's
    // What stands at the backup path and at the install directory, by the helper's own rule
    // (examineBackup): a version is a plain directory holding the executable as a regular file.
    BackupState backup = BackupState::absent;
    BackupState install = BackupState::whole;
    bool lockHeld = false;
    bool runsFromBackup = false; // the asking process's executable lies in the backup directory
};
// The decision table of docs/client-library.md, "What became of the last update".
LastUpdate decideLastUpdate(const Evidence& evidence, std::string_view planVersion,
                            std::string_view runningVersion);

// Whether the helper must run elevated, from the probes of the install directory and of its
// parent (where the backup goes): yes when either was refused with access denied; an error when
// either failed otherwise, since elevation would not help. A missing install directory leaves the
// decision to its parent.
Result<bool> decideElevation(const updater::Status& installProbe,
                             const updater::Status& parentProbe);

} // namespace updater::client
