#include "update/backup.h"

#include <string>

#include "manifest/signature.h"
#include "manifest/trust.h"
#include "plan/windows_path.h"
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

std::string restoreSetAsidePath(const options& plan) {
    return cleanPath(plan.currentDirectory) + ".update-restore-" + plan.version;
}

std::string newTreePath(const options& plan) {
    return cleanPath(plan.currentDirectory) + ".update-new-" + plan.version;
}

Result<VersionRule> versionRuleFor(const options& plan, FileSystem& files, Cryptography* crypto) {
    VersionRule rule;
    rule.crypto = crypto;
    for (const std::string* directory : {&plan.currentDirectory, &plan.backupDirectory}) {
        Result<std::optional<std::vector<PublicKey>>> keys = readTrustedKeys(files, *directory);
        // A platform's answer other than "not found" may hide a trust file: nothing is decided.
        if (!keys && keys.error().isWin32())
            return std::unexpected(keys.error());
        if (keys && !*keys)
            continue;
        rule.optedIn = true;
        if (keys) {
            rule.keys = std::move(**keys);
            break;
        }
    }
    return rule;
}

namespace {

// Whether the tree at `directory` matches its manifest by `rule`. The error is the platform's.
Result<bool> matchesItsManifest(std::string_view directory, std::string_view executableName,
                                FileSystem& files, const VersionRule& rule) {
    if (!rule.crypto)
        return false;
    const Result<std::optional<SignedManifest>> manifest = readManifest(files, directory);
    // A read that failed (a scanner holds the file) says nothing of what the tree is.
    if (!manifest && manifest.error().isWin32() && !meansNothingThere(manifest.error()))
        return std::unexpected(manifest.error());
    if (!manifest || !*manifest)
        return false;
    const Manifest& named = (*manifest)->manifest;
    if (!verifyManifestSignature(**manifest, rule.keys, *rule.crypto) ||
        named.executable != executableName ||
        (!rule.version.empty() && named.version != rule.version))
        return false;
    const TreeResult<std::optional<TreeDifference>> difference =
        checkTree(files, directory, named, *rule.crypto, rule.check);
    if (!difference)
        return std::unexpected(difference.error().error);
    return !difference->has_value();
}

} // namespace

Result<BackupState> examineBackup(std::string_view backupDirectory, std::string_view executableName,
                                  FileSystem& files, const VersionRule& rule) {
    const Result<EntryAttributes> directory = files.attributesOf(backupDirectory);
    if (!directory) {
        if (meansNothingThere(directory.error()))
            return BackupState::absent;
        return std::unexpected(directory.error());
    }
    if ((directory->attributes & fileAttributeDirectory) == 0 ||
        (directory->attributes & fileAttributeReparsePoint) != 0)
        return BackupState::untrusted;
    const Result<EntryAttributes> executable =
        files.attributesOf(joinPath(backupDirectory, executableName));
    if (!executable) {
        if (meansNothingThere(executable.error()))
            return BackupState::untrusted;
        return std::unexpected(executable.error());
    }
    if ((executable->attributes & (fileAttributeDirectory | fileAttributeReparsePoint)) != 0)
        return BackupState::untrusted;
    if (!rule.optedIn)
        return BackupState::whole;
    const Result<bool> matches = matchesItsManifest(backupDirectory, executableName, files, rule);
    if (!matches)
        return std::unexpected(matches.error());
    return *matches ? BackupState::whole : BackupState::untrusted;
}

