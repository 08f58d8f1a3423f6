#include "update/recover.h"

#include <string>
#include <string_view>
#include <vector>

#include "marker/marker_writer.h"
#include "plan/windows_path.h"
#include "platform/entry_kind.h"
#include "update/backup.h"

namespace updater {
namespace {

// The name the status writer gives its temporary file: the status file's name, ".tmp-" and a
// process id in decimal.
bool isTemporaryStatusName(std::string_view name, std::string_view statusName) {
    if (!name.starts_with(statusName))
        return false;
    name.remove_prefix(statusName.size());
    constexpr std::string_view tmp = ".tmp-";
    if (!name.starts_with(tmp) || name.size() == tmp.size())
        return false;
    name.remove_prefix(tmp.size());
    for (const char c : name)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void removeLeftovers(const options& plan, FileSystem& files) {
    (void)files.removeTree(removalPath(plan.backupDirectory));
    const std::string statusName = lastElement(plan.statusPath);
    const std::string statusDirectory = parentPath(plan.statusPath);
    Result<std::vector<DirectoryEntry>> entries = files.listDirectory(statusDirectory);
    if (!entries)
        return;
    for (const DirectoryEntry& entry : *entries) {
        if (!(entry.attributes.attributes & fileAttributeDirectory) &&
            isTemporaryStatusName(entry.name, statusName))
            (void)files.removePath(joinPath(statusDirectory, entry.name));
    }
}

} // namespace

Result<Recovery> recoverInterruptedUpdate(const options& plan, FileSystem& files,
                                          UpdateSystem& system) {
    leaveWorkingDirectory(system);
    // Only a directory the helper could have made counts as a backup: a file, a link or a
    // junction at the backup path is left alone.
    // An answer other than "not found" may hide a backup: nothing is touched then.
    const Result<EntryAttributes> backup = files.attributesOf(plan.backupDirectory);
    if (!backup && !meansNothingThere(backup.error()))
        return std::unexpected(backup.error());
    if (!backup || !isWalkableDirectory(backup->attributes, backup->reparseTag)) {
        system.log().write("recovery: no backup to restore; removing leftovers");
        removeLeftovers(plan, files);
        return Recovery::nothingToRestore;
    }
    system.log().write("recovery: a backup stands at " + plan.backupDirectory);
    const Status restored =
        restoreBackup(plan.currentDirectory, plan.backupDirectory, files, system);
    (void)writeMarker(files, plan.statusPath, "failed", plan.version, recoveryReason,
                      sleepOf(system));
    if (!restored)
        return std::unexpected(restored.error());
    return Recovery::restored;
}

} // namespace updater
