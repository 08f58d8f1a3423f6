/*
 * Builds outcome records in memory; nothing here writes them out. A run starts from the plan's
 * copy made by runningOutcome, and noteFailure then adds the cause to that same record. A recovery
 * instead goes through recoveredOutcome, which carries on a matching earlier record or falls back
 * to runningOutcome.
 */
#include "update/run_outcome.h"

#include "plan/places.h"

namespace updater {

namespace {

// Two paths are one place when each is the same as or inside the other; a folder and its subfolder
// pass only one of the two tests. A failed comparison counts as different.
bool samePlace(std::string_view a, std::string_view b, FileSystem& files) {
    const Result<bool> inside = isSameOrInside(a, b, files);
    if (!inside || !*inside)
        return false;
    const Result<bool> around = isSameOrInside(b, a, files);
    return around && *around;
}

} // namespace

outcomeRecord runningOutcome(const options& plan, std::uint32_t helperProcessId) {
    outcomeRecord record;
    record.run = plan.recover ? "recovery" : "update";
    record.state = "running";
    record.helperProcessId = helperProcessId;
    record.installDirectory = plan.currentDirectory;
    record.stagedDirectory = plan.stagedDirectory;
    record.backupDirectory = plan.backupDirectory;
    record.executableName = plan.executableName;
    record.version = plan.version;
    record.statusPath = plan.statusPath;
    record.logFile = plan.logFile;
    record.silent = plan.silent;
    record.copyBeforeSwap = plan.copyBeforeSwap;
    return record;
}

void noteFailure(outcomeRecord& record, std::string_view reason, std::string_view step,
                 const Error& error, SystemMessage systemMessage) {
    // State and exit code stay as they were: a failure noted here does not end the record.
    record.status = "failed";
    record.reason = reason;
    record.failedStep = step;
    if (error.isWin32()) {
        record.systemError = error.win32Code();
        record.message = systemMessage(error.win32Code());
    } else {
        // Clears a code left by an earlier failure, so code and message describe the same error.
        record.systemError.reset();
        record.message = error.text();
    }
}

outcomeRecord recoveredOutcome(const std::optional<outcomeRecord>& found, const options& plan,
                               std::uint32_t helperProcessId, unsigned exitCode,
                               FileSystem& files) {
    // A missing record, an empty directory or a failed comparison all lead to a fresh record. A
    // matching one keeps its status, reason and failed step.
    outcomeRecord record = found && !found->installDirectory.empty() &&
                                   samePlace(found->installDirectory, plan.currentDirectory, files)
                               ? *found
                               : runningOutcome(plan, helperProcessId);
    // Replaces the "running" of either source: a found "update"/"running" becomes
    // "recovery"/"ended".
    record.run = "recovery";
    record.state = "ended";
    record.helperProcessId = helperProcessId;
    record.helperExitCode = exitCode;
    return record;
}

} // namespace updater
