#pragma once
// Reading the status file back: the one shape the helper writes, and whatever another JSON
// writer makes of it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "marker/marker.h"
#include "platform/file_system.h"

namespace updater {

// One JSON object of string members, "status" and "version" required, "reason" read when there
// and other members skipped. Nothing for any other text (a file someone else wrote, or garbage).
std::optional<marker> parseStatusMarker(std::string_view text);

// The whole text of the file at `path`: nothing when no file stands there, when a directory or a
// link stands there, or when the file is longer than `limit` bytes. The error is a query or read
// that failed other than with "not found".
[[nodiscard]] Result<std::optional<std::string>>
readSmallFile(FileSystem& files, std::string_view path, std::size_t limit);

// The marker at `statusPath`, read through `files`: nothing when no file stands there, or when
// what stands there is no marker (a directory, a file larger than any marker, other text). The
// error is a query or read that failed other than with "not found".
[[nodiscard]] Result<std::optional<marker>> readStatusMarker(FileSystem& files,
                                                             std::string_view statusPath);

} // namespace updater
