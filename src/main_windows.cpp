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

// What became of taking a lock: taken, or none to take; held by another run; or the platform's
// error of a mutex that could not be made, told in the log once it is open.
enum class LockOutcome { taken, heldByAnotherRun, failed };

LockOutcome takeLocks(const std::vector<std::string>& names, Error& failure) {
    for (const std::string& name : names) {
        const Status held = platform::holdRunLock(name);
        if (held)
            continue;
        if (held.error() == Error::message("another run holds the lock"))
            return LockOutcome::heldByAnotherRun;
        failure = held.error();
        return LockOutcome::failed;
    }
    return LockOutcome::taken;
}

void runEntry() {
    const std::vector<std::string> commandLine = splitCommandLine(commandLineText());
    // The first element is the program's own name; a command line of blanks alone has none.
    const std::vector<std::string> arguments(
        commandLine.empty() ? commandLine.end() : commandLine.begin() + 1, commandLine.end());
    Result<options> parsed = parseOptions(arguments);
    if (!parsed)
        endProcess(2);
    options plan = std::move(*parsed);
    const options given = plan;

    FileSystem& files = systemFileSystem();
    const PlanUse use = plan.recover ? PlanUse::recovery : PlanUse::update;
    const unsigned heldOffCode = plan.recover ? recoveryLeftAlone : 1;

    // Held off means silent: the locks are taken before the helper looks at its plan or writes
    // anything, so a second run for an installation another run holds, or for a status file
    // another run writes, exits 1 without a log line or a marker; the log and the status file
    // belong to the run in progress, and what this run then checks no other run can change. The
    // locks are named from the folders' identities, so every spelling of one place meets them:
    // they are taken for the paths as given, once those name a place.
    Error lockFailure = Error::message("");
    bool lockFailed = false;
    std::optional<Error> unnamedLock;
    const auto takeLocksOf = [&](const Result<std::vector<std::string>>& names) {
        // A folder whose identity cannot be read cannot be moved out of either: such a plan is
        // refused rather than run under a lock by text, which another spelling passes.
        if (!names) {
            unnamedLock = unnamedLock.value_or(names.error());
            return false;
        }
        const LockOutcome outcome = takeLocks(*names, lockFailure);
        if (outcome == LockOutcome::heldByAnotherRun)
            endProcess(heldOffCode);
        lockFailed = outcome == LockOutcome::failed;
        return !lockFailed;
    };
    if (const std::optional<std::string> install =
            supportedNormalForm(given.currentDirectory, files))
        (void)takeLocksOf(runLockNamesOf(*install, files));
    // The status file has its own lock, taken by every run before it writes a marker: two
    // installations may share one status path, and a refused plan's failed marker must not
    // replace another run's "ready". Without it this run writes no marker.
    bool statusLocked = false;
    if (!lockFailed) {
        if (const std::optional<std::string> status = supportedNormalForm(given.statusPath, files))
            statusLocked = takeLocksOf(statusLockNamesOf(*status, files));
    }

    Status valid = validate(plan, files, use);
    if (valid && unnamedLock)
        valid = std::unexpected(*unnamedLock);
    // Where a refused plan's failed marker may go: only where its lock is held.
    const std::optional<std::string> markerPath =
        !valid && !plan.recover && statusLocked ? refusedPlanMarkerPath(plan, files) : std::nullopt;

    openDiagnosticLog(plan, files);
    DiagnosticLog& log = systemDiagnosticLog();
    log.write(std::string(plan.recover ? "recovery" : "update") + " to version " + given.version +
              " of " + given.currentDirectory + (plan.silent ? ", silent" : ""));
    if (lockFailed) {
        log.failure("taking the run lock", lockFailure);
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
