/*
 * Runs the simulated machine that helpers, application starts and the user act on. A file system
 * call made by a helper or an application goes through the fake's hook to onCallFailure and
 * beforeCall, which count it, let planned events happen and decide whether it fails. Each run is
 * an actor of the scheduler and waits on one virtual clock, which advanceTo moves on, ending the
 * programs and holds that are due. Death is a flag on the run: its code goes on to its end while
 * its calls fail. Process, run and lock records point at one another, so the order in which they
 * are taken down matters.
 */
#include "sim/world.h"

#include <algorithm>
#include <limits>

#include "plan/run_lock.h"
#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "platform/win32_numbers.h"

namespace updater::sim {
namespace {

// Each actor's function sets this before anything else, and the file system hook reads it through
// currentRun to know whose call it is looking at.
thread_local Run* runningRun = nullptr;

// The key the simulation compares paths by: the product's own case folding, which an ASCII text
// (most of them) does not need.
std::string foldCase(std::string_view text) {
    // A byte with its high bit set belongs to a character outside ASCII, so one such byte sends
    // the whole text to the product's folding.
    if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }))
        return toCaseFolded(text);
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// What a helper leaves when its machine stops before the system could delete its lock: a hidden
// entry of no bytes, never a link.
bool looksLikeALock(const FakeFileSystem::Node& n) {
    // A hidden directory passes whatever it holds, since the test for no bytes applies to files
    // only.
    const std::uint32_t a = n.attributes.attributes;
    return (a & fileAttributeReparsePoint) == 0 && (a & fileAttributeHidden) != 0 &&
           ((a & fileAttributeDirectory) != 0 || n.content.empty());
}

// A path for the account: a copy of the helper the library made is named after a counter of the
// library's process (whatever seeds ran before), so its name is left out.
std::string shown(const std::string& path) {
    // The test is on the name of the folder the file lies in, not on the file's own name.
    const std::string parent = lastElement(parentPath(path));
    if (parent.starts_with("updater-"))
        return "a copy of the helper";
    return path;
}

} // namespace

Run* currentRun() {
    return runningRun;
}

// The scheduler reads and moves the time through these three callbacks alone, so `now` is the
// single clock of the machine. They capture this object, as the hook below does, so a World must
// stay where it was built.
World::World(const Scenario& s, bool keepAccount)
    : scenario(s), scheduler([this] { return now; }, [this] { return nextTimer(); },
                             [this](Clock to) { advanceTo(to); }),
      keepAccount_(keepAccount) {
    fake.keepJournal = false;
    fake.flushMethod = s.batchFlush ? FlushMethod::batch : FlushMethod::eachFile;
    // An empty answer lets the call go on. Calls made while `quiet` is set, by the user, or
    // outside any run are neither counted nor failed, so the world can look at its own disk
    // without shifting the call numbers that faults and events are planned for.
    fake.hook = [this](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (quiet)
            return std::nullopt;
        Run* run = currentRun();
        if (!run || run->kind == RunKind::user)
            return std::nullopt;
        return onCallFailure(*run, op, path);
    };
}

// The hook captures this object, so it is taken off before the members are destroyed and nothing
// they do on the way down can call back into it.
World::~World() {
    fake.hook = nullptr;
}

// Times are counted from one hour on the world's clock: a `now` of 1 h and 250 ms reads "250 ms".
std::string World::timeText() const {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(now - std::chrono::hours(1))
                   .count()) +
           " ms";
}

// --- calls ---------------------------------------------------------------------------------------
std::optional<std::uint32_t> World::onCallFailure(Run& run, FsOp op, std::string_view path) {
    // The facts are noted before the call is decided. A move aside is therefore seen at the
    // helper's next call after it, and an attempt to rename the install directory sets firstMove
    // and lastMove even when that call then fails.
    if (run.kind == RunKind::helper && !run.dead) {
        // keyOf takes a Quiet of its own while this one is alive, so they must nest.
        const Quiet q(*this);
        // Whether the install directory's own entry stands at the backup path: the move aside
        // happened, whatever the run says of it.
        if (!run.facts.movedAside && !run.facts.backupHeldInstallAtStart)
            if (const FakeFileSystem::Node* n = fake.find(backup); n && n->order == installEntry)
                run.facts.movedAside = true;
        if (op == FsOp::rename && keyOf(path) == keyOf(install)) {
            if (run.facts.firstMove == never)
                run.facts.firstMove = now;
            run.facts.lastMove = now;
        }
    }
    if (std::optional<Error> e = beforeCall(run, fsOpName(op), path, plausibleCodes(op)))
        return e->win32Code();
    // Windows refuses to move a directory while a file below it is open (error 5); Wine does not,
    // and the fake follows Wine. The simulated machine is Windows.
    if (op == FsOp::rename) {
        // This comes after beforeCall, so the call is already counted and a planned fault takes
        // precedence over the refusal.
        const Quiet q(*this);
        if (fake.isDirectory(path) && somethingHeldBelow(path))
            return errorAccessDenied;
    }
    return std::nullopt;
}

