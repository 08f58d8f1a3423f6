// The simulation's run of one scenario: the machine laid out, the user's day (the application
// updates, then is started again and again, as a user would), the other programs' doings at the
// calls the scenario names, and the oracle's last look once everything has settled.

#include "sim/simulation.h"

#include <algorithm>
#include <limits>

#include "client.h"
#include "manifest/keys.h"
#include "manifest/manifest.h"
#include "manifest/tree.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"
#include "sim/world.h"
#include "update/steps.h"

namespace updater::sim {

using namespace std::chrono_literals;
using testing::FakeCryptography;
using testing::FakeSigning;

namespace {

const char* stepName(Step step) {
    switch (step) {
    case Step::readyWritten:
        return "ready-written";
    case Step::prepared:
        return "new-tree-prepared";
    case Step::swappedIn:
        return "swapped-in";
    case Step::waited:
        return "waited";
    case Step::movedAside:
        return "moved-aside";
    case Step::fileCopied:
        return "file-copied";
    case Step::copied:
        return "copied";
    case Step::newVersionStarted:
        return "new-version-started";
    case Step::watchPassed:
        return "watch-passed";
    case Step::backupRenamed:
        return "backup-renamed";
    case Step::backupRemoved:
        return "backup-removed";
    case Step::stagedRemoved:
        return "staged-removed";
    case Step::restoreSetAside:
        return "restore-set-aside";
    case Step::restored:
        return "restored";
    case Step::setAsideRemoved:
        return "set-aside-removed";
    case Step::failedMarkerWritten:
        return "failed-marker-written";
    }
    return "?";
}

// The steps name where a run is, for the account and the fault points, and when the removal of
// the staged directory has begun: the oracle takes nothing else from them.
void recordStep(Step step, std::size_t count) {
    Run* run = currentRun();
    if (!run)
        return;
    run->lastStep = stepName(step);
    run->stepsReached |= 1u << static_cast<unsigned>(step);
    if (step == Step::fileCopied)
        run->lastStep += ":" + std::to_string(count);
    if (step == Step::backupRemoved && !run->dead)
        run->facts.stagedRemovalReached = true;
}

// The pending work of `run` due by its call `call` (all of it for INT_MAX).
void runPending(World& w, Run& run, int call) {
    std::vector<std::function<void()>> due;
    for (auto it = w.pending.begin(); it != w.pending.end();) {
        bool now = false;
        if (it->run == &run) {
            const World::Quiet q(w);
            now = it->when ? it->when() : it->call <= call;
        }
        if (now) {
            due.push_back(std::move(it->action));
            it = w.pending.erase(it);
        } else {
            ++it;
        }
    }
    w.externalChanges += static_cast<int>(due.size());
    const World::Quiet q(w);
    for (auto& action : due)
        action();
}

std::vector<std::string> filesBelow(const World& w, const std::string& root, bool directories) {
    std::vector<std::string> found;
    for (const std::string& relative : w.fake.treeBelow(root))
        if (relative.ends_with('\\') == directories)
            found.push_back(root + "\\" +
                            (directories ? relative.substr(0, relative.size() - 1) : relative));
    return found;
}

// One event; true when it started a program whose code runs, which should then go first.
bool happen(World& w, Run& run, const Event& e, std::size_t index) {
    // A plan nested inside the install directory is refused before anything is touched: its
    // staged tree or status folder is part of the installation, and nobody changes it.
    if (w.scenario.nestedPlan != 0 &&
        (e.kind == EventKind::linkSwap || e.kind == EventKind::stagedChange ||
         e.kind == EventKind::statusBlocked || e.kind == EventKind::statusVanishes ||
         e.kind == EventKind::forgedMarker))
        return false;
    const Clock duration = std::chrono::milliseconds(e.durationMs);
    const auto later = [&](std::function<void()> action) {
        if (e.lengthCalls > 0)
            w.pending.push_back(World::Pending{&run, run.calls + e.lengthCalls, std::move(action)});
    };
    switch (e.kind) {
    case EventKind::kill:
        if (w.scenario.killTakesAll)
            w.cutPower();
        else
            w.kill(run);
        return false;
    case EventKind::powerCut:
        w.cutPower();
        return false;
    case EventKind::scannerHold: {
        // A file of the old version, wherever it stands now, or of the staged tree.
        std::vector<std::string> candidates;
        for (const std::string* root : {&w.install, &w.backup, &w.staged})
            for (std::string& path : filesBelow(w, *root, false))
                candidates.push_back(std::move(path));
        if (candidates.empty())
            return false;
        const std::string path = candidates[e.pick % candidates.size()];
        Hold& h = w.holds.emplace_back();
        h.key = w.keyOf(path);
        h.endAt = w.now + duration;
        h.handle = std::make_unique<FakeFileSystem::HeldOpen>(w.fake.holdOpen(path));
        w.holdHistory.push_back({h.key, w.now, h.endAt});
        w.note("  holds " + path + " for " + std::to_string(e.durationMs) + " ms");
        return false;
    }
    case EventKind::statusReaderHold: {
        if (!w.fake.exists(w.status))
            return false;
        Hold& h = w.holds.emplace_back();
        h.key = w.keyOf(w.status);
        h.endAt = w.now + duration;
        h.handle = std::make_unique<FakeFileSystem::HeldOpen>(w.fake.holdOpen(w.status));
        w.holdHistory.push_back({h.key, w.now, h.endAt});
        return false;
    }
    case EventKind::programFromInstall: {
        // Some program shipped in the install directory (its helper tool, a second copy of
        // the application started by the user).
        const std::vector<std::string> exes = filesBelow(w, w.install, false);
        if (exes.empty())
            return false;
        const std::string exe = exes[e.pick % exes.size()];
        w.startProcess(exe, (e.pick & 1) ? w.install : std::string(), false, false,
                       w.now + duration);
        return false;
    }
    case EventKind::strayAtBackup:
    case EventKind::strayAtRemoving:
    case EventKind::strayAtInstall: {
        const std::string& place = e.kind == EventKind::strayAtBackup     ? w.backup
                                   : e.kind == EventKind::strayAtRemoving ? w.removing
                                                                          : w.install;
        // At the install path: the moment it is free (the install directory moved aside), as a
        // program that writes there would.
        if (e.kind == EventKind::strayAtInstall && w.fake.exists(place)) {
            w.pending.push_back(
                World::Pending{&run, 0,
                               [&w, &run, e, index] {
                                   w.note("a directory appears at the install path, now free");
                                   (void)happen(w, run, e, index);
                               },
                               [&w] { return !w.fake.exists(w.install); }});
            return false;
        }
        if (w.fake.exists(place))
            return false;
        if (e.kind == EventKind::strayAtBackup)
            w.spoiled = true;
        if (e.kind == EventKind::strayAtBackup && (e.pick % 3) == 2)
            w.fake.addFile(place, "not a backup");
        else if ((e.pick % 3) == 1)
            w.fake.addFile(place + "\\stray.txt", "stray");
        else
            w.fake.addDirectory(place);
        // It goes later only if what stands there is still the stray itself: whatever else
        // has come to that path since (a restored installation) is not its to remove.
        const std::string where = place;
        const bool isFile = !w.fake.isDirectory(place);
        const Snapshot made = w.snapshotOf(place);
        later([&w, where, isFile, made] {
            if (!w.fake.exists(where) || w.fake.isDirectory(where) == isFile ||
                (!isFile && w.snapshotOf(where) != made))
                return;
            w.note("the stray at " + where + " goes");
            (void)w.fake.removeTree(where);
        });
        return false;
    }
    case EventKind::linkSwap: {
        // The staged folder is the user's to write: any entry of it may become a junction or a
        // link to a folder elsewhere, the moment the helper acts.
        // A folder most often: a junction in the tree is what would lead a copy elsewhere.
        std::vector<std::string> entries = filesBelow(w, w.staged, (e.pick >> 12) % 10 < 7);
        if (entries.empty())
            entries = filesBelow(w, w.staged, false);
        if (entries.empty())
            return false;
        const std::string path = entries[e.pick % entries.size()];
        const bool directory = w.fake.isDirectory(path);
        // Moved out of the way in one rename, which an open file refuses, as Windows does.
        if (!w.fake.moveEntry(path, path + ".swapped"))
            return false;
        const std::string victim = R"(C:\Users\user\Documents\victim)";
        w.fake.addLink(path, directory ? victim : victim + R"(\secret.txt)",
                       directory
                           ? ((e.pick >> 8) % 10 < 7 ? FakeFileSystem::LinkKind::junction
                                                     : FakeFileSystem::LinkKind::directorySymlink)
                           : FakeFileSystem::LinkKind::fileSymlink);
        w.stagedChangedByOthers = true;
        for (Run* helper : w.liveHelpers())
            helper->facts.stagedInterfered = true;
        w.note("  " + path + " is now a link to " + victim);
        return false;
    }
    case EventKind::stagedChange: {
        // Another program replaces, removes or adds a staged file; while the copy reads one,
        // nobody may replace or remove it.
        const std::vector<std::string> files = filesBelow(w, w.staged, false);
        if (files.empty())
            return false;
        const std::string path = files[e.pick % files.size()];
        const int variant = static_cast<int>((e.pick >> 8) % 3);
        bool changed = false;
        if (variant == 0) {
            // Other bytes of the same length: only the digest can tell.
            std::string bytes = w.fake.contentOf(path);
            for (char& c : bytes)
                c = static_cast<char>(c ^ 0x5A);
            if (bytes.empty())
                bytes = "x";
            const std::string replacement = path + ".new";
            w.fake.addFile(replacement, bytes);
            changed = w.fake.rename(replacement, path, Replace::existingFile).has_value();
            if (!changed)
                (void)w.fake.removePath(replacement);
        } else if (variant == 1) {
            changed = w.fake.removePath(path).has_value();
        } else {
            w.fake.addFile(joinPath(parentPath(path), "added.dll"), "an added file");
            changed = true;
        }
        if (changed) {
            w.stagedChangedByOthers = true;
            for (Run* helper : w.liveHelpers())
                helper->facts.stagedInterfered = true;
            w.note("  " + path +
                   (variant == 0   ? " is replaced"
                    : variant == 1 ? " is removed"
                                   : " gets a new file beside it"));
        }
        return false;
    }
    case EventKind::forgedMarker:
        // The status folder is the user's to write: a marker saying the clean-up failed, which
        // would have the new version stay and the backup go. Where versions are not signed the
        // helper takes that word when the install directory holds the executable
        // (docs/recovery.md): only the other moments are drawn there.
        if (w.scenario.nestedPlan != 0)
            return false;
        // Unsigned: only while no helper runs (a restore may have set the install directory
        // aside for a moment) and the install directory holds no executable.
        if (!w.scenario.signedVersions &&
            (w.fake.exists(joinPath(w.install, executable)) ||
             std::any_of(w.runs.begin(), w.runs.end(), [](const Run& r) {
                 return r.kind == RunKind::helper && !r.dead && !r.ending;
             })))
            return false;
        w.fake.addFile(w.status,
                       R"({"status":"failed","version":"2.0.0","reason":"helper_cleanup"})");
        w.spoiled = true;
        w.statusTamperedWith = true;
        return false;
    case EventKind::statusBlocked:
        // Another user's entry in place of the status file: what the writer must replace
        // without losing it.
        if (w.fake.isDirectory(w.status) ||
            (w.fake.exists(w.status) && !w.fake.removePath(w.status)))
            return false;
        if (e.pick & 1)
            w.fake.addFile(w.status, "{}", fileAttributeArchive | fileAttributeReadOnly);
        else
            w.fake.addDirectory(w.status);
        w.statusTamperedWith = true;
        return false;
    case EventKind::statusVanishes:
        if (w.fake.isDirectory(w.status) || !w.fake.exists(w.status))
            return false;
        if (w.fake.removePath(w.status))
            w.statusTamperedWith = true;
        return false;
    case EventKind::secondHelper: {
        // A second helper whose whole run falls before the update's helper takes its locks
        // completes the update; the first then refuses a plan whose staged directory is gone,
        // truthfully, beside the completed update. That is outside what the product can be asked
        // to survive (docs/reliability.md, "Not modelled"): the second comes once the first
        // holds its locks.
        if (run.kind == RunKind::helper && run.index == 0 && !run.locksTaken) {
            w.note("  deferred until run 0 holds its locks");
            w.afterLocks.push_back(index);
            return false;
        }
        // Nor one that starts once the update is over, ended or cut short by a kill or a power
        // cut at this very call: its plan is refused (the staged directory is gone, or the
        // version stands) and says so, as a refused plan must.
        const auto update = std::find_if(w.runs.begin(), w.runs.end(), [](const Run& r) {
            return r.kind == RunKind::helper && r.index == 0;
        });
        if (update == w.runs.end() || update->dead || update->actor->finished())
            return false;
        // Nor one drawn while the update's helper does its last acts (its clean-up after the
        // watch, or the failed marker of its rollback): those take a few calls and no time, so
        // the second would ask for the locks only once they were free again, and refuse the
        // plan beside the finished update (two helpers for one update in the same moment).
        constexpr auto reached = [](const Run& r, Step step) {
            return (r.stepsReached >> static_cast<unsigned>(step) & 1u) != 0;
        };
        if (reached(*update, Step::watchPassed) || reached(*update, Step::failedMarkerWritten))
            return false;
        startSecondHelper(w);
        return true;
    }
    case EventKind::nextStartDuring: {
        const std::string exe = joinPath(w.install, executable);
        const FakeFileSystem::Node* n = w.fake.find(exe);
        if (!n || !(n->content.starts_with("new-exe") || n->content.starts_with("old-exe")))
            return false;
        Process& p = w.startProcess(exe, w.install, true, n->content.starts_with("new-exe"), never);
        w.spawnApplication(AppRole::meanwhile, &p);
        return true;
    }
    case EventKind::count:
        break;
    }
    return false;
}

} // namespace

void runEvents(World& w, Run& run) {
    runPending(w, run, run.calls);
    const auto& events = w.scenario.events;
    const bool application = run.kind == RunKind::application;
    bool yield = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        const bool due =
            e.atStep >= 0 ? (run.stepsReached >> e.atStep & 1u) != 0 : e.call == run.calls;
        if (e.application != application || e.run != run.index || !due || w.eventsDone.contains(i))
            continue;
        w.eventsDone.insert(i);
        ++w.externalChanges;
        w.note(std::string(eventText(e.kind)) + " (" + (application ? "start " : "run ") +
               std::to_string(e.run) + ", call " + std::to_string(e.call) + ", after step " +
               run.lastStep + ")");
        const World::Quiet q(w);
        yield = happen(w, run, e, i) || yield;
    }
    // A program started here runs before this call goes on.
    if (yield)
        w.wait(run, w.now);
}

