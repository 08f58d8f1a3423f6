#pragma once
// The one writer of the status file. The marker goes to a temporary file beside it first and is
// then renamed into place, so a reader finds an old complete file or the new complete file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// The status file's one name: the marker, and the outcome record beside it, are written only
// where the status path's last element is exactly this.
inline constexpr std::string_view statusFileName = "update-result.json";

// The status path, ".tmp-" and the process id in decimal.
std::string temporaryMarkerPath(std::string_view statusPath, std::uint32_t processId);

// Where the writers beside the status file write a file before renaming it into place: the file
// is made new at `temporaryPath`, or at `temporaryPath` followed by "-1", "-2"... when something
// stands there (a leftover of an earlier process with the same id, or an entry a user put
// there): nothing that stands at such a name is opened, truncated or followed. Gives the path it
// wrote, flushed to stable storage and closed. The error is the first the platform gave.
[[nodiscard]] Result<std::string>
writeNewTemporaryFile(FileSystem& files, std::string_view temporaryPath, std::string_view content);

// A rename onto the status path that a reader of the status file (the application polling it, a
// scanner) or of the temporary file refused for the moment is tried again, this often in all and
// this far apart: 2 s at most.
inline constexpr int markerRenameAttempts = 40;
inline constexpr std::chrono::milliseconds markerRenamePause{50};

// Renames `temporaryPath` onto `targetPath`, replacing a file there; a refusal for the moment is
// tried again as for the status file (markerRenameAttempts, `pause` between; none given: once).
[[nodiscard]] Status renameIntoPlace(FileSystem& files, const std::string& temporaryPath,
                                     std::string_view targetPath, const SleepFunction& pause);

// Writes the marker {status, version, reason} to `statusPath`, whose last element must be
// exactly "update-result.json" (else "unsafe marker", and nothing is touched). Other errors are
// the platform's, unchanged. A refusal of the rename for the moment (access denied, sharing
// violation) is retried, `pause` waiting between the attempts (none given: one attempt). What
// the rename can never replace (a read-only file, an empty directory) is first renamed aside to
// "<status path>.old-<process id>", removed once the new marker is in place, and put back when
// it cannot be. After any other failure, or when the attempts run out, an old status file is
// left as it was.
[[nodiscard]] Status writeMarker(FileSystem& files, std::string_view statusPath,
                                 std::string_view status, std::string_view version,
                                 std::string_view reason, const SleepFunction& pause = {});

} // namespace updater