namespace {

// Whether `path` lies at or below `place`, as the machine's keys compare them.
bool under(const World& w, std::string_view path, const std::string& place) {
    // The separator added to the root keeps neighbours apart: c:\app2 is not below c:\app, though
    // its text starts the same way.
    const std::string key = w.keyOf(path);
    const std::string root = w.keyOf(place);
    return key == root || key.starts_with(root + "\\");
}

// A fault or another program in the way of a helper's work: what the oracle may then not expect
// of it.
void noteInterference(World& w, Run& run, std::string_view path) {
    if (run.kind != RunKind::helper || path.empty())
        return;
    // The places are tested one by one rather than as alternatives, because one may lie inside
    // another and a path may then count for several.
    const World::Quiet q(w);
    if (under(w, path, w.statusDirectory))
        run.facts.statusInterfered = true;
    if (under(w, path, w.staged))
        run.facts.stagedInterfered = true;
    if (under(w, path, w.restoreSetAside) || under(w, path, w.removing) ||
        under(w, path, w.newTree))
        run.facts.spareInterfered = true;
}

} // namespace

// Returns the error the call must fail with, or nothing if it may go on. The order is fixed: count
// the call, let events happen, continue a lasting fault, then look for a new one.
std::optional<Error> World::beforeCall(Run& run, std::string_view op, std::string_view path,
                                       std::span<const std::uint32_t> codes) {
    // Counted first, so the first call is number 1, as the scenario's events and faults number
    // them.
    ++run.calls;
    if (run.dead)
        return Error::win32(deadRunCode);
    runEvents(*this, run);
    // Asked again because an event may just have killed this run, and the call it was about to
    // make must then not reach the disk.
    if (run.dead)
        return Error::win32(deadRunCode);
    // Operation and path are compared as text. Calls in between for another operation, path or
    // spelling pass by without using up the count.
    if (run.stickyLeft > 0 && run.stickyOp == op && run.stickyPath == path) {
        --run.stickyLeft;
        ++out.faultsInjected;
        ++run.facts.faults;
        noteInterference(*this, run, path);
        return Error::win32(run.stickyCode);
    }
    const auto& faults = scenario.faults;
    const bool application = run.kind == RunKind::application;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        // A fault is due from its planned call onwards, not only at it, so one that could not
        // strike there stays open for later calls of the same run.
        const Fault& f = faults[i];
        // A fault planned for a call that cannot fail (a path resolution) lands on the next one.
        if (f.application != application || f.run != run.index || f.call > run.calls ||
            faultsDone.contains(i) || codes.empty())
            continue;
        // "Not found" comes only where nothing stands: Windows does not say it of an entry that
        // is there (a file that goes away is another program's doing, an event). Where the path
        // reaches an entry, another of the operation's codes is given, or the fault waits.
        std::uint32_t code = codes[f.codePick % codes.size()];
        const auto notFound = [](std::uint32_t c) {
            return c == errorFileNotFound || c == errorPathNotFound;
        };
        // A call without a path leaves this false, so it may be given a "not found" code.
        bool there = false;
        if (!path.empty()) {
            const Quiet q(*this);
            there = fake.exists(path);
        }
        if (notFound(code) && there) {
            // For example, with codes {2, 5, 32} and codePick 3, 3 % 3 picks 2, "file not found".
            // If the path exists, the others are {5, 32} and 3 % 2 picks 32 instead.
            std::vector<std::uint32_t> others;
            for (const std::uint32_t c : codes)
                if (!notFound(c))
                    others.push_back(c);
            // The fault is not marked as done, so it can strike a later call, and the loop goes on
            // to the remaining faults, one of which may strike this call.
            if (others.empty())
                continue;
            code = others[f.codePick % others.size()];
        }
        // Marked by its index in the scenario, so it starts once only. The function returns below,
        // so at most one new fault strikes a call.
        faultsDone.insert(i);
        ++out.faultsInjected;
        ++run.facts.faults;
        // Recorded when a fault starts. Its repeats raise the counters but add no further point.
        out.faultPoints.push_back(std::string(op) + ":" + std::to_string(code) + "@" +
                                  run.lastStep);
        note([&] {
            return "fault: " + std::string(op) + "(" + std::string(path) + ") fails with " +
                   std::to_string(code) +
                   (f.length > 1 ? " (" + std::to_string(f.length) + " times)" : "") + " in " +
                   (application ? "application start " : "run ") + std::to_string(run.index) +
                   " at call " + std::to_string(run.calls) + ", after step " + run.lastStep;
        });
        noteInterference(*this, run, path);
        // An application's start that met a fault may have left work undone: the next start
        // looks again.
        if (application)
            run.lookAgain = true;
        // There is one slot per run: a new fault replaces what was left of an earlier lasting one.
        run.stickyOp = std::string(op);
        run.stickyPath = std::string(path);
        run.stickyCode = code;
        // This call is the first of the series: a length of 3 leaves 2 more to fail.
        run.stickyLeft = f.length - 1;
        return Error::win32(code);
    }
    return std::nullopt;
}

