#pragma once
// What a run cut short may leave beside the status file: the temporary file of the status file or
// of the outcome record, and an entry the status file's writer set aside for a new marker. Apart
// from the writers, so that the recovery and the client library clear them the same way.

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace updater {

// Whether `name` is one a writer gives a temporary file of `fileName`: the file's name, ".tmp-",
// a process id in decimal, and for a file made beside one that stood in the way, "-" and another
// number; with `setAside`, also an entry the status file's writer set aside: the name, ".old-"
// and a process id.
bool isWritersLeftoverName(std::string_view name, std::string_view fileName, bool setAside = true);

// One leftover cleared: its path, and whether it was a set-aside marker moved back to the status
// path (rather than removed).
struct StatusLeftover {
    std::string path;
    bool movedBack = false;
};

// Clears the leftovers beside `statusPath`, for a caller that knows no writer is at work (it
// holds the status file's lock, or saw that no helper does): temporary files are removed; a
// marker set aside goes back to the status path when nothing stands there (an empty status path
// reads as success), and is removed otherwise. What cannot be cleared stays. Returns what was.
std::vector<StatusLeftover> clearStatusLeftovers(FileSystem& files, std::string_view statusPath);

} // namespace updater