std::vector<std::string> helperArguments(World& w, bool recover, int spelling) {
    const std::string programFiles = R"(C:\Program Files)";
    std::string install = w.install;
    switch (spelling) {
    case 1:
        for (char& c : install)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        break;
    case 2:
        install = w.programFilesAlias + w.install.substr(programFiles.size());
        break;
    case 3:
        install = R"(C:\PROGRA~1)" + w.install.substr(programFiles.size());
        break;
    case 4:
        install = R"(C:\PROGRA~1\APPFOL~1)";
        break;
    default:
        break;
    }
    client::Plan plan{install,  w.staged, std::string(newVersion), std::string(executable),
                      w.status, true};
    std::vector<std::string> arguments =
        recover ? client::recoveryArguments(plan, w.log)
                : client::updateArguments(plan, w.runs.front().pid, w.log);
    // The 8.3 name stands for the install folder alone: its backup is the long form's.
    if (spelling == 4)
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "--backup-directory")
                arguments[i + 1] = R"(C:\PROGRA~1)" + w.backup.substr(programFiles.size());
    arguments.emplace_back("--write-outcome");
    return arguments;
}

void startSecondHelper(World& w) {
    const std::string image = w.temporary + R"(\second\updater.exe)";
    {
        const World::Quiet q(w);
        if (!w.fake.exists(image))
            w.fake.addFile(image, "helper");
    }
    Run& second =
        w.spawnHelper(helperArguments(w, false, w.scenario.secondHelperSpelling), {}, image);
    w.note("  helper run " + std::to_string(second.index) + " starts" +
           (w.scenario.secondHelperSpelling ? " (the install path spelled otherwise)" : ""));
}