// A dead run never blocks. Its own clock jumps to the end of the wait instead, so its code sees
// its timeouts pass and runs out without moving the machine's time; the maximum keeps that clock
// from going back.
void World::wait(Run& run, Clock until) {
    if (run.dead) {
        run.deadClock = std::max(run.deadClock, until);
        return;
    }
    scheduler.block(*run.actor, until);
}

// Any notifyUser wakes the user, whatever the reason, so the condition is asked again after each
// wake. The wait also ends at `limit` with the condition still unmet, so a caller that cares must
// ask once more.
void World::userWaits(Run& user, Clock limit, const std::function<bool()>& done) {
    while (!done() && now < limit) {
        // Raised only around the block, so that notifyUser wakes a user who is waiting here and no
        // other.
        user.waitingForUser = true;
        scheduler.block(*user.actor, limit);
        user.waitingForUser = false;
    }
}

void World::notifyUser() {
    if (user_ && user_->waitingForUser)
        wakeUp(*user_);
}

// --- processes -----------------------------------------------------------------------------------
Process& World::startProcess(const std::string& exe, const std::string& cwd, bool application,
                             bool isNewVersion, Clock endAt) {
    // Runs keep pointers to these entries, so the container must leave them in place as it grows.
    Process& p = processes.emplace_back();
    p.id = nextPid++;
    p.exe = cleanPath(exe);
    p.cwd = cwd;
    p.application = application;
    p.newVersion = isNewVersion;
    p.startedAt = now;
    p.endAt = endAt;
    // A running image cannot be deleted, and a working directory cannot be moved or removed.
    const Quiet q(*this);
    if (fake.exists(p.exe))
        p.holds.push_back(fake.holdOpen(p.exe));
    // Helpers are started with an empty directory here and so hold none.
    if (!cwd.empty())
        p.holds.push_back(fake.holdOpen(cwd));
    note([&] { return "process " + std::to_string(p.id) + " starts from " + shown(p.exe); });
    return p;
}

void World::endProcess(Process& p, std::optional<std::uint32_t> exitCode) {
    if (!p.alive)
        return;
    // Cleared first, which makes a second call for the same process do nothing: kill, a power cut,
    // the timer and the run's own end may all come here.
    p.alive = false;
    p.endedAt = now;
    p.exitCode = exitCode;
    p.holds.clear();
    note([&] {
        return "process " + std::to_string(p.id) + " (" + shown(p.exe) + ") ends" +
               (exitCode ? " with " + std::to_string(*exitCode) : std::string());
    });
    // `ending` tells a run that has finished by itself from one whose process is ended under it;
    // only the latter becomes dead. It is woken because it may be blocked in a wait that its death
    // should cut short.
    if (p.run && !p.run->dead && !p.run->ending) {
        // Its code, still running, is cut short: every call it makes from now on fails.
        p.run->dead = true;
        p.run->deadClock = now;
        wakeUp(*p.run);
    }
    if (p.run)
        releaseLocks(*p.run, false);
    // The list is emptied before anyone is woken, so each waiter is woken once for this end.
    for (Run* waiter : std::exchange(p.waiters, {}))
        if (!waiter->actor->finished())
            wakeUp(*waiter);
    notifyUser();
}

