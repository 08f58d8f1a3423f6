#pragma once
// The application's half of an update with updater.exe, inside the library: describe the plan,
// check it with the helper's own rules, start the helper the safe way, wait for its "ready" before
// exiting, and on the next start find out what became of the update. Errors are the helper's own
// values (error.h); the C API (updater_client/updater_client.h) is the boundary applications
// cross. No Windows header comes in. The orchestration runs over the file-system interface and
// ClientSystem (client_system.h); the overloads without them, marked "Windows", take the real
// systems and exist in the Windows build only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/options.h"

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

// What to update. Paths are UTF-8 and absolute; keep the status file outside the install and
// staged directories (the helper refuses it inside them).
struct Plan {
    std::string installDirectory; // the directory the application runs from
    std::string stagedDirectory;  // the complete new version
    std::string version;          // the new version: digits.digits.digits
    std::string executableName;   // the application's executable, "Tool.exe"
    std::string statusPath;       // ...\update-result.json
    bool silent = false;          // no progress window
};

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

// Windows. The helper's own plan checks over the real file system: the error is the helper's
// refusal ("unsafe backup", "staged application is incomplete", ... see docs/command-line.md) or
// the Win32 error of a path that could not be resolved.
[[nodiscard]] Status checkPlan(const Plan& plan);
[[nodiscard]] Status checkPlan(const Plan& plan, FileSystem& files);

enum class Elevation {
    whenNeeded, // elevate when the install directory or its parent is not writable by this user
    never,      // start with this process's rights
    always,     // always ask for elevation ("runas")
};

using WindowTexts = updater::windowTexts;

struct StartOptions {
    std::string helperPath;      // updater.exe as shipped; may lie inside the install directory
    std::uint32_t processId = 0; // the process the helper waits for; 0: this process
    Elevation elevation = Elevation::whenNeeded;
    bool writeLog = true;     // have the helper write its diagnostic log (--log-file)
    std::string logPath = {}; // where; empty: defaultLogPath(plan)
    // The progress window's texts (--window-title, ...): only the non-empty ones are passed.
    WindowTexts windowTexts = {};
    // --relaunch-after-rollback: the old version, once put back, is started again with this one
    // argument (empty: none); nothing: it is not started again.
    std::optional<std::string> relaunchArgument = {};
};

// The arguments every start of the library adds after the plan's: --write-outcome (the outcome
// record is what waitForOutcome and inspectLastUpdate read), the non-empty window texts, and the
// relaunch argument when there is one.
std::vector<std::string> startArguments(const StartOptions& options);

// How the wait for the helper ended.
enum class Readiness {
    ready,    // its ready marker is written and it still runs: exit now, it waits for this process
    failed,   // a failed marker: `reason` says where (helper_validation: the plan was refused)
    exited,   // the helper ended without a failed marker of its own (see `exitCode`), a ready
              // marker or not: an ended helper waits for nobody
    timedOut, // neither within the time limit; the helper may still be running
};
struct WaitResult {
    Readiness readiness = Readiness::timedOut;
    std::string reason;                    // failed: the marker's reason
    std::optional<std::uint32_t> exitCode; // exited; failed when the helper had already ended
};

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

// Windows. Checks the plan (checkPlan) and the log's path ("unsafe log": one the helper would not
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
[[nodiscard]] Result<Helper> startUpdate(const Plan& plan, const StartOptions& options);
[[nodiscard]] Result<Helper> startUpdate(const Plan& plan, const StartOptions& options,
                                         FileSystem& files, ClientSystem& system);
