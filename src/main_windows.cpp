// Entry and start-up of the update helper: the only code that ends the process.
//
// Exit codes: 0 the update completed (or, with --recover, nothing needed restoring); 1 the plan
// was refused, another run holds the install directory, the ready marker could not be written,
// or the update failed (with --recover: the backup was put back, or could not be); 2 the command
// line was malformed or the process id bad.

#include <optional>
#include <string>
#include <string_view>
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
#include "update/recover.h"
#include "update/steps.h"

namespace {

using namespace updater;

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

// The lock of the install directory as given on the command line, once it can be known: an
// absolute, well-formed path in a form the helper accepts.
std::optional<std::string> runLockNameOf(const options& given, FileSystem& files) {
    const std::optional<std::string> normal = supportedNormalForm(given.currentDirectory, files);
    if (!normal)
        return std::nullopt;
    return runLockName(*normal);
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
    const Status valid = validate(plan, files, plan.recover ? PlanUse::recovery : PlanUse::update);
    openDiagnosticLog(plan, files);
    DiagnosticLog& log = systemDiagnosticLog();
    log.write(std::string(plan.recover ? "recovery" : "update") + " to version " + given.version +
              " of " + given.currentDirectory + (plan.silent ? ", silent" : ""));

    // One run at a time for an installation: a second one touches nothing, the status file
    // included, which belongs to the run in progress.
    if (const std::optional<std::string> lock = runLockNameOf(given, files)) {
        if (const Status held = platform::holdRunLock(*lock); !held) {
            log.failure("run lock " + *lock, held.error());
            exitWith(1);
        }
    }

    // A reader of the status file (the application waiting for "ready", a scanner) holds off
    // the marker's rename for a moment: it is tried again.
    const SleepFunction pauseBetweenRenames = sleepOf(systemUpdateSystem());

    if (!valid) {
        log.failure("plan refused", valid.error());
        // Only where the marker cannot land in a directory of the update or beside the helper.
        // A refused recovery writes nothing: the status file still tells of the last update.
        if (!plan.recover) {
            if (const std::optional<std::string> path = refusedPlanMarkerPath(plan, files))
                (void)writeMarker(files, *path, "failed", plan.version, "helper_validation",
                                  pauseBetweenRenames);
            else
                log.write("no failed marker: the status path is no place for it");
        }
        exitWith(1);
    }

    if (plan.recover) {
        const Result<Recovery> recovered =
            recoverInterruptedUpdate(plan, files, systemUpdateSystem());
        if (!recovered)
            log.failure("recovery", recovered.error());
        exitWith(recovered && *recovered == Recovery::nothingToRestore ? 0 : 1);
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
