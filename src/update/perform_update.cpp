#include "update/perform_update.h"

#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "marker/marker_writer.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "update/backup.h"
#include "update/copy_tree.h"
#include "update/status_texts.h"
#include "update/steps.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr auto applicationExitTimeout = 120s;
constexpr auto windowedPause = 600ms;
constexpr auto startupWatch = 5s;
constexpr auto rollbackPause = 1200ms;

enum class Stage { wait, replace, restart, cleanup };

std::string_view stageName(Stage stage) {
    switch (stage) {
    case Stage::wait:
        return "helper_wait";
    case Stage::replace:
        return "helper_replace";
    case Stage::restart:
        return "helper_restart";
    case Stage::cleanup:
        return "helper_cleanup";
    }
    return "helper_cleanup";
}

// What the rollback reads: where the run stood when it left.
struct RunState {
    Stage stage = Stage::wait;
    bool moved = false;
};

// Only "not found" answers mean the path is free; anything else may hide something the move
// must not land on.
bool nothingExistsAt(const Result<FileKind>& query) {
    return !query && meansNothingThere(query.error());
}

// Files still open in the install directory keep it from moving for a while after the main
// application has gone (its own children, a virus scanner), hence the retries. The move never
// replaces anything: whatever appears at the backup path meanwhile stays, and the move fails.
Status moveAside(const options& plan, FileSystem& files, UpdateSystem& system) {
    const MonotonicTime deadline = system.now() + moveWindow;
    for (;;) {
        const Status moved =
            files.rename(plan.currentDirectory, plan.backupDirectory, Replace::nothing);
        if (moved)
            return {};
        if (system.now() > deadline)
            return moved;
        system.sleep(moveRetryPause);
    }
}

Status runSequence(const options& plan, const ProgressCallback& progress, FileSystem& files,
                   UpdateSystem& system, RunState& state) {
    progress(closingText);
    if (Status waited = system.waitForProcess(plan.currentPID, applicationExitTimeout); !waited)
        return waited;
    reachStep(Step::waited);

    state.stage = Stage::replace;
    progress(updatingText);
    if (!plan.silent)
        system.sleep(windowedPause);
    if (!nothingExistsAt(files.statusFollowingLinks(plan.backupDirectory)))
        return fail("backup already exists");
    if (Status moved = moveAside(plan, files, system); !moved)
        return moved;
    state.moved = true;
    reachStep(Step::movedAside);
    if (Status copied = copyTree(files, plan.stagedDirectory, plan.currentDirectory); !copied)
        return copied;
    reachStep(Step::copied);

    state.stage = Stage::restart;
    progress(startingText);
    Result<std::unique_ptr<StartedProcess>> started = system.startProcess(
        joinPath(plan.currentDirectory, plan.executableName), plan.currentDirectory);
    if (!started)
        return std::unexpected(started.error());
    reachStep(Step::newVersionStarted);
    const Result<bool> ended = system.endedWithin(std::move(*started), startupWatch);
    if (!ended)
        return std::unexpected(ended.error());
    if (*ended)
        return fail("updated application exited during startup");
    reachStep(Step::watchPassed);

    state.stage = Stage::cleanup;
    if (Status removed = removeBackup(plan.backupDirectory, files); !removed)
        return removed;
    (void)files.removeTree(plan.stagedDirectory);
    reachStep(Step::stagedRemoved);
    (void)files.removePath(plan.statusPath);
    return {};
}

// Nothing thrown inside the sequence ends the process: an allocation or a thread that fails
// becomes an error like any other, and goes through the rollback.
template <typename Step> Status guarded(Step&& step) noexcept {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::system_error&) {
        return fail("out of system resources");
    } catch (...) {
        return fail("unexpected failure");
    }
}

// Each step on its own: one that fails, even by throwing, never keeps the next from running.
void rollBack(const options& plan, const ProgressCallback& progress, FileSystem& files,
              UpdateSystem& system, const RunState& state) {
    (void)guarded([&] {
        progress(rollbackText);
        return Status{};
    });
    // In "helper_cleanup" the new version has run from the install directory for the whole
    // watch and is still running: it stays. The backup is then either whole at the backup path
    // (its rename failed) or gone from it (its removal failed).
    if (state.moved && (state.stage == Stage::replace || state.stage == Stage::restart))
        (void)guarded([&] {
            return restoreBackup(plan.currentDirectory, plan.backupDirectory, files, system);
        });
    (void)guarded([&] {
        return writeMarker(files, plan.statusPath, "failed", plan.version, stageName(state.stage));
    });
    reachStep(Step::failedMarkerWritten);
    (void)guarded([&] {
        system.sleep(rollbackPause);
        return Status{};
    });
}

} // namespace

Status performUpdate(options plan, const ProgressCallback& progress, FileSystem& files,
                     UpdateSystem& system) {
    // A directory that is some process's working directory cannot be renamed, and the main
    // application often starts the helper in its install directory: step out of it first.
    (void)guarded([&] {
        leaveWorkingDirectory(system);
        return Status{};
    });

    RunState state;
    Status result = guarded([&] { return runSequence(plan, progress, files, system, state); });
    if (!result)
        rollBack(plan, progress, files, system, state);
    return result;
}

} // namespace updater
