#pragma once
// The application's half of an update with updater.exe, inside the library: describe the plan,
// check it with the helper's own rules, start the helper the safe way, wait for its "ready" before
// exiting, and on the next start find out what became of the update. Errors are the helper's own
// values (error.h); the C API (updater_client/updater_client.h) is the boundary applications
// cross. The value types (Plan, StartOptions, LastUpdate, ...) are the public ones of
// updater_client/types.hpp, the very types the C++ wrapper hands out. No Windows header comes in.
// The orchestration runs over the file-system interface and ClientSystem (client_system.h); the C
// API's implementation passes it the real ones (clientFileSystem, clientSystem).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "updater_client/types.hpp"

namespace updater {
class FileSystem;
}

namespace updater::client {

class ClientSystem;

// The library's own refusals, each a fixed message; the C API gives each its own code.
inline constexpr Error updateAlreadyUnderWay = Error::message("update already under way");
inline constexpr Error unsafeLog = Error::message("unsafe log");
inline constexpr Error noPlaceForHelperCopy = Error::message("no place for the helper's copy");
inline constexpr Error startedWithoutHandle =
    Error::message("elevated helper gave no process handle");
// The elevated helper reported that it could not relocate: nothing was started.
inline constexpr Error relocationFailed = Error::message("helper could not relocate");
// The elevated helper ended without handing over its relocated copy (killed, or not in time): a
// copy may run.
inline constexpr Error relocationNotFollowed = Error::message("relocated helper not followed");
inline constexpr Error helperStillRunning = Error::message("helper still running");
// inspectLastUpdate from the status file's path alone found a status file but no outcome record
// (an older helper, or a run without --write-outcome): the plan, and so the answer, is unknown.
inline constexpr Error lastPlanUnknown = Error::message("last plan unknown");
// An elevated start takes the helper only from the installation itself (its install directory,
// or the backup of it), where only administrators can write: never a helper from elsewhere.
inline constexpr Error helperNotInstalled =
    Error::message("an elevated helper must be the installation's own");
// A plan whose install directory is not the one this process runs from (or whose backup it runs
// from): the library acts only on its caller's own installation.
inline constexpr Error notThisInstallation =
    Error::message("the plan is not this application's installation");
// A call that takes a status path alone was given one that is not absolute or whose last element
// is not exactly update-result.json: it would name no status file the helper ever writes.
inline constexpr Error invalidStatusPath =
    Error::message("status path must be absolute and named update-result.json");

// The one backup path the helper accepts: the install directory (without a trailing separator)
// followed by ".update-backup-" and the version.
std::string backupDirectory(const Plan& plan);

// Where the helper's diagnostic log goes unless told otherwise: beside the status file, named
// update-log.txt (C:\ProgramData\Tool\update-log.txt).
std::string defaultLogPath(const Plan& plan);

// The helper's arguments for an update of the application's process `processId`, and for a
// recovery (--recover, no process id); with --log-file `logPath` unless it is empty.
std::vector<std::string> updateArguments(const Plan& plan, std::uint32_t processId,
                                         std::string_view logPath = {});
std::vector<std::string> recoveryArguments(const Plan& plan, std::string_view logPath = {});
// A whole command line: the program's path, then each argument, each quoted so that the
// helper's own splitter gives it back unchanged.
std::string commandLine(std::string_view program, const std::vector<std::string>& arguments);

// The helper's own plan checks: the error is the helper's refusal ("unsafe backup", "staged
// application is incomplete", ... see docs/command-line.md) or the Win32 error of a path that could
// not be resolved. The step's record (step.h) names the option whose value failed and its path.
[[nodiscard]] Status checkPlan(const Plan& plan, FileSystem& files);

// What a plan that passes the checks may still get wrong for a start with `elevation`.
// statusFolderUserWritable: the start would run the helper elevated, and this process (with the
// rights of the user it runs for) may create files in the status file's folder: any standard
// user could then hold off the updates or leave records and markers there. A per-machine
// installation's status folder is one that only administrators write.
[[nodiscard]] Result<PlanWarnings> planWarnings(const Plan& plan, Elevation elevation,
                                                FileSystem& files, ClientSystem& system);

// The arguments every start of the library adds after the plan's: --write-outcome (the outcome
// record is what waitForOutcome and inspectLastUpdate read), the non-empty window texts
// (--window-title, ...), and --relaunch-after-rollback with the relaunch argument when there is
// one.
std::vector<std::string> startArguments(const StartOptions& options);

// A started helper. Dropping it closes the library's handle; the helper runs on.
class Helper {
  public:
    struct State;
    explicit Helper(std::unique_ptr<State> state);
    Helper(Helper&&) noexcept;
    Helper& operator=(Helper&&) noexcept;
    ~Helper();

    std::uint32_t processId() const;
    // The diagnostic log the helper writes (normal form); empty when it writes none.
    const std::string& logPath() const;
    // Where the helper runs from: the one given, or a copy of it in a fresh directory when that
    // lay inside the install, staged or backup directory; the copy's directory is under the
    // user's temporary directory, or beside the status file when that lies inside one of them.
    const std::string& executablePath() const;
    bool copied() const;
    bool elevated() const;

    // Polls the status file and the helper's process until the ready marker while the helper
    // runs, a failed marker or the helper's end, at most `limit`. Only a marker of the plan's
    // version that the helper wrote counts: the file that stood at the status path before the
    // start never does. The error is a Win32 error of the wait itself.
    [[nodiscard]] Result<WaitResult> waitForReady(std::chrono::milliseconds limit);
    // Waits at most `limit` for the helper to end: its exit code, or "helper still running".
    [[nodiscard]] Result<std::uint32_t> waitForExit(std::chrono::milliseconds limit);