namespace {

// Whether anything stands at the path; a query that fails other than with "not found" counts as
// something there, which no move may land on or take for free.
bool somethingAt(std::string_view path, FileSystem& files) {
    const Result<EntryAttributes> standing = files.attributesOf(path);
    return standing || !meansNothingThere(standing.error());
}

// A set-aside tree with nothing at the install path goes back there; anything else is left.
Status putSetAsideBack(const options& plan, const std::string& setAside, FileSystem& files) {
    if (!somethingAt(setAside, files) || somethingAt(plan.currentDirectory, files))
        return {};
    return files.rename(setAside, plan.currentDirectory, Replace::nothing);
}

// One attempt of the restore; on failure the install path holds what it held when it began.
Status restoreOnce(const options& plan, const std::string& setAside, FileSystem& files,
                   UpdateSystem& system) {
    const std::string& install = plan.currentDirectory;
    // An earlier restore cut short between its two renames: what it set aside goes back first,
    // so that this one starts from what stood at the install path before.
    if (Status back = putSetAsideBack(plan, setAside, files); !back)
        return back;
    if (somethingAt(setAside, files)) {
        if (Status removed = files.removeTree(setAside); !removed)
            return removed;
    }
    const bool installStood = somethingAt(install, files);
    if (installStood) {
        // A file still held open, a directory some process works in: the rename fails, nothing
        // has moved, and the attempt is made again.
        if (Status aside = files.rename(install, setAside, Replace::nothing); !aside)
            return aside;
        reachStep(Step::restoreSetAside);
    }
    const Status restored = files.rename(plan.backupDirectory, install, Replace::nothing);
    if (!restored) {
        if (installStood) {
            if (Status back = files.rename(setAside, install, Replace::nothing); !back)
                system.log().failure("restore: moving the set-aside tree back", back.error());
        }
        return restored;
    }
    reachStep(Step::restored);
    system.log().write("moved the backup back to the install directory");
    if (installStood) {
        if (Status removed = files.removeTree(setAside); !removed)
            system.log().failure("restore: removing the set-aside tree (left for later)",
                                 removed.error());
        else
            reachStep(Step::setAsideRemoved);
    }
    return {};
}

} // namespace

Status restoreBackup(const options& plan, FileSystem& files, UpdateSystem& system) {
    const std::string setAside = restoreSetAsidePath(plan);
    const MonotonicTime deadline = system.now() + moveWindow;
    Status attempt;
    for (int number = 1;; ++number) {
        // A program running from the install path (the new version, or something it started)
        // keeps its directory from moving: wait for it. When the question cannot be answered,
        // the restore goes ahead; a rename refused meanwhile moves nothing.
        const Result<bool> running = system.programRunsFrom(plan.currentDirectory);
        if (running && *running)
            attempt = fail("a program runs from the install directory");
        else
            attempt = restoreOnce(plan, setAside, files, system);
        if (attempt)
            return {};
        system.log().failure("restore, attempt " + std::to_string(number), attempt.error());
        if (system.now() > deadline)
            break;
        system.sleep(moveRetryPause);
    }
    // The window is over. A set-aside tree that could not go back when its attempt failed is
    // tried again for as long: the install path must not be left empty by the restore.
    const MonotonicTime backDeadline = system.now() + moveWindow;
    for (;;) {
        const Status back = putSetAsideBack(plan, setAside, files);
        if (back)
            break;
        system.log().failure("restore: moving the set-aside tree back", back.error());
        if (system.now() > backDeadline)
            break;
        system.sleep(moveRetryPause);
    }
    return attempt;
}

void removeRunLeftovers(const options& plan, FileSystem& files, DiagnosticLog& log,
                        VersionRule rule) {
    const std::string removing = removalPath(plan.backupDirectory);
    if (somethingAt(removing, files)) {
        if (Status removed = files.removeTree(removing); !removed)
            log.failure("removing the leftover " + removing, removed.error());
        else
            log.write("removed the leftover " + removing);
    }
    // Only beside a whole version: otherwise the set-aside tree may be all there is.
    const std::string setAside = restoreSetAsidePath(plan);
    if (!somethingAt(setAside, files))
        return;
    rule.check = ContentCheck::sha256;
    const Result<BackupState> install =
        examineBackup(plan.currentDirectory, plan.executableName, files, rule);
    if (install && *install == BackupState::whole) {
        if (Status removed = files.removeTree(setAside); !removed)
            log.failure("removing the leftover " + setAside, removed.error());
        else
            log.write("removed the leftover " + setAside);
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
