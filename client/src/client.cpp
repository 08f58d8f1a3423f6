// The portable half of the client: the plan's arguments, the backup path, and the decisions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decisions.h"
#include "plan/command_line.h"
#include "plan/utf.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"

namespace updater::client {

std::string backupDirectory(const Plan& plan) {
    return cleanPath(plan.installDirectory) + ".update-backup-" + plan.version;
}

std::string defaultLogPath(const Plan& plan) {
    return joinPath(parentPath(plan.statusPath), "update-log.txt");
}

namespace {

std::vector<std::string> planArguments(const Plan& plan, std::string_view logPath) {
    std::vector<std::string> arguments = {
        "--current-directory", plan.installDirectory, "--staged-directory", plan.stagedDirectory,
        "--backup-directory",  backupDirectory(plan), "--executable-name",  plan.executableName,
        "--version",           plan.version,          "--status-path",      plan.statusPath};
    if (plan.silent)
        arguments.emplace_back("--silent");
    if (!logPath.empty()) {
        arguments.emplace_back("--log-file");
        arguments.emplace_back(logPath);
    }
    return arguments;
}

} // namespace

std::vector<std::string> updateArguments(const Plan& plan, std::uint32_t processId,
                                         std::string_view logPath) {
    std::vector<std::string> arguments = {"--current-process-id", std::to_string(processId)};
    for (std::string& argument : planArguments(plan, logPath))
        arguments.push_back(std::move(argument));
    return arguments;
}

std::vector<std::string> recoveryArguments(const Plan& plan, std::string_view logPath) {
    std::vector<std::string> arguments = planArguments(plan, logPath);
    arguments.emplace_back("--recover");
    return arguments;
}

std::vector<std::string> startArguments(const StartOptions& options) {
    std::vector<std::string> arguments = {"--write-outcome"};
    const WindowTexts& texts = options.windowTexts;
    for (const auto& [option, text] :
         {std::pair{"--window-title", &texts.title},
          std::pair{"--window-monogram", &texts.monogram},
          std::pair{"--window-product-name", &texts.productName},
          std::pair{"--window-subtitle", &texts.subtitle},
          std::pair{"--window-heading", &texts.heading},
          std::pair{"--window-closing-text", &texts.closingText},
          std::pair{"--window-updating-text", &texts.updatingText},
          std::pair{"--window-starting-text", &texts.startingText},
          std::pair{"--window-rollback-text", &texts.rollbackText},
          std::pair{"--window-session-end-text", &texts.sessionEndText}}) {
        if (text->empty())
            continue;
        arguments.emplace_back(option);
        arguments.push_back(*text);
    }
    if (options.relaunchArgument) {
        arguments.emplace_back("--relaunch-after-rollback");
        arguments.push_back(*options.relaunchArgument);
    }
    return arguments;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& arguments) {
    // The program's name is split by the same rules as the rest.
    std::string out = quoteArgument(program);
    for (const std::string& argument : arguments) {
        out += ' ';
        out += quoteArgument(argument);
    }
    return out;
}

std::optional<WaitResult> readinessOf(const std::optional<StatusMarker>& marker,
                                      std::string_view version,
                                      std::optional<std::uint32_t> exitCode) {
    const bool ours = marker && marker->Version == version;
    if (ours && marker->Status == "failed")
        return WaitResult{Readiness::failed, marker->Reason, exitCode};
    if (exitCode)
        return WaitResult{Readiness::exited, "", exitCode};
    if (ours && marker->Status == "ready")
        return WaitResult{Readiness::ready, "", std::nullopt};
    return std::nullopt;
}

LastUpdate decideLastUpdate(const Evidence& evidence, std::string_view planVersion,
                            std::string_view runningVersion) {
    LastUpdate last;
    last.backupPresent = evidence.backup != BackupState::absent;
    last.version = std::string(evidence.marker ? evidence.marker->Version : planVersion);
    const bool ready = evidence.marker && evidence.marker->Status == "ready";
    const bool failed = evidence.marker && evidence.marker->Status == "failed";
    if (evidence.lockHeld) {
        // A helper is at work: its marker and the backup are still changing.
        last.outcome = Outcome::underWay;
    } else if (evidence.backup == BackupState::untrusted || evidence.runsFromBackup) {
        // Something the helper never makes stands at the backup path, or the asking process runs
        // from there (a shortcut that followed the renamed folder): nothing may be deleted or
        // moved over the installation on the strength of it.
        last.outcome = Outcome::needsAttention;
    } else if (failed) {
        last.outcome = Outcome::failed;
        last.reason = evidence.marker->Reason;
        // A failed clean-up leaves the new version in the install directory: a marker that says
        // so beside no version there (anyone who may write the status folder may write one) is
        // no ground for removing the backup, the only version there may be.
        if (last.reason == "helper_cleanup" && evidence.install != BackupState::whole)
            last.outcome = Outcome::needsAttention;
    } else if (evidence.backup == BackupState::whole) {
        // The whole old version stands at the backup path: --recover puts it back.
        last.outcome = Outcome::interrupted;
    } else if (evidence.install != BackupState::whole) {
        // No backup, and no version in the install directory: nothing to restore from.
        last.outcome = Outcome::needsAttention;
    } else if (ready) {
        // The helper ends with the marker's removal; a ready marker is left when it died, or
        // when that last removal failed after the new version had started.
        last.outcome =
            runningVersion == evidence.marker->Version ? Outcome::succeeded : Outcome::interrupted;
    } else {
        last.outcome = runningVersion == planVersion ? Outcome::succeeded : Outcome::none;
    }
    return last;
}

Result<bool> decideElevation(const updater::Status& installProbe,
                             const updater::Status& parentProbe) {
    bool needed = false;
    for (const updater::Status* probe : {&installProbe, &parentProbe}) {
        if (*probe)
            continue;
        // A recovery may find the install directory gone (moved aside by a helper that died):
        // then the parent alone decides.
        if (probe == &installProbe && (probe->error() == updater::Error::win32(errorFileNotFound) ||
                                       probe->error() == updater::Error::win32(errorPathNotFound)))
            continue;
        if (probe->error() != updater::Error::win32(errorAccessDenied))
            return std::unexpected(probe->error());
        needed = true;
    }
    return needed;
}

} // namespace updater::client