  private:
    std::unique_ptr<State> state_;
};

// Checks the plan (checkPlan) and the log's path ("unsafe log": one the helper would not
// write, inside the install, staged or backup directory or named like the status file), refuses
// while another update of the install directory runs ("update already under way"), decides on
// elevation, copies the helper out of the update's directories when needed (see
// Helper::executablePath; "no place for the helper's copy" when no place is outside them), sets
// the last update's status file and log aside (renamed to <name>.previous beside them), and starts
// the helper with the system directory as its working directory, no inherited handle, and
// `updateArguments`. Once it runs the set-aside files are removed; when the start fails they are
// put back, and the copy removed, so the last update's record is as it was (not for "elevated
// helper gave no process handle": that helper may run, and they are left). Set-aside files a
// start killed part way left are put back, or removed beside the helper's newer ones, by the next
// startUpdate. A status file that cannot be set aside is the error, with nothing started. Call
// waitForReady next; exit once it says ready.
[[nodiscard]] Result<Helper> startUpdate(const Plan& plan, const StartOptions& options,
                                         FileSystem& files, ClientSystem& system);
// Starts the helper with --recover for the plan of an interrupted update (inspection
// said `interrupted`); it appends to the log, after the interrupted run's lines (an unsafe log is
// refused as by startUpdate). Exit first if this process runs from the install directory: the
// helper waits up to 30 s for such programs to end. Its exit code (waitForExit): 0 nothing needed
// restoring (the install directory holds a version; leftovers and a stale ready marker removed),
// 1 the old version was put back, 3 nothing restored and nothing of the installation touched
// (the backup could not be moved back in time, something at the backup path is not a whole
// version, there is neither an install directory nor a backup, the plan was refused, or another
// run holds the installation). The library deletes nothing itself.
[[nodiscard]] Result<Helper> startRecovery(const Plan& plan, const StartOptions& options,
                                           FileSystem& files, ClientSystem& system);

// Reads the status file, the backup path, the install directory and the run lock for the
// plan of the last update, and where this process's executable lies; `runningVersion` is the
// version of the application asking. Outcome::needsAttention also when this process runs from the
// backup path, or the install directory holds no version and there is no backup.
[[nodiscard]] Result<LastUpdate> inspectLastUpdate(const Plan& plan,
                                                   std::string_view runningVersion,
                                                   FileSystem& files, ClientSystem& system);

// The same from the status file's path alone: the plan is the outcome record's, then as above,
// with the record's details. No record: `none` when no status file stands there either, else
// "last plan unknown" (use the overload with the plan). invalidStatusPath for a path no status
// file can have.
[[nodiscard]] Result<LastUpdate> inspectLastUpdate(std::string_view statusPath,
                                                   std::string_view runningVersion,
                                                   FileSystem& files, ClientSystem& system);

// For the new version the helper started: polls the outcome record beside the status file every
// 50 ms until the run has ended or was interrupted (RunEnd::interrupted also when there is no
// record and no lock), at most `limit`, or until `shouldStop` says so (asked at each pause). The
// error is invalidStatusPath, or a read or lock check that failed. Safe from any thread.
using StopPredicate = std::function<bool()>;
[[nodiscard]] Result<OutcomeWait> waitForOutcome(std::string_view statusPath,
                                                 std::chrono::milliseconds limit,
                                                 const StopPredicate& shouldStop, FileSystem& files,
                                                 ClientSystem& system);

// Before staging: "update already under way" while a helper holds the installation or the status
// file; else the staged directory's path in normal form, where to put the new version.
[[nodiscard]] Result<std::string> beginStaging(const Plan& plan, FileSystem& files,
                                               ClientSystem& system);

// noSpace: the install directory's volume has less free space than the staged tree's size.
inline constexpr Error notEnoughSpace = Error::message("not enough space");
// Walks the whole staged tree by the copy's own rules and returns every problem found (none: the
// copy would find nothing to refuse), each with the copy's fixed message or the Win32 code and the
// system's text for it. The error is the staged directory itself not being readable.
[[nodiscard]] Result<std::vector<StagedProblem>>
checkStagedTree(const Plan& plan, FileSystem& files, ClientSystem& system);

// Removes what earlier runs left: the staged directory once the outcome record says the
// plan's version succeeded, the backup's removal leftover (<backup>.removing), a restore's
// set-aside tree while the install directory holds a version, and the helper
// copies the library made (updater-<pid>-<ticks>-<n> under the temporary directory and beside the
// status file) that no process runs from and whose maker (the application whose process id
// the name holds) has ended. "update already under way", removing nothing, while a
// helper holds the installation or the status file; notThisInstallation, removing nothing, when
// the plan's installation is not the one this process runs from (or its backup). The staged
// directory goes only when it lies inside the status file's folder. Returns what was removed; what
// cannot be removed (a copy a helper runs from) is skipped.
[[nodiscard]] Result<std::vector<std::string>> cleanUp(const Plan& plan, FileSystem& files,
                                                       ClientSystem& system);

// The diagnostic log's whole UTF-8 text (lines end in CR LF), read while the helper may still be
// appending to it. No log is Win32 error 2 (ERROR_FILE_NOT_FOUND), or 3 when its directory is
// missing too.
[[nodiscard]] Result<std::string> readLog(std::string_view path, ClientSystem& system);

} // namespace updater::client
