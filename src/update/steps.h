#pragma once
// The named points of a run at which a test build of the helper can end it as a power cut would,
// to show what each one leaves on disk. The shipped helper sets no hook: each point then costs a
// test of a null pointer, and no name of a point is in it (the names live with the tests).

#include <cstddef>

namespace updater {

enum class Step {
    readyWritten,        // the ready marker is in place
    waited,              // the main application has ended
    prepared,            // --copy-before-swap: the whole staged tree is on stable storage
                         // in its folder beside the install directory
    movedAside,          // the install directory stands at the backup path
    swappedIn,           // --copy-before-swap: the prepared tree stands at the install path
    fileCopied,          // the count-th file of the copy (from 1) is written whole; its flush
                         // and close come with its batch (the batch method: its data written
                         // out and closed already, the one full flush at the end), before
                         // `copied`
    copied,              // the whole staged tree is at the install path
    newVersionStarted,   // the new version's process exists
    watchPassed,         // the new version ran through the startup watch
    backupRenamed,       // the backup stands at its removal path
    backupRemoved,       // the removal path is gone
    stagedRemoved,       // the removal of the staged directory was tried
    restoreSetAside,     // a restore moved what stood at the install path to its set-aside path;
                         // the backup still waits
    restored,            // a restore moved the backup back to the install path; what it set
                         // aside still stands
    setAsideRemoved,     // a restore removed what it had set aside
    failedMarkerWritten, // the rollback's writing of the failed marker was tried
};

using StepHook = void (*)(Step step, std::size_t count);

// Set by a test build before any run starts; nullptr (the default) reaches nothing.
void setStepHook(StepHook hook) noexcept;

// Calls the hook, if one is set. `count` numbers the repeats of a step (fileCopied), else 0.
void reachStep(Step step, std::size_t count = 0) noexcept;

} // namespace updater
