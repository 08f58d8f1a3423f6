// The oracle: what must hold of the disk, the status file, the outcome record, the exit codes and
// what the application is told, after every run of a helper, after every start of the
// application, and once everything has settled. It reads the machine as it is (the disk, the
// processes and their lifetimes, the locks) and never what the product says of itself: a step it
// reports, a line it logs.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marker/marker_reader.h"
#include "marker/outcome.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "sim/world.h"

namespace updater::sim {
namespace {

using namespace std::chrono_literals;

constexpr Clock startupWatch = 5s;
constexpr Clock restoreWindow = 30s;
constexpr Clock moveWindow = 30s;
constexpr Clock applicationWait = 120s;

bool has(const std::vector<std::string>& arguments, std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

std::optional<marker> markerIn(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return parseStatusMarker(*text);
}

// Whether the new version a helper started ran through its watch, by its own lifetime: alive for
// the whole 5 s, or (where the helper offered it) confirmed its start before it ended.
bool watchPassed(World& w, const Run& helper) {
    const Process* p = w.findProcess(helper.facts.newVersionPid);
    if (!p)
        return false;
    const Clock watchEnd = p->startedAt + startupWatch;
    const Clock end = p->alive ? never : p->endedAt;
    // Ended at the very end of its watch: the helper may have seen it either way.
    if (end >= watchEnd)
        return true;
    return helper.facts.confirmationOffered && p->confirmsAt <= std::min(end, watchEnd);
}

bool anyWatchPassed(World& w) {
    for (const Run& run : w.runs)
        if (run.kind == RunKind::helper && run.facts.newVersionPid != 0 && watchPassed(w, run))
            return true;
    return false;
}

// Whether the new version standing whole at the install path is an installation: once it ran
// through its watch; or, where a forged marker of a failed clean-up had the recovery keep it,
// as the signed version it was checked to be byte for byte.
bool newVersionCounts(World& w) {
    return anyWatchPassed(w) || (w.statusTamperedWith && w.scenario.signedVersions);
}

// A live helper holds a lock of the plan: a run is at work.
bool helperAtWork(World& w) {
    for (const HeldLock& lock : w.locks)
        if (lock.holder && lock.holder->process && lock.holder->process->alive)
            return true;
    return false;
}

std::string runName(const Run& run) {
    return std::string(run.facts.recover ? "--recover" : "the helper") + " (run " +
           std::to_string(run.index) + ")";
}

// Whether something stood in the way of a run's restore while it tried: a fault, another
// program's doing, a file held open in the install directory or the backup, or a program
// running from the install directory.
bool restoreMetResistance(World& w, const Run& run) {
    const HelperFacts& f = run.facts;
    if (f.faults > f.faultsAtRestore || w.externalChanges > f.changesAtRestore)
        return true;
    const std::string install = w.keyOf(w.install), backup = w.keyOf(w.backup);
    const auto under = [](const std::string& key, const std::string& place) {
        return key == place || key.starts_with(place + "\\");
    };
    for (const World::HoldRecord& hold : w.holdHistory)
        if (hold.from <= f.lastRestoreRefusal && hold.to >= f.firstRestoreRefusal &&
            (under(hold.key, install) || under(hold.key, backup)))
            return true;
    for (const Process& p : w.processes)
        if (p.id != run.pid && p.startedAt <= f.lastRestoreRefusal &&
            (p.alive || p.endedAt >= f.firstRestoreRefusal) &&
            (under(w.keyOf(p.exe), install) || (!p.cwd.empty() && under(w.keyOf(p.cwd), install))))
            return true;
    return false;
}

void checkUpdateEnd(World& w, Run& run, unsigned code) {
    const HelperFacts& f = run.facts;
    const std::optional<std::string> status = w.contentAt(w.status);
    const std::optional<marker> m = markerIn(status);
    const bool statusChanged = status != f.statusBefore;
    const bool installOld = w.isOld(w.install);
    const std::string name = runName(run);
    if (code == 0) {
        if (!w.isNew(w.install))
            w.violation(name + " exits 0 but the new version is not installed -- " + w.stateText());
        if (!watchPassed(w, run))
            w.violation(name + " exits 0 but the new version did not run through its watch");
        if ((w.fake.exists(w.backup) || w.fake.exists(w.removing)) &&
            w.externalChanges == f.externalChangesBefore)
            w.violation(name + " exits 0 but the backup is not gone -- " + w.stateText());
        if (status && !(f.statusHeld || f.statusInterfered || w.statusTamperedWith))
            w.violation(name + " exits 0 but the status file stays -- " + w.stateText());
        if (w.fake.exists(w.staged) && !f.stagedInterfered)
            w.violation(name + " exits 0 but the staged directory stays");
        w.noWayBack = true;
        return;
    }
    if (code != 1) {
        w.violation(name + " exits " + std::to_string(code) + " for a plan the library built");
        return;
    }
    if (!statusChanged)
        return; // held off, refused where no marker may go, or the ready marker not written
    if (w.statusTamperedWith)
        return; // the marker may be another program's
    if (!m || m->Status != "failed" || m->Version != newVersion) {
        if (!f.statusInterfered)
            w.violation(name + " exits 1 and leaves no failed marker of its own -- " +
                        w.stateText());
        return;
    }
    // The reason names what the disk shows.
    const std::string& reason = m->Reason;
    if (reason != "helper_validation" && reason != "helper_cleanup")
        w.failureRecorded = true;
    const bool othersActed = w.externalChanges != f.externalChangesBefore;
    // helper_wait: the application ran on for the whole 120 s of the wait, or the wait failed.
    if (reason == "helper_wait" && !f.waitFaulted) {
        const Process* app = w.findProcess(f.waitedFor);
        if (f.waitStartedAt == never ||
            (app && !app->alive && app->endedAt < f.waitStartedAt + applicationWait))
            w.violation(name + " says helper_wait but the application ended within its wait");
    }
    // Nothing moved: a move aside that was refused was tried for its whole window.
    if (reason == "helper_replace" && !f.movedAside && f.firstMove != never &&
        f.lastMove - f.firstMove < moveWindow)
        w.violation(name + " gave up the move aside after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       f.lastMove - f.firstMove)
                                       .count()) +
                    " ms");
    // The old version back after a rollback is started again where the plan asks for it.
    if ((reason == "helper_replace" || reason == "helper_restart") && f.movedAside && installOld &&
        !w.scenario.copyBeforeSwap && has(run.arguments, "--relaunch-after-rollback") &&
        !f.relaunchTried)
        w.violation(name + " put the old version back but did not start it again");
    if (reason == "helper_validation" || reason == "helper_wait") {
        if (w.treeAt(w.install) != f.installBefore ||
            (!othersActed && w.treeAt(w.backup) != f.backupBefore))
            w.violation(name + " says " + reason + " but the installation changed -- " +
                        w.stateText());
    } else if ((reason == "helper_replace" || reason == "helper_restart") && !f.movedAside) {
        // Nothing moved: the installation is as the run found it.
        if (w.treeAt(w.install) != f.installBefore ||
            (!othersActed && w.treeAt(w.backup) != f.backupBefore))
            w.violation(name + " says " + reason +
                        ", moved nothing, but the installation "
                        "changed -- " +
                        w.stateText());
    } else if (reason == "helper_replace" || reason == "helper_restart") {
        // The old version is back, unless the restore's window ran out with something in its
        // way; then the backup is whole and the install path holds what it held.
        const bool gaveUp = f.firstRestoreRefusal != never &&
                            f.lastRestoreRefusal - f.firstRestoreRefusal >= restoreWindow;
        if (!installOld && !(w.isOld(w.backup) && gaveUp))
            w.violation(name + " says " + reason + " but the old version is not back" +
                        (w.isOld(w.backup) ? " although the restore had time left" : "") + " -- " +
                        w.stateText());
        else if (!installOld) {
            if (w.treeAt(w.install) != f.installAtRestore && !othersActed)
                w.violation(name +
                            " gave up its restore, and the install path holds other than "
                            "it held -- " +
                            w.stateText());
            if (!restoreMetResistance(w, run))
                w.violation(name + " gave up its restore with nothing in its way -- " +
                            w.stateText());
        }
    } else if (reason == "helper_cleanup") {
        if (!w.isNew(w.install) || !watchPassed(w, run))
            w.violation(name +
                        " says helper_cleanup but the new version did not run through its "
                        "watch in the install directory -- " +
                        w.stateText());
        else
            w.noWayBack = true;
    } else {
        w.violation(name + " writes the reason " + reason);
    }
}

void checkRecoveryEnd(World& w, Run& run, unsigned code) {
    const HelperFacts& f = run.facts;
    const std::string name = runName(run);
    const std::optional<marker> m = markerIn(w.contentAt(w.status));
    const bool othersActed = w.externalChanges != f.externalChangesBefore;
    if (code == 1) {
        if (!w.isOld(w.install))
            w.violation(name + " exits 1 (put back) but the old version is not installed -- " +
                        w.stateText());
        if (!f.statusInterfered && !othersActed &&
            (!m || m->Status != "failed" || m->Reason != "helper_replace"))
            w.violation(name + " exits 1 but the status file does not say helper_replace -- " +
                        w.stateText());
        if (m && m->Status == "failed")
            w.failureRecorded = true;
        if (has(run.arguments, "--relaunch-after-rollback") && !f.relaunchTried)
            w.violation(name + " put the old version back but did not start it again");
    } else if (code == 0) {
        if (!w.isOld(w.install) && !w.isNew(w.install))
            w.violation(name + " exits 0 (nothing to restore) but no version is installed -- " +
                        w.stateText());
        if (!othersActed && w.treeAt(w.install) != f.installBefore)
            w.violation(name + " exits 0 (nothing to restore) but moved a version in -- " +
                        w.stateText());
        if (m && m->Status == "ready" && !(f.statusHeld || f.statusInterfered))
            w.violation(name + " exits 0 and leaves the stale ready marker -- " + w.stateText());
    } else if (code == 3) {
        // Touched nothing, except that it may have moved an interrupted restore's set-aside tree
        // back to an empty install path, its documented first step.
        const bool movedBack = !f.installBefore && !w.fake.exists(w.restoreSetAside) &&
                               w.treeAt(w.backup) == f.backupBefore;
        if (!othersActed && !movedBack &&
            (w.treeAt(w.install) != f.installBefore || w.treeAt(w.backup) != f.backupBefore))
            w.violation(name + " exits 3 (nothing touched) but the installation changed -- " +
                        w.stateText());
    } else {
        w.violation(name + " exits " + std::to_string(code));
    }
}

// The record a run leaves beside the status file agrees with what happened.
void checkRecord(World& w, Run& run, unsigned code) {
    const HelperFacts& f = run.facts;
    if (!has(run.arguments, "--write-outcome") && !f.repair)
        return;
    if (f.statusInterfered || f.concurrent || w.scenario.reservedBeforehand == 4)
        return;
    const std::optional<std::string> text = w.contentAt(w.outcome);
    const std::string name = runName(run);
    if (!f.statusLock) {
        if (text != f.recordBefore)
            w.violation(name + " holds no status lock but the outcome record changed");
        return;
    }
    const std::optional<outcomeRecord> record = text ? parseOutcome(*text) : std::nullopt;
    if (!record) {
        w.violation(name + " ended without an outcome record");
        return;
    }
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds)
            w.violation(name + " exits " + std::to_string(code) + ": its outcome record " + what +
                        " -- " + *text);
    };
    expect(record->state == "ended", "does not say ended");
    expect(record->helperProcessId == run.pid, "names another process");
    expect(record->helperExitCode == code, "has another exit code");
    expect(record->run == (f.recover ? "recovery" : "update"), "names another kind of run");
    // A recovery keeps the update's members, its word of the update's relaunch among them.
    expect(f.recover ? (record->relaunched || !f.relaunched) : record->relaunched == f.relaunched,
           "says otherwise whether the old version was started again");
    if (f.recover)
        return;
    const std::optional<marker> m = markerIn(w.contentAt(w.status));
    expect(record->status == (code == 0 ? "succeeded" : "failed"), "has another status");
    if (code == 1 && m && m->Status == "failed" && w.contentAt(w.status) != f.statusBefore &&
        !w.statusTamperedWith)
        expect(record->reason == m->Reason, "gives another reason than the status file");
    const Process* p = w.findProcess(f.newVersionPid);
    const bool endedInWatch = p && !p->alive && p->endedAt <= p->startedAt + startupWatch &&
                              !(f.confirmationOffered && p->confirmsAt < p->endedAt);
    // The exit code of a new version that ended during its watch, where the watch saw it end.
    if (endedInWatch && record->message == "updated application exited during startup")
        expect(record->newVersionExitCode == p->exitCode, "has another exit code of the new "
                                                          "version");
    if (!endedInWatch)
        expect(!record->newVersionExitCode, "has an exit code of a new version that did not end");
}

} // namespace