// Windows. Starts the helper with --recover for the plan of an interrupted update (inspection
// said `interrupted`); it appends to the log, after the interrupted run's lines (an unsafe log is
// refused as by startUpdate). Exit first if this process runs from the install directory: the
// helper waits up to 30 s for such programs to end. Its exit code (waitForExit): 0 nothing needed
// restoring (the install directory holds a version; leftovers and a stale ready marker removed),
// 1 the old version was put back, 3 nothing restored and nothing of the installation touched
// (the backup could not be moved back in time, something at the backup path is not a whole
// version, there is neither an install directory nor a backup, the plan was refused, or another
// run holds the installation). The library deletes nothing itself.
[[nodiscard]] Result<Helper> startRecovery(const Plan& plan, const StartOptions& options);
[[nodiscard]] Result<Helper> startRecovery(const Plan& plan, const StartOptions& options,
                                           FileSystem& files, ClientSystem& system);

// What became of the last update, as found on the next start.
enum class Outcome {
    none,        // no status file and no backup: no update happened (or it left no trace)
    succeeded,   // the new version is the one running
    failed,      // a failed marker: `reason` names the stage
    underWay,    // a helper holds the install directory's run lock
    interrupted, // a ready marker or a backup is left and no helper runs: startRecovery
    // Something stands at the backup path that is not a whole version (a plain directory holding
    // the executable as a regular file), this process runs from the backup path, or the install
    // directory holds no version and there is no backup: delete, move and recover nothing; tell
    // the user, and leave it to a person.
    needsAttention,
};
// What the outcome record (marker/outcome.h) of the last run adds to the status file's word.
struct OutcomeDetails {
    std::string run;   // "update" or "recovery"
    std::string state; // "running" or "ended"
    std::optional<std::uint32_t> helperExitCode;
    std::string status;                       // "succeeded", "failed", or empty while it runs
    std::string reason;                       // failed: the failed marker's reason
    std::string failedStep;                   // failed: the step that failed, as the log names it
    std::optional<std::uint32_t> systemError; // that step's Win32 error code as it came
    std::string message;                      // that step's fixed message or the system's text
    std::optional<std::uint32_t> newVersionExitCode; // the new version ended while watched
    bool recoveryRan = false;
    std::optional<std::uint32_t> recoveryExitCode;
    bool relaunched = false; // the old version was started again after the rollback
    Plan plan;               // the plan as the run checked it: startRecovery(details->plan, ...)
};

struct LastUpdate {
    Outcome outcome = Outcome::none;
    std::string version;        // the status file's version when there is one, else the plan's
    std::string reason;         // failed: helper_validation, helper_wait, helper_replace, ...
    bool backupPresent = false; // something (a version or not) stands at backupDirectory(plan)
    std::string logPath;        // defaultLogPath(plan) when a log is there; else empty
    // The outcome record's details; nothing when there is none (an older helper, or a run
    // without --write-outcome), or when it is another plan's (another version or place).
    std::optional<OutcomeDetails> details;
};

// Windows. Reads the status file, the backup path, the install directory and the run lock for the
// plan of the last update, and where this process's executable lies; `runningVersion` is the
// version of the application asking.
[[nodiscard]] Result<LastUpdate> inspectLastUpdate(const Plan& plan,
                                                   std::string_view runningVersion);
[[nodiscard]] Result<LastUpdate> inspectLastUpdate(const Plan& plan,
                                                   std::string_view runningVersion,
                                                   FileSystem& files, ClientSystem& system);

// Windows. The same from the status file's path alone: the plan is the outcome record's, then as
// above, with the record's details. No record: `none` when no status file stands there either,
// else "last plan unknown" (use the overload with the plan).
[[nodiscard]] Result<LastUpdate> inspectLastUpdate(std::string_view statusPath,
                                                   std::string_view runningVersion);
[[nodiscard]] Result<LastUpdate> inspectLastUpdate(std::string_view statusPath,
                                                   std::string_view runningVersion,
                                                   FileSystem& files, ClientSystem& system);

// How the wait for the helper's run to end came out.
enum class RunEnd {
    ended,       // the record says "ended": `details` has the result, succeeded or failed
    interrupted, // no helper holds the installation or the status file and the record does not
                 // say "ended" (or there is none): the helper died; inspectLastUpdate says more
    timedOut,    // the limit passed; the helper still runs
    cancelled,   // the caller asked it to stop
};
struct OutcomeWait {
    RunEnd end = RunEnd::timedOut;
    std::optional<OutcomeDetails> details; // the record as last read, when there was one
};

