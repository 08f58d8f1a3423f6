#pragma once
// The last update's record (its status file and its log) kept through the start of the next
// helper. Removing it before the start would lose it whenever the start fails (the user declines
// elevation, the process cannot be created); removing it after would race the new helper, whose
// ready marker lands on the same path moments after it starts. So each file is renamed to a name
// of its own beside it before the start, renamed back when the start fails, and the set-aside
// copy removed once the helper runs: the client only ever removes a name the helper never writes.

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file_system.h"

namespace updater::client {

// The name a record file is set aside under: update-result.json.previous beside
// update-result.json.
std::string setAsidePath(std::string_view path);

struct SetAsideFile {
    std::string live;  // the status file or the log, where the helper writes
    std::string aside; // setAsidePath(live)
};

// What a start killed part way left set aside, settled before the next start (no helper may run),
// `livePaths` in the order setAside moves them: a copy beside a live file is older than it (only
// a started helper makes the live file again), and so is a copy whose own file is gone while one
// moved before it stands again (a helper ran, and a success leaves no status file); it is
// removed. A copy alone is the last record, renamed back. Failures leave things as they are: the
// next start tries again.
void settleSetAside(FileSystem& files, const std::vector<std::string>& livePaths);

// Sets the outcome record aside (empty: none), then the status file, then the log (empty: none).
// A status file or record that cannot be renamed (held open without delete sharing) is the error,
// with nothing set aside, since its word would read as the new helper's; a log that cannot be
// renamed is left in place and gets the new run's lines appended. Missing files are not set
// aside.
[[nodiscard]] updater::Result<std::vector<SetAsideFile>>
setAside(FileSystem& files, std::string_view statusPath, std::string_view logPath,
         std::string_view outcomePath = {});

// The start failed: each set-aside file goes back to its place. One that cannot (a live file came
// back meanwhile, which is newer) is left under its set-aside name for settleSetAside.
void putBack(FileSystem& files, const std::vector<SetAsideFile>& setAsideFiles);

// The helper runs: the set-aside copies go (one that cannot is removed by the next
// settleSetAside, since the helper's own files stand beside it by then).
void discard(FileSystem& files, const std::vector<SetAsideFile>& setAsideFiles);

} // namespace updater::client
