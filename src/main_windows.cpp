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
#include "plan/command_line.h"
#include "plan/options.h"
#include "plan/run_lock.h"
#include "plan/utf.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "platform/relocation.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/system.h"
#include "platform/win32/win32.h"
#include "progress/run_with_progress.h"
#include "update/perform_update.h"
#include "update/recover.h"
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
Status performUpdate(options plan, const ProgressCallback& progress) {
    return updater::performUpdate(std::move(plan), progress, systemFileSystem(),
                                  systemUpdateSystem());
}

Status runWithProgress(options plan) {
    const UpdateRunner update = [](options copy, const ProgressCallback& progress) {
        return performUpdate(std::move(copy), progress);
    };
    return updater::runWithProgress(std::move(plan), update, systemGuiProcedures(),
                                    sleepOf(systemUpdateSystem()));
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

    if (!valid) {
        log.failure("plan refused", valid.error());
        // Only where the marker cannot land in a directory of the update or beside the helper.
        // A refused recovery writes nothing: the status file still tells of the last update.
        if (!plan.recover) {
            if (markerPath)
                (void)writeMarker(files, *markerPath, "failed", plan.version, "helper_validation",
                                  pauseBetweenRenames);
            else if (statusLockFailure)
                log.failure("no failed marker: taking the status lock", *statusLockFailure);
            else
                log.write("no failed marker: the status path is no place for it");
        }
        exitWith(plan.recover ? recoveryLeftAlone : 1);
    }

    if (plan.recover) {
        const Result<Recovery> recovered =
            recoverInterruptedUpdate(plan, files, systemUpdateSystem());
        if (!recovered) {
            log.failure("recovery", recovered.error());
            exitWith(recoveryLeftAlone);
        }
        switch (*recovered) {
        case Recovery::nothingToRestore:
            exitWith(0);
        case Recovery::restored:
            exitWith(1);
        case Recovery::leftAlone:
            break;
        }
        exitWith(recoveryLeftAlone);
    }

    // The application waits for "ready" and then exits: its rights are read before.
    keepApplicationRights(plan.currentPID);
    if (const Status ready =
            writeMarker(files, plan.statusPath, "ready", plan.version, "", pauseBetweenRenames);
        !ready) {
        log.failure("writing the ready marker", ready.error());
        exitWith(1);
    }
    log.write("ready marker written");
    reachStep(Step::readyWritten);

    const Status result =
        plan.silent ? performUpdate(plan, [](std::string_view) {}) : runWithProgress(plan);
    if (!result)
        exitWith(1);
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