void World::kill(Run& run) {
    if (run.dead)
        return;
    ++out.kills;
    note("run " + std::to_string(run.index) + " is killed at its call " +
         std::to_string(run.calls) + " (after step " + run.lastStep + ")");
    if (run.process)
        endProcess(*run.process, deadRunCode);
    // A run may have no process, as spawnApplication accepts null, so its death is also settled
    // here. After endProcess this finds no locks left to release.
    run.dead = true;
    run.deadClock = now;
    releaseLocks(run, false);
    if (!run.actor->finished())
        wakeUp(run);
}

void World::cutPower() {
    note("the power is cut: every program ends, unflushed data is lost");
    ++out.kills;
    powerCutHappened = true;
    signInDue = true;
    // Runs come before processes. Their locks are dropped here with the entries left on disk; were
    // endProcess to come first, it would release them as at an ordinary end and delete those
    // entries. The user is no program and lives on.
    for (Run& run : runs) {
        if (run.kind == RunKind::user || run.dead || run.actor->finished())
            continue;
        run.dead = true;
        run.deadClock = now;
        releaseLocks(run, true);
        wakeUp(run);
    }
    for (Process& p : processes)
        endProcess(p, std::nullopt);
    holds.clear();
    const Quiet q(*this);
    // Last, once the programs and holds are gone, so that the disk loses its unflushed data with
    // nobody left at work on it.
    fake.cutPower();
}

// The earliest moment at which something ends by itself, or `never`. Ended processes are skipped:
// they keep their endAt, and a past one would remain the earliest for good.
Clock World::nextTimer() const {
    Clock next = never;
    for (const Process& p : processes)
        if (p.alive && p.endAt < next)
            next = p.endAt;
    for (const Hold& h : holds)
        if (h.endAt < next)
            next = h.endAt;
    return next;
}

void World::advanceTo(Clock to) {
    if (to > now)
        now = to;
    // An end due exactly now counts, since the clock is sent to the very time nextTimer gave; a
    // strict comparison would leave that timer pending at the same moment.
    for (Process& p : processes)
        if (p.alive && p.endAt <= now)
            endProcess(p, p.newVersion ? std::optional<std::uint32_t>(scenario.newVersionExitCode)
                                       : std::optional<std::uint32_t>(0));
    for (auto it = holds.begin(); it != holds.end();)
        it = it->endAt <= now ? holds.erase(it) : std::next(it);
}

// Finds ended processes too, so their exit codes can still be read. An application run spawned
// without a process has a pid that no entry here carries.
Process* World::findProcess(std::uint32_t id) {
    for (Process& p : processes)
        if (p.id == id)
            return &p;
    return nullptr;
}

// A killed helper still counts until its code has run out, because the test is on the actor and
// not on `dead`.
std::vector<Run*> World::liveHelpers() {
    std::vector<Run*> live;
    for (Run& run : runs)
        if (run.kind == RunKind::helper && !run.actor->finished())
            live.push_back(&run);
    return live;
}

Run& World::spawnHelper(std::vector<std::string> arguments, std::optional<std::string> repairRecord,
                        const std::string& image) {
    // The actor's function keeps a reference to this entry, so `runs` must not move its entries
    // when it grows.
    Run& run = runs.emplace_back();
    run.kind = RunKind::helper;
    run.index = helperRuns++;
    run.arguments = std::move(arguments);
    run.repairRecord = std::move(repairRecord);
    // No end time: a helper's process ends with its code, by a kill or by a power cut.
    Process& p = startProcess(image, {}, false, false, never);
    p.helper = true;
    p.run = &run;
    run.process = &p;
    run.pid = p.id;
    ++out.runs;
    run.actor = &scheduler.spawn(
        [this, &run] {
            runningRun = &run;
            noteHelperStart(*this, run);
            const std::unique_ptr<HelperHost> host = helperHostFor(*this, run);
            // Returns for a killed run as well, once its failing calls have led it out. The code
            // it then gives is one nobody could have seen, so it is not recorded as the exit code.
            const unsigned code = runHelper(run.arguments, *host);
            if (!run.dead)
                run.facts.exitCode = code;
            note([&] {
                return "run " + std::to_string(run.index) +
                       (run.dead ? " was killed" : " exits with " + std::to_string(code)) + " -- " +
                       stateText();
            });
            // Set before endProcess, which would otherwise take this normal end for a kill and
            // mark the run dead.
            run.ending = true;
            if (!run.dead)
                endProcess(*run.process, code);
            releaseLocks(run, false);
            checkHelperEnd(*this, run);
        },
        now);
    return run;
}

