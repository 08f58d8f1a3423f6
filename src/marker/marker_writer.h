#pragma once
// The one writer of the status file. The marker goes to a temporary file beside it first and is
// then renamed into place, so a reader finds an old complete file or the new complete file.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

// The status path, ".tmp-" and the process id in decimal.
std::string temporaryMarkerPath(std::string_view statusPath, std::uint32_t processId);

// Writes the marker {status, version, reason} to `statusPath`, whose last element must be
// exactly "update-result.json" (else "unsafe marker", and nothing is touched). Other errors are
// the platform's, unchanged. When the rename onto the status path fails, what stands there is
// removed for a second rename only if it is a directory or a read-only file; after any other
// failure an old status file is left as it was.
[[nodiscard]] Status writeMarker(FileSystem& files, std::string_view statusPath,
                                 std::string_view status, std::string_view version,
                                 std::string_view reason);

} // namespace updater
