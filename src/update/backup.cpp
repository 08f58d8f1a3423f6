#include "update/backup.h"

#include <string>

#include "platform/win32_numbers.h"
#include "update/steps.h"

namespace updater {

void leaveWorkingDirectory(UpdateSystem& system) {
    if (Result<std::string> systemDirectory = system.systemDirectory())
        (void)system.setWorkingDirectory(*systemDirectory);
}

bool meansNothingThere(const Error& error) {
    if (!error.isWin32())
        return false;
    const std::uint32_t code = error.win32Code();
    return code == errorFileNotFound || code == errorPathNotFound || code == errorBadNetPath;
}

std::string removalPath(std::string_view backupDirectory) {
    std::string path(backupDirectory);
    path += ".removing";
    return path;
}

Status restoreBackup(std::string_view currentDirectory, std::string_view backupDirectory,
                     FileSystem& files, UpdateSystem& system) {
    const MonotonicTime deadline = system.now() + moveWindow;
    for (int number = 1;; ++number) {
        Status attempt;
        // A program running from the install path (the new version, or something it started)
        // would have the files it has not locked deleted under it: wait for it instead. When the
        // question cannot be answered, the restore goes ahead as it would without it.
        const Result<bool> running = system.programRunsFrom(currentDirectory);
        if (running && *running) {
            attempt = fail("a program runs from the install directory");
        } else {
            // What the removal leaves (a file still held open, a directory some process works
            // in) makes the rename fail, and both are tried again.
            if (Status removed = files.removeTree(currentDirectory); !removed)
                system.log().failure("restore, attempt " + std::to_string(number) +
                                         ": removing the install directory",
                                     removed.error());
            reachStep(Step::restoreRemoved);
            attempt = files.rename(backupDirectory, currentDirectory, Replace::nothing);
            if (attempt) {
                reachStep(Step::restored);
                system.log().write("moved the backup back to the install directory");
                return {};
            }
        }
        system.log().failure("restore, attempt " + std::to_string(number), attempt.error());
        if (system.now() > deadline)
            return attempt;
        system.sleep(moveRetryPause);
    }
}

Status removeBackup(std::string_view backupDirectory, FileSystem& files) {
    const std::string removing = removalPath(backupDirectory);
    (void)files.removeTree(removing);
    if (Status renamed = files.rename(backupDirectory, removing, Replace::nothing); !renamed)
        return renamed;
    reachStep(Step::backupRenamed);
    Status removed = files.removeTree(removing);
    if (removed)
        reachStep(Step::backupRemoved);
    return removed;
}

} // namespace updater