// Windows. For the new version the helper started: polls the outcome record beside the status
// file every 50 ms until the run has ended or was interrupted, at most `limit`, or until
// `shouldStop` says so (asked at each pause). The error is a read or lock check that failed. Safe
// from any thread.
using StopPredicate = std::function<bool()>;
[[nodiscard]] Result<OutcomeWait>
waitForOutcome(std::string_view statusPath, std::chrono::milliseconds limit, std::stop_token stop);
[[nodiscard]] Result<OutcomeWait> waitForOutcome(std::string_view statusPath,
                                                 std::chrono::milliseconds limit,
                                                 const StopPredicate& shouldStop);
[[nodiscard]] Result<OutcomeWait> waitForOutcome(std::string_view statusPath,
                                                 std::chrono::milliseconds limit,
                                                 const StopPredicate& shouldStop, FileSystem& files,
                                                 ClientSystem& system);

// Windows. Before staging: "update already under way" while a helper holds the installation or
// the status file; else the staged directory's path in normal form, where to put the new version.
[[nodiscard]] Result<std::string> beginStaging(const Plan& plan);
[[nodiscard]] Result<std::string> beginStaging(const Plan& plan, FileSystem& files,
                                               ClientSystem& system);

// What the helper's copy would refuse or fail on in the staged tree.
enum class StagedProblemKind {
    link,       // a symbolic link ("staged links are not allowed")
    special,    // a junction, a mount point, anything but a plain directory or a regular file
                // ("unsupported staged file")
    unsafeName, // a name the copy refuses ("unsafe staged path")
    unreadable, // a file that cannot be opened for reading, or a directory not listed
    noSpace,    // the install directory's volume has less free space than the tree's size
};
struct StagedProblem {
    std::string path; // the entry (noSpace: the install directory's parent)
    StagedProblemKind kind = StagedProblemKind::unreadable;
    Error error =
        Error::win32(0); // the copy's fixed message, the Win32 code, or "not enough space"
};
inline constexpr Error notEnoughSpace = Error::message("not enough space");
// Windows. Walks the whole staged tree by the copy's own rules and returns every problem found
// (none: the copy would find nothing to refuse). The error is the staged directory itself not
// being readable.
[[nodiscard]] Result<std::vector<StagedProblem>> checkStagedTree(const Plan& plan);
[[nodiscard]] Result<std::vector<StagedProblem>>
checkStagedTree(const Plan& plan, FileSystem& files, ClientSystem& system);

// Windows. Removes what earlier runs left: the staged directory once the outcome record says the
// plan's version succeeded, the backup's removal leftover (<backup>.removing), a restore's
// set-aside tree while the install directory holds a version, and the helper
// copies the library made (updater-<pid>-<ticks>-<n> under the temporary directory and beside the
// status file) that no process runs from and whose maker (the application whose process id
// the name holds) has ended. "update already under way", removing nothing, while a
// helper holds the installation or the status file. Returns what was removed; what cannot be
// removed (a copy a helper runs from) is skipped.
[[nodiscard]] Result<std::vector<std::string>> cleanUp(const Plan& plan);
[[nodiscard]] Result<std::vector<std::string>> cleanUp(const Plan& plan, FileSystem& files,
                                                       ClientSystem& system);

// Windows. The diagnostic log's whole UTF-8 text (lines end in CR LF), read while the helper may
// still be appending to it. No log is Win32 error 2 (ERROR_FILE_NOT_FOUND), or 3 when its
// directory is missing too.
[[nodiscard]] Result<std::string> readLog(std::string_view path);
[[nodiscard]] Result<std::string> readLog(std::string_view path, ClientSystem& system);

} // namespace updater::client