std::string World::stateText() const {
    const Quiet q(const_cast<World&>(*this));
    const auto describeAt = [&](const std::string& path) -> std::string {
        if (!fake.exists(path))
            return "nothing";
        if (!fake.isDirectory(path))
            return "a file";
        if (isOld(path))
            return "the old version";
        if (isNew(path))
            return "the new version";
        std::string text = "a directory of " + std::to_string(snapshotOf(path).size()) + " entries";
        if (keepAccount()) {
            // Where it differs from the nearer of the two versions.
            const Snapshot have = snapshotOf(path);
            for (const Snapshot* want : {&newSnapshot, &oldSnapshot}) {
                int shown = 0;
                for (const auto& [name, bytes] : have)
                    if (shown < 3 && (!want->contains(name) || want->at(name) != bytes) && ++shown)
                        text +=
                            (shown == 1 ? std::string(want == &newSnapshot ? " (beside the new: "
                                                                           : " (beside the old: ")
                                        : ", ") +
                            "extra or other " + name.substr(0, 60);
                for (const auto& [name, bytes] : *want)
                    if (shown < 6 && !have.contains(name) && ++shown)
                        text += (shown == 1 ? std::string(" (") : ", ") + "missing " +
                                name.substr(0, 60);
                if (shown)
                    text += ")";
            }
        }
        return text;
    };
    const std::optional<std::string> content = contentAt(status);
    const std::optional<marker> m = markerIn(content);
    const std::string statusText =
        !fake.exists(status) ? "no status file"
        : m ? "status " + m->Status + (m->Reason.empty() ? "" : " " + m->Reason) + " " + m->Version
            : "status file unreadable";
    return "install: " + describeAt(install) + "; backup: " + describeAt(backup) +
           "; removal path: " + describeAt(removing) + "; " + statusText;
}

