#include "marker/outcome_writer.h"

#include <string>

#include "marker/marker_writer.h"
#include "plan/windows_path.h"

namespace updater {

Status writeOutcome(FileSystem& files, std::string_view statusPath, const outcomeRecord& record,
                    const SleepFunction& pause) {
    // Only ever beside a status file: a plan whose status path is no such file writes nothing.
    if (statusPath.empty() || lastElement(statusPath) != statusFileName)
        return fail("unsafe marker");
    const std::string path = outcomePathOf(statusPath);
    if (const Status created = files.createDirectories(parentPath(path)); !created)
        return created;
    const Result<std::string> temporary = writeNewTemporaryFile(
        files, temporaryMarkerPath(path, files.currentProcessId()), encodeOutcome(record));
    if (!temporary)
        return std::unexpected(temporary.error());
    const Status renamed = renameIntoPlace(files, *temporary, path, pause);
    if (!renamed)
        (void)files.removePath(*temporary);
    return renamed;
}

} // namespace updater