Run& World::spawnApplication(AppRole role, Process* process, std::string argument) {
    Run& run = runs.emplace_back();
    run.kind = RunKind::application;
    run.index = applicationRuns++;
    run.role = role;
    run.argument = std::move(argument);
    run.process = process;
    // Without a process the run still gets a number of its own from the same counter, so pids stay
    // distinct.
    run.pid = process ? process->id : nextPid++;
    if (process)
        process->run = &run;
    run.actor = &scheduler.spawn(
        [this, &run] {
            runningRun = &run;
            applicationMain(*this, run);
            // Set for a killed start too, and before the user is notified, so that a user waiting
            // for this start does not wait for good.
            run.startupDone = true;
            run.ending = true;
            if (run.process && !run.dead)
                endProcess(*run.process, 0);
            notifyUser();
        },
        now);
    return run;
}

Run& World::spawnUser() {
    Run& run = runs.emplace_back();
    run.kind = RunKind::user;
    // Set before the actor exists, so notifyUser can find the user from its first wait on.
    user_ = &run;
    run.actor = &scheduler.spawn(
        [this, &run] {
            runningRun = &run;
            userMain(*this, run);
        },
        now);
    return run;
}

// --- places and trees ---------------------------------------------------------------------------
std::string World::keyOf(std::string_view path) const {
    // The place as the fake knows it: the deepest existing ancestor's path as made (every
    // spelling of it reaches that entry), and the elements below it as given.
    const Quiet q(const_cast<World&>(*this));
    // For example, if C:\App stands and C:\APP\new\a.txt is asked for, two elements move to
    // `below`, C:\APP is found, and the key is c:\app\new\a.txt. The key depends on what exists at
    // the time, so compare keys made from the same state of the disk.
    std::string existing = cleanPath(path), below;
    for (;;) {
        if (const FakeFileSystem::Node* n = fake.find(existing))
            return foldCase(n->path + below);
        const std::string parent = parentPath(existing);
        // The root itself is not there, so no entry can settle the spelling and the cleaned text
        // is used.
        if (parent == existing)
            return foldCase(cleanPath(path));
        below = "\\" + lastElement(existing) + below;
        existing = parent;
    }
}

bool World::somethingHeldBelow(std::string_view directory) const {
    // With the separator at its end the prefix matches only what lies strictly below: a program
    // whose working directory is `directory` itself is not found here.
    const std::string prefix = keyOf(directory) + "\\";
    for (const Process& p : processes) {
        if (!p.alive)
            continue;
        if (keyOf(p.exe).starts_with(prefix) ||
            (!p.cwd.empty() && keyOf(p.cwd).starts_with(prefix)))
            return true;
    }
    for (const Hold& h : holds)
        if (h.key.starts_with(prefix))
            return true;
    return false;
}

std::vector<std::string> World::programsIn(std::string_view directory, std::uint32_t except) const {
    const std::string prefix = keyOf(directory) + "\\";
    std::vector<std::string> found;
    for (const Process& p : processes)
        if (p.alive && p.id != except && keyOf(p.exe).starts_with(prefix))
            found.push_back("process " + std::to_string(p.id) + " (" + p.exe + ")");
    return found;
}

Snapshot World::snapshotOf(std::string_view root) const {
    Snapshot s;
    for (std::string relative : fake.treeBelow(root)) {
        const bool directory = relative.ends_with('\\');
        if (directory)
            relative.pop_back();
        const FakeFileSystem::Node* n = fake.find(std::string(root) + "\\" + relative);
        const std::size_t cut = relative.rfind('\\');
        // Folders above the entry are folded, the last element keeps its case: Bin\App.exe becomes
        // bin\App.exe. A change of case therefore shows once, at the entry renamed, and not again
        // at everything below it.
        const std::string name = cut == std::string::npos
                                     ? relative
                                     : foldCase(relative.substr(0, cut)) + relative.substr(cut);
        // The bytes as their length and a 64-bit hash: comparing copies of every file at every
        // check cost more than the rest of a run.
        if (directory)
            s[name] = "<dir>";
        else if (!n->linkTarget.empty())
            s[name] = "<link " + n->linkTarget + ">";
        else
            s[name] = std::to_string(n->content.size()) + ":" +
                      std::to_string(std::hash<std::string>{}(n->content)) +
                      ((n->attributes.attributes & fileAttributeReadOnly) ? "+ro" : "");
    }
    return s;
}

