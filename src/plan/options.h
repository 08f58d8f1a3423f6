#pragma once
// The options record: the parsed command line and, once validated, the plan of the update.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace updater {

// What the application's own progress window says instead of the built-in texts: each one left
// empty keeps the built-in text. Lone surrogates are U+FFFD, as in the version: they are only
// shown.
struct windowTexts {
    std::string title;       // --window-title: the window's caption (taskbar, task switcher)
    std::string monogram;    // --window-monogram: the letters in the accent square
    std::string productName; // --window-product-name: the large name beside the monogram
    std::string subtitle;    // --window-subtitle: the small line under the name
    std::string heading;     // --window-heading: the line above the status text
    std::string closing;     // --window-closing-text: the status while the application closes
    std::string updating;    // --window-updating-text: while the files are replaced
    std::string starting;    // --window-starting-text: while the new version starts
    std::string rollback;    // --window-rollback-text: while the old version is put back
    // --window-session-end-text: what the system shows a user who shuts down or signs out while
    // the installation is being swapped (never drawn in the window)
    std::string sessionEnd;
};

struct options {
    std::int64_t currentPID = 0;
    std::string currentDirectory;
    std::string stagedDirectory;
    std::string backupDirectory;
    std::string executableName;
    std::string version;
    std::string statusPath;
    bool silent = false;
    // --recover: repair what a helper that died left behind, instead of updating. The process id
    // is then not needed (0 when not given).
    bool recover = false;
    // --log-file: where the run appends its diagnostic lines; empty for none.
    std::string logFile;
    // --relocate-for-process-id: the process that started this one elevated and follows it; 0
    // when not given. With it the helper only copies itself into a fresh folder only
    // administrators can write and starts that copy (platform/relocation.h).
    std::int64_t relocateForPID = 0;
    // --window-*: the progress window's texts (windowTexts); all empty: the built-in window.
    windowTexts window;
    // --write-outcome: the run also leaves the whole outcome beside the status file
    // (marker/outcome.h); without it nothing but the status file is written there.
    bool writeOutcome = false;
    // --copy-before-swap: the staged tree is copied into a folder of its own beside the install
    // directory while the application still runs, and the install directory is then swapped for
    // it in two renames (update/perform_update.h); without it the copy comes after the move
    // aside, as the update sequence always did.
    bool copyBeforeSwap = false;
    // --confirmable-start: the new version may end its watch early by saying it started well
    // (platform/start_confirmation.h); without it the watch is always the whole 5 seconds.
    bool confirmableStart = false;
    // --arm-repair: before anything moves, a repair is armed that the system runs at the next
    // sign-in (UpdateSystem::armRepair), and taken back once the run has settled.
    bool armRepair = false;
    // --repair: a recovery whose plan is the repair record beside the helper's own executable, as
    // an armed repair runs it; no other option is read.
    bool repair = false;
    // --relaunch-after-rollback: when the old version is back after a failed update or a
    // recovery, start it again with this one argument (which may be empty: then none); nothing
    // when not given.
    std::optional<std::string> relaunchArgument;
};

// Parses the arguments (the program's name already dropped), which may hold lone surrogates
// encoded as by utf16ToWtf8: in the version each becomes U+FFFD, every other field keeps them.
// The error is "invalid arguments" or "invalid process id" (missing, not a decimal, not in
// 1..4294967295); on an error the record is not to be used.
[[nodiscard]] Result<options> parseOptions(const std::vector<std::string>& arguments);

// The arguments (as parseOptions accepted them) without each --relocate-for-process-id and its
// value, everything else in its order: the command line of the relocated copy.
std::vector<std::string> argumentsWithoutRelocation(const std::vector<std::string>& arguments);

} // namespace updater
