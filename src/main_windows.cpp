// Entry and start-up of the update helper: the only code that ends the process.
//
// Exit codes of an update: 0 the update completed; 1 the plan was refused, another run holds the
// install directory, the ready marker could not be written, or the update failed; 2 the command
// line was malformed or the process id bad.
// Exit codes of --recover: 0 nothing needed restoring (the install directory holds a version;
// leftovers removed); 1 the old version was put back; 2 the command line was malformed; 3 nothing
// restored and nothing of the installation touched (the backup could not be moved back within
// its window, something stands at the backup path that is not a whole version, there is neither
// an install directory nor a backup, the plan was refused, or another run holds the
// installation).
// Exit codes with --relocate-for-process-id: the relocated copy's handle in the caller (a nonzero
// multiple of 4); 1 it could not relocate and started nothing; 2 the command line was malformed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marker/marker_writer.h"
#include "marker/outcome.h"
#include "marker/outcome_writer.h"
#include "plan/command_line.h"
#include "plan/options.h"
#include "plan/run_lock.h"
#include "plan/utf.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "platform/relocation.h"
#include "platform/win32/diagnostic_log_win32.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "progress/run_with_progress.h"
#include "update/perform_update.h"
#include "update/recover.h"
#include "update/run_outcome.h"
#include "update/steps.h"

namespace {

using namespace updater;

// The exit code of a recovery that restored nothing and touched nothing of the installation.
constexpr unsigned recoveryLeftAlone = 3;

[[noreturn]] void endProcess(unsigned exitCode) {
    ::ExitProcess(exitCode);
}

// Ends the process once the log has the exit code.
[[noreturn]] void exitWith(unsigned exitCode) {
    systemDiagnosticLog().write("exit code " + std::to_string(exitCode));
    endProcess(exitCode);
}

// The log goes only where it cannot land in a directory of the update or be taken for the status
// file; anywhere else means no log.
void openDiagnosticLog(const options& plan, FileSystem& files) {
    if (plan.logFile.empty())
        return;
    if (const std::optional<std::string> path = diagnosticLogPath(plan, plan.logFile, files))
        useDiagnosticLogFile(*path);
}

// The process's command line as UTF-8, except that a lone UTF-16 surrogate keeps its own
// three-byte form instead of becoming U+FFFD: a path holding one then fails validation rather
// than naming another place.
std::string commandLineText() {
    const wchar_t* text = ::GetCommandLineW();
    return utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text),
                                           std::char_traits<wchar_t>::length(text)));
}

// Shows the sign of a held lock to readers for each name there is: nothing waits for them.
void showRunLocks(const Result<std::vector<std::string>>& names) {
    if (names)
        for (const std::string& name : *names)
            platform::showRunLock(name);
}

// The update runs, composed here over the real systems: the sequence alone, or with the progress
// window, its procedures and a real sleep.
Status performUpdate(options plan, const ProgressCallback& progress, updateReport* report) {
    return updater::performUpdate(std::move(plan), progress, systemFileSystem(),
                                  systemUpdateSystem(), report);
}

Status runWithProgress(options plan, updateReport* report) {
    const UpdateRunner update = [report](options copy, const ProgressCallback& progress) {
        return performUpdate(std::move(copy), progress, report);
    };
    return updater::runWithProgress(std::move(plan), update, systemGuiProcedures(),
                                    sleepOf(systemUpdateSystem()));
}

// The outcome record beside the status file (--write-outcome), written only where the marker may
// go and by the run that holds the status lock. Without the option it writes nothing and logs
// nothing. A record that cannot be written is logged and changes nothing else.
class OutcomeWriter {
  public:
    OutcomeWriter(const options& plan, FileSystem& files, SleepFunction pause)
        : enabled_(plan.writeOutcome), files_(files), pause_(std::move(pause)) {}

    void write(std::string_view statusPath, const outcomeRecord& record) {
        if (!enabled_)
            return;
        if (const Status written = writeOutcome(files_, statusPath, record, pause_); !written)
            systemDiagnosticLog().failure("writing the outcome record", written.error());
    }
    // The record ended with the helper's exit code, written; then the process ends with it.
    [[noreturn]] void endWith(std::string_view statusPath, outcomeRecord record,
                              unsigned exitCode) {
        record.state = "ended";
        record.helperExitCode = exitCode;
        write(statusPath, record);
        exitWith(exitCode);
    }
    bool enabled() const { return enabled_; }

