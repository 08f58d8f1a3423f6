#pragma once
// The update sequence: wait, move aside, copy, restart, 5-second watch, clean-up, and the
// rollback that runs once on every way out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "manifest/manifest.h"
#include "plan/options.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// With the progress window, the pause after the application's end, before anything moves, so
// that the window's "updating" text can be read.
inline constexpr std::chrono::milliseconds windowedPause{600};

// Receives each status text (UTF-8); may block until the display has taken it.
using ProgressCallback = std::function<void(std::string_view)>;

// What a run tells beyond its result, for the outcome record (marker/outcome.h).
struct updateReport {
    std::string reason;     // failed: the failed marker's reason, the stage's name
    std::string failedStep; // failed: the step that failed ("move aside", "copy the staged tree")
    std::optional<Error> error; // failed: that step's error, as it came
    // The new version ended during its watch with this exit code (where the system gave it).
    std::optional<std::uint32_t> newVersionExitCode;
    // The old version was started again after the rollback (--relaunch-after-rollback).
    bool relaunched = false;
};

// What the entry hands the update beyond the plan.
struct UpdateContext {
    // Receives the details when given.
    updateReport* report = nullptr;
    // With --copy-before-swap: called once the new tree stands complete beside the install
    // directory.
    std::function<void()> prepared;
    // The staged version's manifest, admitted by the installation's trust (manifest/trust.h):
    // the copy then installs only the bytes it names, every one of them, and nothing else.
    const SignedManifest* manifest = nullptr;
};

// Runs the whole update for an accepted plan over the given file system and operating system
// (platform/win32/system.h has the form over the real ones). An error has already been through
// the rollback (restore where due, failed marker, relaunch where asked for and the old version
// is back, 1.2 s pause) when it is returned.
// With `plan.copyBeforeSwap` the staged tree is first copied, durably, to newTreePath(plan)
// (update/backup.h) while the application still runs and closes, and `context.prepared` is
// called once it stands complete there; after the application's end and the pause, the install
// directory goes to the backup path and the new tree into the install path: two renames, each
// tried again as the move aside is. A copy that fails is a failure of "helper_replace" with
// nothing moved, and the old version is then started again only when the application had ended.
// With `context.manifest`, a staged tree that differs from it (a byte, an entry missing or added)
// fails the copy, as any copy failure does.
[[nodiscard]] Status performUpdate(options plan, const ProgressCallback& progress,
                                   FileSystem& files, UpdateSystem& system,
                                   const UpdateContext& context = {});

} // namespace updater