Snapshot World::outside() const {
    // Everything on the machine but the plan's places and the names the helper and the library
    // keep for themselves: their leftovers, locks and copies.
    Snapshot s;
    const std::string statusKey = keyOf(status);
    const std::string places[] = {keyOf(install),  keyOf(staged),          keyOf(backup),
                                  keyOf(removing), keyOf(restoreSetAside), keyOf(newTree)};
    const std::string temp = keyOf(temporary);
    const std::string statusFolder = keyOf(statusDirectory);
    for (const std::string& relative : fake.treeBelow("C:\\")) {
        const std::string path =
            "C:\\" +
            (relative.ends_with('\\') ? relative.substr(0, relative.size() - 1) : relative);
        const std::string key = keyOf(path);
        bool mine =
            key.starts_with(statusKey) || key.starts_with(statusFolder + "\\update-") ||
            (key.starts_with(keyOf(parentPath(install)) + "\\") && key.ends_with(".update-lock")) ||
            key.starts_with(temp + "\\updater-") || key.starts_with(temp + "\\second") ||
            key.starts_with(statusFolder + "\\updater-") || key.starts_with(temp + "\\repair") ||
            key == statusFolder + "\\support.exe";
        for (const std::string& place : places)
            if (key == place || key.starts_with(place + "\\"))
                mine = true;
        if (mine)
            continue;
        const FakeFileSystem::Node* n = fake.find(path);
        s[path] = n->attributes.attributes & fileAttributeDirectory ? "<dir>" : n->content;
    }
    return s;
}

