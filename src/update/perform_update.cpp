#include "update/perform_update.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "marker/marker_writer.h"
#include "marker/outcome.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "update/backup.h"
#include "update/copy_tree.h"
#include "update/manifest_copy_check.h"
#include "update/relaunch.h"
#include "update/run_outcome.h"
#include "update/status_texts.h"
#include "update/steps.h"

namespace updater {
namespace {

using namespace std::chrono_literals;

constexpr auto applicationExitTimeout = 120s;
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
    // --copy-before-swap: the run made the new tree's folder beside the install directory, and it
    // has not gone into the install path yet.
    bool newTreeMade = false;
    // The step under way, as the outcome record names it.
    std::string_view step;
    std::optional<std::uint32_t> newVersionExitCode;
    // The application's process has ended.
    bool waited = false;
    // The end of the session is held off (from the first rename to the end of the watch).
    bool sessionHeld = false;
};

// Holds off shutdown and log-off for the section in which the install path changes hands; a
// system that cannot is no reason to stop.
void holdSessionEnd(const options& plan, UpdateSystem& system, RunState& state) {
    const std::string_view reason =
        plan.window.sessionEnd.empty() ? sessionEndText : std::string_view(plan.window.sessionEnd);
    if (Status held = system.holdSessionEnd(reason); !held) {
        system.log().failure("holding off the end of the session (ignored)", held.error());
        return;
    }
    state.sessionHeld = true;
    system.log().write("the end of the session is held off");
}

void releaseSessionEnd(UpdateSystem& system, RunState& state) {
    if (!state.sessionHeld)
        return;
    system.releaseSessionEnd();
    state.sessionHeld = false;
    system.log().write("the end of the session is no longer held off");
}

// --arm-repair: what the system runs at the next sign-in should this run be cut short.
void armRepair(const options& plan, FileSystem& files, UpdateSystem& system) {
    const std::string record = encodeOutcome(runningOutcome(plan, files.currentProcessId()));
    if (Status armed = system.armRepair(record); !armed)
        system.log().failure("arming the repair at the next sign-in (ignored)", armed.error());
    else
        system.log().write("armed the repair at the next sign-in");
}

// Only "not found" answers mean the path is free; anything else may hide something the move
// must not land on.
bool nothingExistsAt(const Result<FileKind>& query) {
    return !query && meansNothingThere(query.error());
}

// Files still open in the install directory keep it from moving for a while after the main
// application has gone (its own children, a virus scanner), hence the retries. The move never
// replaces anything: whatever appears at the backup path meanwhile stays, and the move fails.
// Names, once, the programs that still hold files in the install directory when the move aside
// has been refused for good: what a user must close before the next try. Only looked at; nothing
// is ended.
void logHolders(const options& plan, UpdateSystem& system) {
    const Result<std::vector<std::string>> holders =
        system.programsHoldingFilesUnder(plan.currentDirectory);
    if (!holders) {
        system.log().failure("looking for the programs holding files in the install directory",
                             holders.error());
        return;
    }
    if (holders->empty()) {
        system.log().write("held by: no program the system can name");
        return;
    }
    std::string line = "held by:";
    for (std::size_t i = 0; i < holders->size(); ++i)
        line += (i == 0 ? " " : ", ") + (*holders)[i];
    system.log().write(line);
}

// Renames `from` to `to`, tried again every 250 ms for 30 s while something holds `from` (files
// still open in the install directory after the application has gone: its own children, a virus
// scanner). Nothing is ever replaced: whatever appears at `to` meanwhile stays, and the move
// fails. The log names each refused attempt after `attempts` and the move after `done`.
Status moveWithRetries(const options& plan, std::string_view from, std::string_view to,
                       std::string_view attempts, std::string_view done, FileSystem& files,
                       UpdateSystem& system) {
    const MonotonicTime deadline = system.now() + moveWindow;
    for (int attempt = 1;; ++attempt) {
        const Status moved = files.rename(from, to, Replace::nothing);
        if (moved) {
            system.log().write(std::string(done));
            return {};
        }
        system.log().failure(std::string(attempts) + ", attempt " + std::to_string(attempt),
                             moved.error());
        if (system.now() > deadline) {
            logHolders(plan, system);
            return moved;
        }
        system.sleep(moveRetryPause);
    }
}

Status moveAside(const options& plan, FileSystem& files, UpdateSystem& system) {
    return moveWithRetries(plan, plan.currentDirectory, plan.backupDirectory, "move aside",
                           "moved the install directory to " + plan.backupDirectory, files, system);
}

// The staged tree copied to `destination`. A signed version is checked as it is copied, against
// the bytes read from the handles the copy writes from: the installed tree is the manifest's or
// the copy fails, naming the first difference in the log.
Status copyStagedTree(const options& plan, std::string_view destination, FlushMethod method,
                      FileSystem& files, UpdateSystem& system, const UpdateContext& context) {
    if (context.manifest == nullptr)
        return copyTree(files, plan.stagedDirectory, destination, method);
    Cryptography* const crypto = system.cryptography();
    if (crypto == nullptr)
        return fail(noCryptographyMessage);
    ManifestCopyCheck check(*context.manifest, *crypto);
    Status copied = copyTree(files, plan.stagedDirectory, destination, method, &check);
    if (!copied && check.difference())
        system.log().write("the staged tree is not its signed manifest's at \"" +
                           check.difference()->path +
                           "\": " + describeTreeDifference(*check.difference()));
    return copied;
}

// --copy-before-swap: the staged tree copied, durably, into a folder of the helper's own beside
// the install directory, while the application still runs. Whatever a run cut short left at that
// path goes first.
Status prepareNewTree(const options& plan, FileSystem& files, UpdateSystem& system, RunState& state,
                      const UpdateContext& context) {
    const std::string newTree = newTreePath(plan);
    if (Status cleared = files.removeTree(newTree); !cleared)
        return cleared;
    if (Status made = files.createDirectory(newTree); !made)
        return made;
    state.newTreeMade = true;
    const FlushMethod flushMethod = files.flushMethodFor(newTree);
    system.log().write("copying the staged tree to " + newTree + " before the swap");
    if (Status copied = copyStagedTree(plan, newTree, flushMethod, files, system, context); !copied)
        return copied;
    system.log().write("the new version stands complete beside the install directory");
    return {};
}

// Other programs running from the install directory once the application has ended (a second
// instance the user started, a tool it left running) would hold the move aside as the application
// did: they are waited for too, within the application's time limit, and named in the log. When
// they do not end in time, or cannot be looked for, the update goes on: the move aside then
// retries as it always does, and fails if they still hold the directory.
void waitForOtherPrograms(const options& plan, UpdateSystem& system, MonotonicTime deadline) {
    std::vector<std::string> named;
    for (;;) {
        const Result<std::vector<std::string>> running =
            system.programsRunningFrom(plan.currentDirectory);
        if (!running) {
            system.log().failure("looking for programs running from the install directory "
                                 "(ignored)",
                                 running.error());
            return;
        }
        if (running->empty()) {
            if (!named.empty())
                system.log().write("no other program runs from the install directory now");
            return;
        }
        if (*running != named) {
            std::string line = "waiting for programs running from the install directory:";
            for (const std::string& program : *running)
                line += " " + program;
            system.log().write(line);
            named = *running;
        }
        if (system.now() >= deadline) {
            system.log().write("they still run after 120 s; the update goes on");
            return;
        }
        system.sleep(moveRetryPause);
    }
}

void beginStage(RunState& state, Stage stage, UpdateSystem& system) {
    state.stage = stage;
    system.log().write("stage " + std::string(stageName(stage)) + " begins");
}

Status runSequence(const options& plan, const ProgressCallback& progress, FileSystem& files,
                   UpdateSystem& system, RunState& state, const UpdateContext& context) {
    beginStage(state, Stage::wait, system);
    progress(closingText);
    // Learned while the application still runs, so that the look at what else runs from the
    // install directory once it has ended costs little.
    system.learnProgramsRunningFrom(plan.currentDirectory);
    if (plan.armRepair)
        armRepair(plan, files, system);
    if (plan.copyBeforeSwap) {
        state.step = "copy the staged tree";
        if (Status made = prepareNewTree(plan, files, system, state, context); !made) {
            // Nothing has moved: a failure of the files, as in the order without the option,
            // with its texts in their order.
            beginStage(state, Stage::replace, system);
            progress(updatingText);
            return made;
        }
        reachStep(Step::prepared);
        if (context.prepared)
            context.prepared();
    }
    system.log().write("waiting for process " + std::to_string(plan.currentPID) +
                       " to end, for up to 120 s");
    const MonotonicTime waitDeadline = system.now() + applicationExitTimeout;
    state.step = "wait for the application";
    if (Status waited = system.waitForProcess(plan.currentPID, applicationExitTimeout); !waited)
        return waited;
    state.waited = true;
    system.log().write("process " + std::to_string(plan.currentPID) + " has ended");
    waitForOtherPrograms(plan, system, waitDeadline);
    reachStep(Step::waited);

    beginStage(state, Stage::replace, system);
    progress(updatingText);
    if (!plan.silent)
        system.sleep(windowedPause);
    // An earlier run cut short may have left a removal's or a restore's leftover beside the
    // installation; with the lock held and the application gone, nothing else uses them.
    removeRunLeftovers(plan, files, system.log());
    state.step = "look at the backup path";
    if (!nothingExistsAt(files.statusFollowingLinks(plan.backupDirectory)))
        return fail("backup already exists");
    holdSessionEnd(plan, system, state);
    state.step = "move aside";
    if (Status moved = moveAside(plan, files, system); !moved)
        return moved;
    state.moved = true;
    reachStep(Step::movedAside);
    if (plan.copyBeforeSwap) {
        // The second of the two renames: the install path never holds a partial tree.
        state.step = "move the new version in";
        if (Status moved =
                moveWithRetries(plan, newTreePath(plan), plan.currentDirectory, "move in",
                                "moved the new version into the install "
                                "directory",
                                files, system);
            !moved)
            return moved;
        state.newTreeMade = false;
        reachStep(Step::swappedIn);
    } else {
        // The install directory is made new, never taken over: a directory another program made
        // at the install path since the move would otherwise end up, files and all, inside the
        // new version. The copy then finds its root made.
        state.step = "make the install directory";
        if (Status made = files.createDirectory(plan.currentDirectory); !made)
            return made;
        const FlushMethod flushMethod = files.flushMethodFor(plan.currentDirectory);
        system.log().write(flushMethod == FlushMethod::batch
                               ? "copying the staged tree: each file's data written out, one "
                                 "full flush at the end"
                               : "copying the staged tree: each file flushed in full");
        state.step = "copy the staged tree";
        if (Status copied =
                copyStagedTree(plan, plan.currentDirectory, flushMethod, files, system, context);
            !copied)
            return copied;
        system.log().write("the staged tree stands in the install directory");
    }
    reachStep(Step::copied);

    beginStage(state, Stage::restart, system);
    progress(startingText);
    const std::string executable = joinPath(plan.currentDirectory, plan.executableName);
    if (plan.confirmableStart) {
        if (Status offered = system.offerStartConfirmation(); !offered)
            system.log().failure("offering the new version to confirm its start (ignored)",
                                 offered.error());
    }
    state.step = "start the new version";
    Result<std::unique_ptr<StartedProcess>> started =
        system.startProcess(executable, plan.currentDirectory);
    if (!started)
        return std::unexpected(started.error());
    const std::string id = std::to_string((*started)->id());
    system.log().write("started " + executable + " as process " + id);
    reachStep(Step::newVersionStarted);
    state.step = "watch the new version";
    const Result<bool> ended =
        system.endedWithin(std::move(*started), startupWatch, &state.newVersionExitCode);
    if (!ended)
        return std::unexpected(ended.error());
    if (*ended)
        return fail("updated application exited during startup");
    system.log().write(system.startConfirmed() ? "process " + id + " confirmed its start"
                                               : "process " + id + " still runs after 5 s");
    reachStep(Step::watchPassed);
    releaseSessionEnd(system, state);

    beginStage(state, Stage::cleanup, system);
    state.step = "remove the backup";
    if (Status removed = removeBackup(plan.backupDirectory, files); !removed)
        return removed;
    system.log().write("removed the backup");
    if (Status removed = files.removeTree(plan.stagedDirectory); !removed)
        system.log().failure("removing the staged directory (ignored)", removed.error());
    reachStep(Step::stagedRemoved);
    state.step = {};
    if (Status removed = files.removePath(plan.statusPath); !removed)
        system.log().failure("removing the status file (ignored)", removed.error());
    system.log().write("update completed");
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

// What the rollback came to.
struct RolledBack {
    bool relaunched = false; // the old version was started again
    bool settled = false;    // the install directory holds a runnable version
};

// Each step on its own: one that fails, even by throwing, never keeps the next from running.
RolledBack rollBack(const options& plan, const ProgressCallback& progress, FileSystem& files,
                    UpdateSystem& system, RunState& state) {
    (void)guarded([&] {
        progress(rollbackText);
        return Status{};
    });
    system.log().write("rollback of stage " + std::string(stageName(state.stage)) + " begins");
    // In "helper_cleanup" the new version has run from the install directory for the whole
    // watch and is still running: it stays. The backup is then either whole at the backup path
    // (its rename failed) or gone from it (its removal failed).
    // The old version is back in the install directory once the application has ended and the
    // install directory either never moved or came back whole.
    bool oldVersionBack = !state.moved;
    if (state.moved && (state.stage == Stage::replace || state.stage == Stage::restart))
        oldVersionBack = guarded([&] { return restoreBackup(plan, files, system); }).has_value();
    // A prepared tree that never went in is nobody's.
    if (state.newTreeMade)
        (void)guarded([&] {
            if (Status removed = files.removeTree(newTreePath(plan)); !removed)
                system.log().failure("removing the prepared tree (left for later)",
                                     removed.error());
            return Status{};
        });
    // The install path has changed hands for good, one way or the other.
    (void)guarded([&] {
        releaseSessionEnd(system, state);
        return Status{};
    });
    const Status marked = guarded([&] {
        return writeMarker(files, plan.statusPath, "failed", plan.version, stageName(state.stage),
                           sleepOf(system));
    });
    if (marked)
        system.log().write("failed marker written");
    else
        system.log().failure("writing the failed marker", marked.error());
    reachStep(Step::failedMarkerWritten);
    // Started after the failed marker, which the old version may read as it starts; never beside
    // an application that still runs (a prepared copy that failed before it had ended).
    bool relaunched = false;
    if (oldVersionBack && (state.stage == Stage::replace || state.stage == Stage::restart) &&
        (state.waited || !plan.copyBeforeSwap))
        (void)guarded([&] {
            relaunched = relaunchOldVersion(plan, system);
            return Status{};
        });
    (void)guarded([&] {
        system.sleep(rollbackPause);
        return Status{};
    });
    // In "helper_cleanup" the new version ran through its watch and stays.
    return RolledBack{relaunched, oldVersionBack || state.stage == Stage::cleanup};
}

} // namespace

Status performUpdate(options plan, const ProgressCallback& progress, FileSystem& files,
                     UpdateSystem& system, const UpdateContext& context) {
    updateReport* const report = context.report;
    // A directory that is some process's working directory cannot be renamed, and the main
    // application often starts the helper in its install directory: step out of it first.
    (void)guarded([&] {
        leaveWorkingDirectory(system);
        return Status{};
    });

    RunState state;
    Status result =
        guarded([&] { return runSequence(plan, progress, files, system, state, context); });
    bool settled = result.has_value();
    if (!result) {
        system.log().failure("stage " + std::string(stageName(state.stage)) + " failed",
                             result.error());
        const RolledBack rolledBack = rollBack(plan, progress, files, system, state);
        settled = rolledBack.settled;
        if (report) {
            report->reason = stageName(state.stage);
            report->failedStep = state.step;
            report->error = result.error();
            report->relaunched = rolledBack.relaunched;
        }
    }
    // An installation left between two versions keeps its repair for the next sign-in.
    if (plan.armRepair && settled)
        (void)guarded([&] {
            system.disarmRepairs(plan.currentDirectory);
            return Status{};
        });
    if (report)
        report->newVersionExitCode = state.newVersionExitCode;
    return result;
}

} // namespace updater
