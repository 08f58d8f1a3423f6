#pragma once
// The outcome record's one writer, apart from its reading (marker/outcome.h): the client library
// reads records and never writes one.

#include <string_view>

#include "error.h"
#include "marker/outcome.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// Writes the record to outcomePathOf(statusPath) as the marker is written: a temporary file
// beside it, flushed, renamed into place (tried again while a reader holds it for the moment).
// The status path's last element must be the status file's name, else "unsafe marker" and
// nothing is touched.
[[nodiscard]] Status writeOutcome(FileSystem& files, std::string_view statusPath,
                                  const outcomeRecord& record, const SleepFunction& pause = {});

} // namespace updater
