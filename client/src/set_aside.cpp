// The last update's record set aside through the next helper's start (set_aside.h).

#include "set_aside.h"

#include "update/backup.h"

namespace updater::client {

namespace {

// A look that fails for whatever reason reads as absent; settleSetAside then renames with
// Replace::nothing, so a live file missed here is still not overwritten.
bool exists(FileSystem& files, std::string_view path) {
    return files.attributesOf(path).has_value();
}

} // namespace

std::string setAsidePath(std::string_view path) {
    return std::string(path) + ".previous";
}

void settleSetAside(FileSystem& files, const std::vector<std::string>& livePaths) {
    // What stands is looked at before anything is put back: a copy renamed back here is no
    // helper's file.
    std::vector<bool> standing;
    for (const std::string& live : livePaths)
        standing.push_back(exists(files, live));
    bool helperRan = false;
    for (std::size_t i = 0; i < livePaths.size(); ++i) {
        const std::string aside = setAsidePath(livePaths[i]);
        if (exists(files, aside)) {
            // With live paths {record, status, log}, a standing record and a missing status file,
            // helperRan is true by the second pass, so the status file's copy is removed instead
            // of renamed back.
            if (standing[i] || helperRan)
                (void)files.removePath(aside);
            else
                (void)files.rename(aside, livePaths[i], Replace::nothing);
        }
        // Updated after the test and even when no copy was found, so a standing file condemns the
        // copies of all later paths but never those of earlier ones.
        helperRan = helperRan || standing[i];
    }
}

updater::Result<std::vector<SetAsideFile>> setAside(FileSystem& files, std::string_view statusPath,
                                                    std::string_view logPath,
                                                    std::string_view outcomePath) {
    std::vector<SetAsideFile> moved;
    for (const std::string_view path : {outcomePath, statusPath}) {
        if (path.empty())
            continue;
        const SetAsideFile record{std::string(path), setAsidePath(path)};
        // Replacing: a copy still there is older than the live file (settleSetAside's rule).
        if (const updater::Status renamed =
                files.rename(record.live, record.aside, Replace::existingFile);
            renamed) {
            moved.push_back(record);
        } else if (!meansNothingThere(renamed.error())) {
            // Holds only what was renamed before the failure: when the status file fails, the
            // outcome record returns to its place.
            putBack(files, moved);
            return std::unexpected(renamed.error());
        }
    }
    if (!logPath.empty()) {
        const SetAsideFile log{std::string(logPath), setAsidePath(logPath)};
        // A log that was not renamed stays out of the list, so putBack and discard leave its names
        // alone.
        if (files.rename(log.live, log.aside, Replace::existingFile))
            moved.push_back(log);
    }
    return moved;
}

void putBack(FileSystem& files, const std::vector<SetAsideFile>& setAsideFiles) {
    // Results are ignored so that one failed rename does not keep the remaining files from going
    // back.
    for (const SetAsideFile& file : setAsideFiles)
        (void)files.rename(file.aside, file.live, Replace::nothing);
}

void discard(FileSystem& files, const std::vector<SetAsideFile>& setAsideFiles) {
    for (const SetAsideFile& file : setAsideFiles)
        (void)files.removePath(file.aside);
}

} // namespace updater::client