void noteHelperStart(World& w, Run& run) {
    const World::Quiet q(w);
    HelperFacts& f = run.facts;
    f.startedAt = w.now;
    f.repair = has(run.arguments, "--repair");
    f.recover = f.repair || has(run.arguments, "--recover");
    f.installBefore = w.treeAt(w.install);
    if (const FakeFileSystem::Node* n = w.fake.find(w.backup); n && n->order == w.installEntry)
        f.backupHeldInstallAtStart = true;
    f.backupBefore = w.treeAt(w.backup);
    f.preparedTreeBefore = w.fake.exists(w.newTree);
    f.statusBefore = w.contentAt(w.status);
    f.recordBefore = w.contentAt(w.outcome);
    f.externalChangesBefore = w.externalChanges;
    // Two helpers at once: what each leaves beside the status file is not its own alone.
    for (Run* other : w.liveHelpers())
        if (other != &run) {
            other->facts.concurrent = true;
            f.concurrent = true;
        }
}

void checkHelperEnd(World& w, Run& run) {
    const World::Quiet q(w);
    // The status file's writer tries its rename for 2 s: a reader that holds the file longer
    // may make a marker fail, and any reader may keep its removal from working.
    const std::string statusKey = w.keyOf(w.status);
    const std::string stagedKey = w.keyOf(w.staged) + "\\";
    // Readers one after another hold it as long as one reader would: the spans are joined.
    std::vector<std::pair<Clock, Clock>> statusHolds;
    for (const World::HoldRecord& hold : w.holdHistory) {
        if (hold.to < run.facts.startedAt || hold.from > w.now)
            continue;
        if (hold.key == statusKey) {
            run.facts.statusHeld = true;
            statusHolds.emplace_back(hold.from, hold.to);
        }
        // A staged file held open keeps the staged directory from going.
        if (hold.key.starts_with(stagedKey))
            run.facts.stagedInterfered = true;
    }
    std::sort(statusHolds.begin(), statusHolds.end());
    for (std::size_t i = 0; i < statusHolds.size();) {
        const Clock from = statusHolds[i].first;
        Clock to = statusHolds[i].second;
        for (++i; i < statusHolds.size() && statusHolds[i].first <= to; ++i)
            to = std::max(to, statusHolds[i].second);
        if (to - from >= 1900ms)
            run.facts.statusInterfered = true;
    }
    checkDisk(w, "after run " + std::to_string(run.index) + (run.dead ? " (killed)" : ""));
    if (run.dead || !run.facts.exitCode)
        return;
    const unsigned code = *run.facts.exitCode;
    const HelperFacts& f = run.facts;
    // Held off means silent: the run in progress owns the log and the status file.
    if (f.heldOff) {
        if (code != (f.recover ? 3u : 1u))
            w.violation(runName(run) + " was held off but exits " + std::to_string(code));
        if (f.logLines != 0)
            w.violation(runName(run) + " was held off but wrote " + std::to_string(f.logLines) +
                        " lines to the log");
        return;
    }
    if (f.recover)
        checkRecoveryEnd(w, run, code);
    else
        checkUpdateEnd(w, run, code);
    checkRecord(w, run, code);
    // A repair armed for the next sign-in is taken back once the installation holds a version and
    // no backup, and stays armed while it stands between two versions.
    if (f.armed) {
        // Once the new version ran through its watch it stays, its backup left or not.
        const bool settled = (w.isOld(w.install) && !w.isOld(w.backup)) ||
                             (w.isNew(w.install) && (!w.isOld(w.backup) || watchPassed(w, run)));
        const bool armed = w.repairs.contains(w.keyOf(w.install));
        if (settled && armed && f.faults == 0)
            w.violation(runName(run) + " leaves a repair armed beside a settled installation");
        if (!settled && !armed && w.isOld(w.backup))
            w.violation(runName(run) +
                        " takes its repair back while the installation stands "
                        "between two versions -- " +
                        w.stateText());
    }
    // Its writers' temporary files, and what its marker replaced, are gone when the run ends,
    // unless a fault kept one.
    if (f.faults == 0)
        for (const std::string& relative : w.fake.treeBelow(w.statusDirectory))
            for (const char* file :
                 {"update-result.json.tmp-", "update-outcome.json.tmp-", "update-result.json.old-"})
                if (relative.starts_with(file + std::to_string(run.pid)) &&
                    !w.statusFolderBefore.contains(relative))
                    w.violation(runName(run) + " leaves its temporary file " + relative);
    // A tree the run prepared beside the installation that never went in is gone when the run
    // ends (a dead helper's is the next recovery's, or cleanUp's, to remove).
    if (!f.recover && !f.concurrent && w.fake.exists(w.newTree) && !f.spareInterfered &&
        !f.preparedTreeBefore && w.scenario.reservedBeforehand != 5)
        w.violation(runName(run) + " leaves the tree it prepared beside the installation");
    // The diagnostic log ends with the run's exit code, where the plan asked for one (a fault in
    // the checks of its path leaves the run without a log).
    if (has(run.arguments, "--log-file") && !f.concurrent &&
        (f.faults == 0 || !run.logFile.empty())) {
        const std::optional<std::string> log = w.contentAt(w.log);
        const std::string last = "exit code " + std::to_string(code) + "\r\n";
        if (!log || !log->ends_with(last))
            w.violation(runName(run) + " does not end its log with its exit code");
    }
}

