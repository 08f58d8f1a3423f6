#pragma once
// The client library's value types in C++: what a call is given and what it answers, declared once
// for the C++ wrapper (updater_client.hpp, which includes this) and for the library's own code
// alike. C++20 or later; plain values, no behaviour, no Windows header. Each enumeration's numbers
// are the C API's (updater_client.h; the wrapper checks that they agree).

#include <cstdint>
#include <optional>
#include <string>

namespace updater::client {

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

enum class Elevation : std::int32_t {
    whenNeeded = 0, // when the install directory or its parent is not writable by this user
    never = 1,      // with this process's rights
    always = 2,     // always ask ("runas")
};

// What a plan that passes the checks may still get wrong (planWarnings).
struct PlanWarnings {
    // An elevated start would use a status folder that standard users can write.
    bool statusFolderUserWritable = false;
};

// What the progress window says instead of its built-in texts; each empty one keeps the built-in.
struct WindowTexts {
    std::string title;        // the window's caption (taskbar, task switcher)
    std::string monogram;     // the letters in the accent square
    std::string productName;  // the large name beside the monogram
    std::string subtitle;     // the small line under the name
    std::string heading;      // the line above the status text
    std::string closingText;  // the status while the application closes
    std::string updatingText; // while the files are replaced
    std::string startingText; // while the new version starts
    std::string rollbackText; // while the old version is put back
    // What the system shows a user who shuts down or signs out while the installation is swapped.
    std::string sessionEndText;
};

struct StartOptions {
    std::string helperPath;      // updater.exe as shipped; may lie inside the install directory
    std::uint32_t processId = 0; // the process the helper waits for; 0: this process
    Elevation elevation = Elevation::whenNeeded;
    bool writeLog = true;     // have the helper write its diagnostic log (--log-file)
    std::string logPath = {}; // where; empty: defaultLogPath(plan)
    WindowTexts windowTexts = {};
    // Once the old version is put back after a failed update or by a recovery, it is started
    // again with this one argument (empty: none); nothing: it is not.
    std::optional<std::string> relaunchArgument = {};
};

// How the wait for the helper's "ready" came out.
enum class Readiness : std::int32_t {
    ready = 0,    // ready marker written and the helper runs: exit now
    failed = 1,   // a failed marker: `reason` says where (helper_validation: the plan was refused)
    exited = 2,   // the helper ended without a failed marker of its own (see `exitCode`)
    timedOut = 3, // neither within the limit; the helper may still run
};
struct WaitResult {
    Readiness readiness = Readiness::timedOut;
    std::string reason;                    // failed: the marker's reason
    std::optional<std::uint32_t> exitCode; // exited; failed when the helper had already ended
};

// What became of the last update, as found on the next start.
enum class Outcome : std::int32_t {
    none = 0,           // no status file and no backup
    succeeded = 1,      // the new version is the one running
    failed = 2,         // a failed marker: `reason` names the stage
    underWay = 3,       // a helper holds the installation
    interrupted = 4,    // left part way: startRecovery
    needsAttention = 5, // touch nothing; leave it to a person
    untrusted = 6,      // the outcome record is not this application's (another status file,
                        // installation or executable, or a path no plan has): no evidence, and
                        // nothing of it is handed out
};
// What the outcome record beside the status file adds.
struct OutcomeDetails {
    std::string run;   // "update" or "recovery"
    std::string state; // "running" or "ended"
    std::optional<std::uint32_t> helperExitCode;
    std::string status;                       // "succeeded", "failed", or empty while it runs
    std::string reason;                       // failed: the failed marker's reason
    std::string failedStep;                   // failed: the step as the log names it
    std::optional<std::uint32_t> systemError; // that step's Win32 error code as it came
    std::string message;                      // that step's fixed message or the system's text
    std::optional<std::uint32_t> newVersionExitCode; // the new version ended while watched
    bool recoveryRan = false;
    std::optional<std::uint32_t> recoveryExitCode;
    bool relaunched = false; // the old version was started again after the rollback
    Plan plan;               // as the run checked it: startRecovery(details->plan, ...)
};

struct LastUpdate {
    Outcome outcome = Outcome::none;
    std::string version;        // the status file's version when there is one, else the plan's
    std::string reason;         // failed: helper_validation, helper_wait, helper_replace, ...
    bool backupPresent = false; // something (a version or not) stands at backupDirectory(plan)
    std::string logPath;        // defaultLogPath(plan) when a log is there; else empty
    // Nothing without an outcome record (an older helper, a run without --write-outcome), or
    // when the record is another plan's (another version or place).
    std::optional<OutcomeDetails> details;
};

// How the wait for the helper's run to end came out.
enum class RunEnd : std::int32_t {
    ended = 0,       // `details` say how: succeeded or failed
    interrupted = 1, // no helper holds the installation and the record does not say ended: the
                     // helper died (inspectLastUpdate says more)
    timedOut = 2,    // the limit passed; the helper still runs
    cancelled = 3,   // the caller asked the wait to stop
};
struct OutcomeWait {
    RunEnd end = RunEnd::timedOut;
    std::optional<OutcomeDetails> details; // the record as last read, when there was one
};

// What the start-up call found, once: each outcome of an update is answered to one start only,
// every later start gets nothingNew.
enum class StartupOutcome : std::int32_t {
    nothingNew = 0,     // no update since the last answer (or none at all)
    updated = 1,        // this version is the update's, and it stands installed
    rolledBack = 2,     // the update to `last.version` failed; the old version (this) stays
    recovered = 3,      // a helper died part way; the recovery brought the installation back
    needsAttention = 4, // something needs a person: delete, move and recover nothing
    recovering = 5,     // a recovery was started for a helper that died part way (see exitNow)
    underWay = 6,       // a helper still works on the installation after the wait (see exitNow)
};
struct Startup {
    StartupOutcome outcome = StartupOutcome::nothingNew;
    // Exit now: a helper must have the installation to itself (a recovery that restores, an
    // update this process would hold off). Never set in a version the helper started.
    bool exitNow = false;
    // What the inspection found: the update's version, the log's path, and the outcome record's
    // details (reason, failed step, message, exit codes, relaunch).
    LastUpdate last;
};

// What the helper's copy would refuse or fail on in the staged tree.
enum class StagedProblemKind : std::int32_t {
    link = 0,       // a symbolic link ("staged links are not allowed")
    special = 1,    // a junction, or neither a plain directory nor a regular file ("unsupported
                    // staged file")
    unsafeName = 2, // a name the copy refuses ("unsafe staged path")
    unreadable = 3, // a file not opened for reading, or a directory not listed
    noSpace = 4,    // too little free space beside the installation ("not enough space")
    notSigned = 5,  // the installation takes only signed versions, and this tree is not the one
                    // its signed manifest names (the message says how; path: the entry, or the
                    // manifest for a manifest the installation does not admit)
};
struct StagedProblem {
    std::string path; // the entry (noSpace: the install directory's parent)
    StagedProblemKind kind = StagedProblemKind::unreadable;
    std::uint32_t systemCode = 0; // the Win32 code; 0 for a fixed message
    std::string message;          // the fixed message, or the system's text for systemCode
};

} // namespace updater::client