namespace {

// --- the machine laid out --------------------------------------------------------------------
void layOut(FakeFileSystem& fake, const std::string& root, const std::vector<TreeEntry>& tree) {
    fake.addDirectory(root);
    for (const TreeEntry& e : tree) {
        const std::string path = root + "\\" + e.path;
        if (e.directory)
            fake.addDirectory(path);
        else
            fake.addFile(path, e.content,
                         fileAttributeArchive | (e.readOnly ? fileAttributeReadOnly : 0));
    }
}

// The publisher's signature of the tree at `root` as it stands (updater-manifest sign), with the
// stand-in cryptography.
void signTree(World& w, const std::string& root, std::string_view version) {
    const World::Quiet q(w);
    const TreeResult<std::vector<ManifestEntry>> entries = describeTree(w.fake, root, w.crypto);
    if (!entries)
        return;
    const Manifest manifest{"Tool", std::string(version), std::string(executable), *entries};
    const Result<std::string> body = encodeManifestBody(manifest);
    const PrivateKey signer = FakeSigning::keyNumber(1);
    const Result<KeyId> id = keyIdOf(signer.publicKey, w.crypto);
    if (!body || !id)
        return;
    const Signature signature =
        FakeCryptography::signatureFor(signer.publicKey, FakeCryptography::digestOf(*body));
    w.fake.addFile(joinPath(root, manifestFileName), encodeManifestFile(*body, *id, signature));
}

void buildWorld(World& w) {
    const Scenario& s = w.scenario;
    w.install = R"(C:\Program Files\)" + s.appName;
    // A plan nested through another spelling has its staged directory, or its status file,
    // inside the install directory (the application spells it through the alias drive).
    w.backup = w.install + ".update-backup-2.0.0";
    w.removing = w.backup + ".removing";
    w.restoreSetAside = w.install + ".update-restore-2.0.0";
    w.newTree = w.install + ".update-new-2.0.0";
    const std::string dataFolder = s.statusPlace == 0
                                       ? R"(C:\ProgramData\)" + s.appName
                                       : R"(C:\Users\user\AppData\Local\)" + s.appName;
    w.statusDirectory = s.nestedPlan == 2 ? w.install + R"(\state)" : dataFolder;
    // The application stages inside the status file's folder, as the guide has it; a staged
    // directory elsewhere (the nested plans') is the application's own to remove.
    w.staged = s.nestedPlan == 1 ? w.install + R"(\staged-2.0.0)" : dataFolder + R"(\staged-2.0.0)";
    w.status = w.statusDirectory + R"(\update-result.json)";
    w.outcome = w.statusDirectory + R"(\update-outcome.json)";
    w.log = w.statusDirectory + R"(\update-log.txt)";
    w.temporary = R"(C:\Users\user\AppData\Local\Temp)";
    w.userData = R"(C:\Users\user\AppData\Local)";
    w.programFilesAlias = "Y:";
    FakeFileSystem& fake = w.fake;
    const World::Quiet q(w);
    fake.addDirectory(R"(C:\Windows\system32)");
    fake.addDirectory(w.temporary);
    fake.addFile(R"(C:\Program Files\Other\other.exe)", "another program");
    fake.addFile(R"(C:\ProgramData\)" + s.appName + R"(\settings.ini)", "[user]\r\ntheme=dark\r\n");
    fake.addFile(R"(C:\Program Files\)" + s.appName + R"(.update-backup-1.9.0\Tool.exe)",
                 "an older backup");
    // What a link swapped into the staged tree points at: the user's own files, which nothing
    // of the update may read into the installation, change or remove.
    fake.addFile(R"(C:\Users\user\Documents\victim\secret.txt)", "the user's secret");
    fake.addFile(R"(C:\Users\user\Documents\victim\inner\notes.txt)", "the user's notes");
    fake.addDirectory(w.statusDirectory);
    layOut(fake, w.install, s.oldTree);
    layOut(fake, w.staged, s.newTree);
    fake.addFile(joinPath(w.install, helperName), "helper of 1.0.0");
    fake.addFile(joinPath(w.staged, helperName), "helper of 2.0.0");
    // The copy the application keeps for recoveries.
    fake.addFile(joinPath(w.statusDirectory, helperName), "helper of 1.0.0");
    if (s.signedVersions) {
        // The installation opted in: both versions ship the trust file, each tree signed whole.
        for (const std::string* root : {&w.install, &w.staged}) {
            const PublicKey key = FakeSigning::keyNumber(1).publicKey;
            fake.addFile(joinPath(*root, trustedKeysFileName),
                         encodeTrustedKeys(std::vector<PublicKey>{key}));
        }
        signTree(w, w.install, oldVersion);
        signTree(w, w.staged, newVersion);
    }
    // A staged or status folder inside a signed installation makes it a tree its manifest does
    // not name: no version by the helper's rule, which a person looks at.
    w.spoiled = s.strayBeforehand != 0 || (s.signedVersions && s.nestedPlan != 0);
    if (s.secondHelperSpelling >= 2 || s.planSpelling >= 2 || s.nestedPlan != 0 ||
        s.statusSpelling == 2) {
        // Other names of the same folders, which every operation follows.
        fake.aliases[R"(Y:\)"] = R"(C:\Program Files)";
        fake.shortNames[R"(C:\PROGRA~1)"] = R"(C:\Program Files)";
        fake.shortNames[R"(C:\PROGRA~2)"] = R"(C:\ProgramData)";
        fake.shortNames[R"(C:\Program Files\APPFOL~1)"] = w.install;
    }
    switch (s.strayBeforehand) {
    case 1:
        fake.addDirectory(w.backup);
        break;
    case 2:
        fake.addFile(w.backup + R"(\notes.txt)", "stray");
        break;
    case 3:
        fake.addFile(w.backup, "stray file");
        break;
    default:
        break;
    }
    if (s.removingLeftover)
        fake.addFile(w.removing + R"(\data\part.bin)", "half removed");
    if (s.temporaryStatusLeftover)
        fake.addFile(w.status + ".tmp-999", "{\"status\":\"re");
    switch (s.reservedBeforehand) {
    case 1:
        fake.addFile(w.status + ".update-lock", "another user's file");
        break;
    case 2:
        fake.addFile(w.status,
                     "{\"status\":\"failed\",\"version\":\"0.9.0\",\"reason\":\"helper_wait\"}",
                     fileAttributeArchive | fileAttributeReadOnly);
        break;
    case 3:
        fake.addDirectory(w.status);
        break;
    case 4:
        fake.addDirectory(w.outcome);
        break;
    case 5:
        fake.addFile(w.newTree + R"(\left.txt)", "a leftover");
        break;
    case 6:
        fake.addFile(w.status + ".tmp-7001", "someone's file");
        break;
    default:
        break;
    }
    w.installEntry = fake.find(w.install)->order;
    for (const std::string& relative : fake.treeBelow(w.statusDirectory))
        w.statusFolderBefore.insert(relative);
    w.oldSnapshot = w.snapshotOf(w.install);
    w.newSnapshot = w.snapshotOf(w.staged);
    w.outsideBefore = w.outside();
}

// Every program the user runs on the machine: the application's instances.
void closeApplications(World& w) {
    for (Process& p : w.processes)
        if (p.alive && p.application)
            w.endProcess(p, 0);
}

// The application as the user starts it from its install directory, or, with no executable
// there, a support script from elsewhere.
Run& startApplication(World& w) {
    const std::string exe = joinPath(w.install, executable);
    const FakeFileSystem::Node* n = nullptr;
    {
        const World::Quiet q(w);
        n = w.fake.find(exe);
    }
    if (n && (n->content.starts_with("new-exe") || n->content.starts_with("old-exe"))) {
        Process& p = w.startProcess(exe, w.install, true, n->content.starts_with("new-exe"), never);
        return w.spawnApplication(AppRole::later, &p);
    }
    return w.spawnApplication(AppRole::support, nullptr);
}

// The repairs armed for the next sign-in run, each a helper with --repair and its record.
void signIn(World& w, Run& user) {
    w.signInDue = false;
    checkArmedRepairs(w);
    w.lastSignIn = w.now;
    for (const auto& [install, record] : std::map<std::string, std::string>(w.repairs)) {
        w.note("sign-in: an armed repair runs");
        Run& repair = w.spawnHelper({"--repair"}, record, w.temporary + R"(\repair\updater.exe)");
        w.userWaits(user, w.now + 600s, [&] { return repair.actor->finished(); });
    }
}

void waitForHelpers(World& w, Run& user, Clock limit) {
    w.userWaits(user, limit, [&] { return w.liveHelpers().empty(); });
}

} // namespace