void checkDisk(World& w, const std::string& when) {
    const World::Quiet q(w);
    const auto installed = w.treeAt(w.install);
    const bool installOld = installed && *installed == w.oldSnapshot;
    const bool installNew = installed && *installed == w.newSnapshot;
    const bool backupOld = w.isOld(w.backup);
    if (!installOld && !backupOld && !(installNew && newVersionCounts(w)))
        w.violation(when + ": neither the install path nor the backup path holds the old version" +
                    std::string(installNew ? " (the new one stands, its watch never passed)" : "") +
                    " -- " + w.stateText());
    // (Unless another program deleted the status file that told of the failed clean-up: the
    // evidence is gone, and a recovery reads a whole backup as an interrupted update.)
    if (w.noWayBack && installOld && !w.statusTamperedWith)
        w.violation(when +
                    ": the old version is back after a helper said the new one passed its "
                    "watch -- " +
                    w.stateText());
    const bool removalBegan = std::any_of(
        w.runs.begin(), w.runs.end(), [](const Run& r) { return r.facts.stagedRemovalReached; });
    if (!removalBegan && !w.stagedRemovalTried && !w.stagedChangedByOthers &&
        w.treeAt(w.staged) != w.newSnapshot)
        w.violation(when + ": the staged directory changed before the update completed");
    const std::optional<std::string> content = w.contentAt(w.status);
    const std::optional<marker> m = markerIn(content);
    if (content && (!m || (m->Status != "ready" && m->Status != "failed")) && !w.statusTamperedWith)
        w.violation(when + ": the status file is not a complete marker");
    if (m && m->Status == "failed" && m->Version == newVersion &&
        (m->Reason == "helper_wait" || m->Reason == "helper_replace" ||
         m->Reason == "helper_restart") &&
        !installOld && !backupOld)
        w.violation(when + ": a failed marker (" + m->Reason +
                    ") says the old version is back or waits, but neither place holds it -- " +
                    w.stateText());
}

