#include "update/recover.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marker/leftovers.h"
#include "marker/marker_reader.h"
#include "marker/marker_writer.h"
#include "marker/outcome.h"
#include "plan/windows_path.h"
#include "update/backup.h"
#include "update/relaunch.h"

namespace updater {
namespace {

void removeLeftovers(const options& plan, FileSystem& files, DiagnosticLog& log,
                     const VersionRule& rule) {
    removeRunLeftovers(plan, files, log, rule);
    // A tree prepared beside the installation (--copy-before-swap) that never went in: never a
    // version of its own, whatever it holds.
    const std::string newTree = newTreePath(plan);
    if (files.attributesOf(newTree)) {
        if (Status removed = files.removeTree(newTree); !removed)
            log.failure("removing the leftover " + newTree, removed.error());
        else
            log.write("removed the leftover " + newTree);
    }
    for (const StatusLeftover& leftover : clearStatusLeftovers(files, plan.statusPath))
        if (leftover.movedBack)
            log.write("moved the set-aside marker " + leftover.path + " back to the status path");
}

// A ready marker with no helper running (recovery holds the run lock) tells of a run that is
// over: left in place, every later inspection would call the update interrupted again.
void removeStaleReadyMarker(const options& plan, const std::optional<marker>& status,
                            FileSystem& files, DiagnosticLog& log) {
    if (!status || status->Status != "ready")
        return;
    if (Status removed = files.removePath(plan.statusPath); !removed)
        log.failure("removing the stale ready marker", removed.error());
    else
        log.write("removed the stale ready marker");
}

// Whether the install directory holds a version, by the rule that tells a backup from anything
// else.
Result<bool> holdsAVersion(const options& plan, FileSystem& files, const VersionRule& rule) {
    const Result<BackupState> installed =
        examineBackup(plan.currentDirectory, plan.executableName, files, rule);
    if (!installed)
        return std::unexpected(installed.error());
    return *installed == BackupState::whole;
}

// The update failed in its clean-up: the new version ran through its watch in the install
// directory (`installed` says the install directory holds a version), and the backup is what
// remains of the old one.
Result<Recovery> keepNewVersion(const options& plan, bool installed, BackupState backup,
                                FileSystem& files, DiagnosticLog& log, const VersionRule& rule) {
    if (!installed) {
        log.write("recovery: the clean-up failed, but the install directory holds no version; "
                  "nothing touched");
        return Recovery::leftAlone;
    }
    if (backup == BackupState::untrusted) {
        log.write("recovery: something that is not a version stands at " + plan.backupDirectory +
                  "; nothing touched");
        return Recovery::leftAlone;
    }
    log.write("recovery: the clean-up failed; the new version stays");
    if (backup == BackupState::whole) {
        if (Status removed = removeBackup(plan.backupDirectory, files); !removed) {
            log.failure("removing the backup", removed.error());
            // A rename refused leaves the backup whole where it was: nothing was touched. Once
            // renamed, what is left of it is a leftover at its removal path, and the install
            // directory holds the version that stays.
            const Result<BackupState> after =
                examineBackup(plan.backupDirectory, plan.executableName, files);
            if (!after || *after != BackupState::absent)
                return Recovery::leftAlone;
        } else {
            log.write("removed the backup");
        }
    }
    removeLeftovers(plan, files, log, rule);
    return Recovery::nothingToRestore;
}

} // namespace

Result<Recovery> recoverInterruptedUpdate(const options& plan, FileSystem& files,
                                          UpdateSystem& system, bool* relaunched) {
    leaveWorkingDirectory(system);
    DiagnosticLog& log = system.log();
    const Result<std::optional<marker>> status = readStatusMarker(files, plan.statusPath);
    if (!status)
        return std::unexpected(status.error());
    // An installation that opted in (a trust file) calls a tree a version only when it matches its
    // signed manifest: a tree a helper left half copied never does.
    const Result<VersionRule> ruleOfTheInstallation =
        versionRuleFor(plan, files, system.cryptography());
    if (!ruleOfTheInstallation)
        return std::unexpected(ruleOfTheInstallation.error());
    const VersionRule& rule = *ruleOfTheInstallation;
    Result<BackupState> backup =
        examineBackup(plan.backupDirectory, plan.executableName, files, rule);
    if (!backup)
        return std::unexpected(backup.error());

    // The status file's word is the clean-up's failure; but anyone who may write the status
    // folder may write that. Where manifests tell, the backup goes only when every byte of the
    // new version stands at the install path; otherwise the word is taken for what it proves.
    if (*status && (*status)->Status == "failed" && (*status)->Reason == "helper_cleanup" &&
        (*status)->Version == plan.version) {
        VersionRule newVersion = rule;
        newVersion.check = ContentCheck::sha256;
        newVersion.version = plan.version;
        const Result<bool> installed = holdsAVersion(plan, files, newVersion);
        if (!installed)
            return std::unexpected(installed.error());
        if (*installed || !rule.optedIn)
            return keepNewVersion(plan, *installed, *backup, files, log, rule);
        log.write("recovery: the status file tells of a failed clean-up, but the new version "
                  "does not stand whole at the install path");
    }

    // A backup goes back over what stands at the install path only when every byte of it is the
    // version its manifest names.
    if (*backup == BackupState::whole && rule.optedIn) {
        VersionRule everyByte = rule;
        everyByte.check = ContentCheck::sha256;
        backup = examineBackup(plan.backupDirectory, plan.executableName, files, everyByte);
        if (!backup)
            return std::unexpected(backup.error());
    }

    switch (*backup) {
    case BackupState::untrusted:
        log.write("recovery: what stands at " + plan.backupDirectory +
                  " is not a whole version (a plain directory holding " + plan.executableName +
                  "); nothing touched");
        return Recovery::leftAlone;
    case BackupState::whole: {
        log.write("recovery: a backup stands at " + plan.backupDirectory);
        if (Status restored = restoreBackup(plan, files, system); !restored)
            return std::unexpected(restored.error());
        if (Status marked = writeMarker(files, plan.statusPath, "failed", plan.version,
                                        recoveryReason, sleepOf(system));
            !marked)
            log.failure("writing the failed marker", marked.error());
        // Only after a restore: exit 0 means the install directory held a version all along,
        // which the application that asked for the recovery may well be running.
        const bool started = relaunchOldVersion(plan, system);
        if (relaunched)
            *relaunched = started;
        return Recovery::restored;
    }
    case BackupState::absent:
        break;
    }
    const Result<bool> installed = holdsAVersion(plan, files, rule);
    if (!installed)
        return std::unexpected(installed.error());
    if (!*installed) {
        log.write("recovery: no backup, and the install directory holds no version; nothing "
                  "touched");
        return Recovery::leftAlone;
    }
    log.write("recovery: no backup to restore; removing leftovers");
    removeLeftovers(plan, files, log, rule);
    removeStaleReadyMarker(plan, *status, files, log);
    return Recovery::nothingToRestore;
}

} // namespace updater