std::optional<Snapshot> World::treeAt(std::string_view root) const {
    // Nothing there, a file or a link gives no tree at all, which differs from the empty snapshot
    // of an empty directory. A link to a complete tree is thus not taken for the tree.
    const FakeFileSystem::Node* n = fake.find(root);
    if (!n || !(n->attributes.attributes & fileAttributeDirectory) || !n->linkTarget.empty())
        return std::nullopt;
    return snapshotOf(root);
}

bool World::isOld(std::string_view root) const {
    // The whole maps are compared, so a single missing, extra or changed entry is enough to say
    // no.
    const auto t = treeAt(root);
    return t && *t == oldSnapshot;
}

bool World::isNew(std::string_view root) const {
    const auto t = treeAt(root);
    return t && *t == newSnapshot;
}

std::optional<std::string> World::contentAt(std::string_view path) const {
    // An empty file gives an empty text, while a missing entry or a directory gives none.
    const FakeFileSystem::Node* n = fake.find(path);
    if (!n || (n->attributes.attributes & fileAttributeDirectory))
        return std::nullopt;
    return n->content;
}

// --- locks ---------------------------------------------------------------------------------------
Status World::holdLock(Run& run, std::string_view path) {
    // Fails if a run holds the lock, if something that is no lock stands there, or if the folder
    // is missing. A lock without a holder is taken over, otherwise a new one is made.
    const Quiet q(*this);
    const FakeFileSystem::Node* n = fake.find(path);
    if (n) {
        // Locks are matched by the entry the path reaches, not by its text, so a second helper
        // that spells the path differently meets the same lock.
        for (const HeldLock& lock : locks)
            if (lock.entry == n->order)
                return fail(lockHeldByAnotherRunMessage);
        if (!looksLikeALock(*n))
            return fail(notALockMessage);
        // A lock a helper left, taken over.
        note("  takes over the lock a helper left at " + std::string(path));
    } else {
        if (!fake.isDirectory(parentPath(cleanPath(path))))
            return failWin32(errorPathNotFound);
        fake.addFile(path, "", fileAttributeHidden | fileAttributeArchive);
        n = fake.find(path);
    }
    HeldLock& lock = locks.emplace_back();
    lock.path = std::string(path);
    lock.entry = n->order;
    lock.holder = &run;
    const Result<FileIdentity> identity = fake.identityOf(path);
    // If the identity cannot be had, the sign stays empty, and lockStateOf then reports the holder
    // as another program rather than a helper.
    lock.sign = identity ? lockSignName(*identity) : std::string();
    lock.handle = std::make_unique<FakeFileSystem::HeldOpen>(fake.holdOpen(path));
    return {};
}

LockState World::lockStateOf(std::string_view path) const {
    const Quiet q(const_cast<World&>(*this));
    const FakeFileSystem::Node* n = fake.find(path);
    // `free` covers both a path where nothing stands and a lock left without a holder, the two
    // cases in which holdLock can succeed.
    if (!n)
        return LockState::free;
    if (!looksLikeALock(*n))
        return LockState::notALock;
    for (const HeldLock& lock : locks)
        if (lock.entry == n->order)
            return lock.sign.empty() ? LockState::heldByOther : LockState::heldByHelper;
    return LockState::free;
}

void World::releaseLocks(Run& run, bool powerCut) {
    for (auto it = locks.begin(); it != locks.end();) {
        if (it->holder != &run) {
            ++it;
            continue;
        }
        // The handle goes before the entry is removed, so the lock's own open does not stand in
        // the way of its deletion.
        it->handle.reset();
        // Deleted on close when the process ends; a power cut leaves the entry, which the next
        // run takes over.
        if (!powerCut) {
            // The removal belongs to the system, not to a run: quiet keeps it from being counted
            // or failed as a call of whichever run is active.
            const Quiet q(*this);
            (void)fake.removePath(it->path);
        }
        it = locks.erase(it);
    }
}

bool World::holdsALock(const Run& run) const {
    return std::any_of(locks.begin(), locks.end(),
                       [&](const HeldLock& lock) { return lock.holder == &run; });
}

// What was told is kept by the world and not by the run, so it outlasts the application start that
// said it. Texts stay in order with their repeats.
void World::told(const std::string& key, const std::string& what) {
    note("  the application tells the user: " + what);
    memory.told.push_back(what);
    memory.toldKeys.insert(key);
}

} // namespace updater::sim