void checkReady(World& w, Run& app, std::uint32_t helperPid) {
    const World::Quiet q(w);
    if (app.dead)
        return;
    const Process* p = w.findProcess(helperPid);
    if (!p || !p->alive || !p->run || !w.holdsALock(*p->run))
        w.violation("application start " + std::to_string(app.index) +
                    " was told ready, but the helper does not run and hold the installation");
}

void checkInspection(World& w, Run& app, const client::LastUpdate& last,
                     std::string_view runningVersion) {
    const World::Quiet q(w);
    if (app.dead)
        return; // a process cut short is told nothing anybody acts on
    const std::string who = "application start " + std::to_string(app.index);
    const bool atWork = helperAtWork(w);
    const bool installNew = w.isNew(w.install);
    const auto wrong = [&](const std::string& what) {
        w.violation(who + " is told " + what + " -- " + w.stateText());
    };
    switch (last.outcome) {
    case client::Outcome::succeeded:
        if (!installNew || runningVersion != newVersion)
            wrong("the update succeeded while the new version is not installed and running");
        else if (atWork)
            wrong("the update succeeded while a helper still works on it");
        break;
    case client::Outcome::failed:
        if (atWork)
            wrong("the update failed while a helper still works on it");
        // A marker another program forged says so of whatever stands there: the library reads
        // no manifest to tell (the recovery does, and the application recovers then).
        else if (last.reason == "helper_cleanup" && !installNew && !w.statusTamperedWith)
            wrong("the clean-up failed while the new version is not installed");
        break;
    case client::Outcome::underWay:
        if (!atWork)
            wrong("an update is under way while no helper holds the installation");
        break;
    case client::Outcome::interrupted:
        if (atWork)
            wrong("the update was interrupted while a helper still works on it");
        else if (!w.isOld(w.backup) && !w.fake.exists(w.status))
            wrong("the update was interrupted with no backup and no marker");
        break;
    case client::Outcome::needsAttention:
        if (!w.spoiled)
            wrong("needsAttention in a world where nothing the helper never makes stands at the "
                  "backup path");
        break;
    case client::Outcome::untrusted:
        wrong("untrusted for its own installation's record");
        break;
    case client::Outcome::none:
        if (atWork)
            wrong("no update while a helper works");
        else if (w.isOld(w.backup))
            wrong("no update while the old version stands at the backup path");
        break;
    }
    if (last.details && last.details->state == "ended" && last.outcome == client::Outcome::failed &&
        last.details->status == "succeeded" && !w.statusTamperedWith)
        wrong("failed while the outcome record says the update succeeded");
}