void userMain(World& w, Run& user) {
    Run& updater = w.runs.front();
    // The update: the application starts the helper and exits once it is ready (or goes on);
    // the helper works; the user waits for both.
    w.userWaits(user, w.now + 200s, [&] {
        return (!updater.process->alive || updater.startupDone) && w.liveHelpers().empty();
    });
    closeApplications(w);
    waitForHelpers(w, user, w.now + 400s);
    checkDisk(w, "after the update");
    // Then the application's next starts, each acting on what it finds; the last ones come after
    // every program has had time to end, with no fault left, and after a sign-in.
    for (int round = 0; round < 12; ++round) {
        const bool settling = round >= 6;
        const Clock pause = settling
                                ? Clock(200s)
                                : Clock(std::chrono::seconds(
                                      1 + (static_cast<int>(w.scenario.seed >> 8) + round) % 40));
        w.userWaits(user, w.now + pause, [] { return false; });
        closeApplications(w);
        waitForHelpers(w, user, w.now + 400s);
        if (w.signInDue || round == 6)
            signIn(w, user);
        const int changesBefore = w.externalChanges;
        Run& app = startApplication(w);
        w.userWaits(user, w.now + 600s, [&] {
            return (app.startupDone || app.actor->finished()) && w.liveHelpers().empty();
        });
        checkDisk(w, "after start " + std::to_string(app.index));
        // A start cut short, or one that met a fault, may have left its work undone.
        const bool again = app.lookAgain || app.dead || w.externalChanges != changesBefore;
        w.lastStartLooked = !again;
        if (!app.recovered && !again) {
            if (settling)
                break;
            round = std::max(round, 5);
        }
    }
    checkSettled(w);
    closeApplications(w);
}

Outcome runScenario(const Scenario& scenario, bool keepAccount) {
    World w(scenario, keepAccount);
    buildWorld(w);
    setStepHook(&recordStep);
    // The application runs from its install directory until the helper is ready.
    Process& app = w.startProcess(joinPath(w.install, executable), w.install, true, false, never);
    w.spawnApplication(AppRole::updater, &app);
    w.spawnUser();
    w.scheduler.run([&](const std::vector<Actor*>& waiting) {
        // Whatever still waits once the user is done is ended, as the machine goes down.
        for (Run& run : w.runs)
            for (Actor* actor : waiting)
                if (run.actor == actor) {
                    if (run.process)
                        w.endProcess(*run.process, 0);
                    run.dead = true;
                    run.deadClock = w.now;
                    w.wakeUp(run);
                }
    });
    // The hook stays: it is one for every thread and looks only at the running thread's run.
    return std::move(w.out);
}

bool hasViolations(const Outcome& outcome) {
    return !outcome.violations.empty();
}

} // namespace updater::sim