  private:
    bool enabled_;
    FileSystem& files_;
    SleepFunction pause_;
};

std::uint32_t helperProcessId() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

void runEntry() {
    const std::vector<std::string> commandLine = splitCommandLine(commandLineText());
    // The first element is the program's own name; a command line of blanks alone has none.
    const std::vector<std::string> arguments(
        commandLine.empty() ? commandLine.end() : commandLine.begin() + 1, commandLine.end());
    Result<options> parsed = parseOptions(arguments);
    if (!parsed)
        endProcess(2);
    // Started elevated from the install directory: before any other step, the helper moves out
    // into a folder only administrators can write, and ends with the copy's handle for its caller
    // as the exit code (platform/relocation.h).
    if (parsed->relocateForPID != 0) {
        const Result<std::uint64_t> handle =
            platform::relocate(argumentsWithoutRelocation(arguments),
                               static_cast<std::uint32_t>(parsed->relocateForPID));
        endProcess(handle ? static_cast<unsigned>(*handle) : relocationFailedExitCode);
    }
    options plan = std::move(*parsed);
    const options given = plan;

    FileSystem& files = systemFileSystem();
    const PlanUse use = plan.recover ? PlanUse::recovery : PlanUse::update;
    const unsigned heldOffCode = plan.recover ? recoveryLeftAlone : 1;

    // Held off means silent: a second run for an installation another run holds, or for a status
    // file another run writes, exits 1 without a log line or a marker; the log and the status file
    // belong to the run in progress. The run lock is taken before the helper looks at its plan,
    // for the install directory as given, so that what this run then checks no other run of the
    // installation can change. Each lock is a file beside its place (plan/run_lock.h), which
    // every spelling of the place reaches and only a user who may write there can make.
    const auto heldOff = [](const Status& held) {
        return !held && held.error() == Error::message("another run holds the lock");
    };
    std::optional<Error> unnamedLock;
    if (const std::optional<std::string> install =
            supportedNormalForm(given.currentDirectory, files)) {
        const Result<std::string> lockFile = runLockFileOf(*install, files);
        const Status held = lockFile ? platform::holdLockFile(*lockFile)
                                     : Status(std::unexpected(lockFile.error()));
        if (heldOff(held))
            endProcess(heldOffCode);
        // A folder whose lock cannot be made beside it (no parent, or a parent this user may not
        // write) cannot be moved out of either: such a plan is refused.
        if (!held)
            unnamedLock = held.error();
        else
            showRunLocks(runLockNamesOf(*install, files));
    }

    Status valid = validate(plan, files, use);
    if (valid && unnamedLock)
        valid = std::unexpected(*unnamedLock);
    // The status file has its own lock, taken by every run before it writes a marker: two
    // installations may share one status path, and a refused plan's failed marker must not
    // replace another run's "ready". It is taken once the plan has said where the marker goes,
    // which must not be inside a directory of the update, and its directory is made first, as
    // the marker's writer makes it. Without the lock this run writes no marker.
    std::optional<std::string> markerPath =
        valid ? std::optional(plan.statusPath)
              : (!plan.recover ? refusedPlanMarkerPath(plan, files) : std::nullopt);
    std::optional<Error> statusLockFailure;
    if (markerPath) {
        (void)files.createDirectories(parentPath(*markerPath));
        const Result<std::string> lockFile = statusLockFileOf(*markerPath, files);
        const Status held = lockFile ? platform::holdLockFile(*lockFile)
                                     : Status(std::unexpected(lockFile.error()));
        if (heldOff(held))
            endProcess(heldOffCode);
        if (!held) {
            statusLockFailure = held.error();
            markerPath.reset();
        } else {
            showRunLocks(statusLockNamesOf(*markerPath, files));
        }
    }

    openDiagnosticLog(plan, files);
    DiagnosticLog& log = systemDiagnosticLog();
    log.write(std::string(plan.recover ? "recovery" : "update") + " to version " + given.version +
              " of " + given.currentDirectory + (plan.silent ? ", silent" : ""));
    if (valid && statusLockFailure) {
        log.failure("taking the status lock", *statusLockFailure);
        exitWith(plan.recover ? recoveryLeftAlone : 1);
    }

    // A reader of the status file (the application waiting for "ready", a scanner) holds off
    // the marker's rename for a moment: it is tried again.
    const SleepFunction pauseBetweenRenames = sleepOf(systemUpdateSystem());
    OutcomeWriter outcome(plan, files, pauseBetweenRenames);

    if (!valid) {
        log.failure("plan refused", valid.error());
        // Only where the marker cannot land in a directory of the update or beside the helper.
        // A refused recovery writes nothing: the status file still tells of the last update.
        if (!plan.recover) {
            if (markerPath) {
                (void)writeMarker(files, *markerPath, "failed", plan.version, "helper_validation",
                                  pauseBetweenRenames);
                outcomeRecord refused = runningOutcome(given, helperProcessId());
                noteFailure(refused, "helper_validation", "plan refused", valid.error(),
                            systemMessageOf);
                outcome.endWith(*markerPath, std::move(refused), 1);
            } else if (statusLockFailure)
                log.failure("no failed marker: taking the status lock", *statusLockFailure);
            else
                log.write("no failed marker: the status path is no place for it");
        }
        exitWith(plan.recover ? recoveryLeftAlone : 1);
    }

    if (plan.recover) {
        // The relaunch starts the application with its own rights, read while it runs: only a
        // recovery told the application's process has them.
        if (plan.relaunchArgument && plan.currentPID != 0)
            keepApplicationRights(plan.currentPID);
        // The record as the update left it, read before the recovery rewrites anything.
        std::optional<outcomeRecord> found;
        if (outcome.enabled())
            if (Result<std::optional<outcomeRecord>> read = readOutcome(files, plan.statusPath))
                found = std::move(*read);
        // Rewritten at once, so that a recovery that dies too leaves its own run named.
        outcomeRecord record =
            recoveredOutcome(found, plan, helperProcessId(), recoveryLeftAlone, files);
        if (outcome.enabled()) {
            outcomeRecord running = record;
            running.state = "running";
            running.helperExitCode.reset();
            running.recoveryExitCode.reset();
            outcome.write(plan.statusPath, running);
        }
        bool relaunched = false;
        const Result<Recovery> recovered =
            recoverInterruptedUpdate(plan, files, systemUpdateSystem(), &relaunched);
        unsigned exitCode = recoveryLeftAlone;
        if (!recovered)
            log.failure("recovery", recovered.error());
        else if (*recovered == Recovery::nothingToRestore)
            exitCode = 0;
        else if (*recovered == Recovery::restored)
            exitCode = 1;
        record.helperExitCode = exitCode;
        record.recoveryExitCode = exitCode;
        if (relaunched)
            record.relaunched = true;
        // The update never ended (its helper died): the recovery's failed marker is its result.
        if (recovered && *recovered == Recovery::restored && record.status.empty()) {
            record.status = "failed";
            record.reason = recoveryReason;
        }
        outcome.endWith(plan.statusPath, std::move(record), exitCode);
    }

    // The application waits for "ready" and then exits: its rights are read before.
    keepApplicationRights(plan.currentPID);
    // Before the ready marker: a helper that dies from here on leaves its plan behind.
    outcomeRecord record = runningOutcome(plan, helperProcessId());
    outcome.write(plan.statusPath, record);
    if (const Status ready =
            writeMarker(files, plan.statusPath, "ready", plan.version, "", pauseBetweenRenames);
        !ready) {
        log.failure("writing the ready marker", ready.error());
        noteFailure(record, "", "writing the ready marker", ready.error(), systemMessageOf);
        outcome.endWith(plan.statusPath, std::move(record), 1);
    }
    log.write("ready marker written");
    reachStep(Step::readyWritten);

    updateReport report;
    const Status result = plan.silent ? performUpdate(
                                            plan, [](std::string_view) {}, &report)
                                      : runWithProgress(plan, &report);
    record.newVersionExitCode = report.newVersionExitCode;
    record.relaunched = report.relaunched;
    if (!result) {
        noteFailure(record, report.reason, report.failedStep, report.error.value_or(result.error()),
                    systemMessageOf);
        outcome.endWith(plan.statusPath, std::move(record), 1);
    }
    record.status = "succeeded";
    // The status file is gone; the record stays beside where it was.
    outcome.endWith(plan.statusPath, std::move(record), 0);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything else: no DLL is ever loaded from the executable's folder or the working
    // directory, which a user may be able to write to; only from System32.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Nothing thrown ends the process with a code of its own: the update sequence turns its own
    // failures into errors, and anything that still escapes is a failed run.
    try {
        runEntry();
    } catch (...) {
        exitWith(1);
    }
    // The exit watcher of the new version is still waiting; the process does not wait for it.
    exitWith(0);
}