void checkSettled(World& w) {
    const World::Quiet q(w);
    const auto installed = w.treeAt(w.install);
    const bool installOld = installed && *installed == w.oldSnapshot;
    const bool installNew = installed && *installed == w.newSnapshot;
    if (w.outside() != w.outsideBefore)
        w.violation("something outside the plan's folders changed");
    // needsAttention leaves the installation to a person, and may leave it unrunnable, only in a
    // world the simulation spoiled itself (something the helper never makes at the backup path);
    // even then the old version must stand whole somewhere.
    const bool leftToAPerson = w.lastOutcome == client::Outcome::needsAttention && w.spoiled &&
                               (installOld || w.isOld(w.backup));
    if (!installOld && !(installNew && newVersionCounts(w)) && !leftToAPerson)
        w.violation("after the last start: no runnable installation at the install path -- " +
                    w.stateText());
    const std::optional<marker> m = markerIn(w.contentAt(w.status));
    if (m && m->Status == "ready" && !installNew && !leftToAPerson)
        w.violation("after the last start: a ready marker outlives every helper, the new version "
                    "not installed -- " +
                    w.stateText());
    // helper_cleanup is the one failure that leaves the new version installed. A refused plan
    // (helper_validation) changes nothing, but its marker beside a completed update tells the new
    // version that its own update was refused.
    if (m && m->Status == "failed" && m->Version == newVersion && m->Reason != "helper_cleanup" &&
        installNew && !w.isOld(w.backup))
        w.violation("after the last start: a failed marker " + m->Reason +
                    " beside the new version installed -- " + w.stateText());
    // What the application was told: a failed update once, a completed one never as failed.
    if (installNew && w.memory.failuresTold > 0)
        w.violation("the update completed, but the application was told it failed");
    if (installOld && w.memory.toldSucceeded)
        w.violation("the update did not complete, but the application was told it succeeded");
    // A helper that died before its failed marker leaves its ready marker, which a recovery
    // removes when it finds nothing to restore: the status file then tells nothing (the record
    // says the update never ended). A failed marker a helper wrote must reach the application,
    // unless another program deleted the status file.
    if (installOld && w.failureRecorded && w.memory.failuresTold == 0 && !leftToAPerson &&
        w.lastOutcome != client::Outcome::needsAttention && !w.statusTamperedWith)
        w.violation("the update did not complete, and the application was never told it failed");
    // Settled means clean: nothing of the run is left for a person to tidy (once the application
    // could look, and was not told to leave it to a person).
    if (w.spoiled || w.lastOutcome == client::Outcome::needsAttention || !w.lastStartLooked)
        return;
    std::vector<std::string> left;
    for (const std::string* place : {&w.backup, &w.removing, &w.restoreSetAside, &w.newTree})
        if (w.fake.exists(*place) && !(place == &w.newTree && w.scenario.reservedBeforehand == 5))
            left.push_back(*place);
    // The staged directory goes after a success (the helper's own clean-up, or cleanUp once the
    // record says so).
    const std::optional<std::string> recordText = w.contentAt(w.outcome);
    const std::optional<outcomeRecord> record =
        recordText ? parseOutcome(*recordText) : std::nullopt;
    if (installNew && w.fake.exists(w.staged) && w.scenario.nestedPlan == 0 && record &&
        record->status == "succeeded" && record->version == newVersion)
        left.push_back(w.staged);
    const std::string statusName = "update-result.json";
    for (const std::string& relative : w.fake.treeBelow(w.statusDirectory)) {
        if (relative.find('\\') != relative.size() - 1 && relative.find('\\') != std::string::npos)
            continue;
        const std::string name =
            relative.ends_with('\\') ? relative.substr(0, relative.size() - 1) : relative;
        const bool temporary =
            name.starts_with(statusName + ".tmp-") || name.starts_with(statusName + ".old-") ||
            name.starts_with("update-outcome.json.tmp-") || name.ends_with(".previous");
        // Another user's leftovers from before are the recovery's to remove, and only its.
        if (temporary && name != statusName + ".tmp-999" && name != statusName + ".tmp-7001")
            left.push_back(joinPath(w.statusDirectory, name));
    }
    for (const std::string* parent : {&w.temporary, &w.statusDirectory})
        for (const std::string& relative : w.fake.treeBelow(*parent))
            if (relative.starts_with("updater-") && relative.ends_with('\\') &&
                relative.find('\\') == relative.size() - 1)
                left.push_back(joinPath(*parent, relative));
    for (const std::string& path : left)
        w.violation("settled, but left behind: " + path + " -- " + w.stateText());
}

void checkArmedRepairs(World& w) {
    const World::Quiet q(w);
    for (const Run& run : w.runs) {
        if (run.kind != RunKind::helper || run.facts.armFaulted || !run.facts.movedAside ||
            !has(run.arguments, "--arm-repair") || !run.dead || run.deadClock < w.lastSignIn ||
            w.spoiled)
            continue;
        // As at a run's end: once the new version ran through its watch it stays, its backup
        // left or not.
        const bool between =
            !w.isOld(w.install) &&
            !(w.isNew(w.install) && (!w.fake.exists(w.backup) || watchPassed(w, run)));
        if (between && !w.repairs.contains(w.keyOf(w.install)))
            w.violation("sign-in: helper run " + std::to_string(run.index) +
                        " armed a repair and died, but none is armed -- " + w.stateText());
    }
}

} // namespace updater::sim
