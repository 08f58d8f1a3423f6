#pragma once
// The whole outcome of a run, left beside the status file when the run is asked to
// (--write-outcome): what the application needs to know besides the status file's three members,
// and the plan itself, so that inspecting or recovering the last update needs nothing the
// application kept. The status file stays exactly as it is without it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

struct outcomeRecord {
    // The run that wrote the record last: "update" or "recovery".
    std::string run;
    // "running" from before the ready marker on, so that a helper that dies leaves its plan
    // behind; "ended" once the run is over.
    std::string state;
    std::uint32_t helperProcessId = 0;
    std::optional<std::uint32_t> helperExitCode; // ended: the helper's exit code

    // The update's result: "succeeded", "failed", or empty while it runs.
    std::string status;
    std::string reason;     // failed: the failed marker's reason (helper_replace, ...)
    std::string failedStep; // failed: the step that failed, as the diagnostic log names it
    std::optional<std::uint32_t> systemError; // that step's Win32 error code as it came
    std::string message; // that step's fixed message, or the system's text for systemError
    // The new version ended while it was watched: its exit code (0xC0000005 for a crash).
    std::optional<std::uint32_t> newVersionExitCode;
    // The old version was started again after it was put back (--relaunch-after-rollback).
    bool relaunched = false;
    // --copy-before-swap: the new version stands complete beside the install directory, and the
    // application may exit: what remains is the swap.
    bool prepared = false;

    // The plan, as the run checked it.
    std::string installDirectory;
    std::string stagedDirectory;
    std::string backupDirectory;
    std::string executableName;
    std::string version;
    std::string statusPath;
    std::string logFile;
    bool silent = false;
    bool copyBeforeSwap = false;
};

// Where the record lies: "update-outcome.json" in the status file's directory.
std::string outcomePathOf(std::string_view statusPath);

// One JSON object, no blanks, no line break at the end; texts as the status file writes them.
// Empty texts and absent numbers are left out; the plan's members are in a nested "plan" object
// (docs/status-file.md shows the whole record).
std::string encodeOutcome(const outcomeRecord& record);

// The record back from its text; members it does not know are skipped, missing ones keep their
// defaults. Nothing for a text that is no such object.
std::optional<outcomeRecord> parseOutcome(std::string_view text);

// The record at outcomePathOf(statusPath): nothing when no file stands there or it holds no
// record; the error is a read that failed other than with "not found".
[[nodiscard]] Result<std::optional<outcomeRecord>> readOutcome(FileSystem& files,
                                                               std::string_view statusPath);

} // namespace updater
