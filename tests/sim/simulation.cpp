#include "sim/simulation.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "decisions.h"
#include "marker/marker_reader.h"
#include "marker/marker_writer.h"
#include "plan/options.h"
#include "plan/run_lock.h"
#include "plan/unicode_case.h"
#include "plan/validate.h"
#include "plan/windows_path.h"
#include "support/fake_file_system.h"
#include "update/perform_update.h"
#include "update/recover.h"
#include "update/steps.h"

namespace updater::sim {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileSystem;
using testing::FsOp;
using testing::fsOpName;
using Clock = std::chrono::nanoseconds;

constexpr std::string_view oldVersion = "1.0.0";
constexpr std::string_view newVersion = "2.0.0";
constexpr std::string_view executable = "Tool.exe";
constexpr std::uint32_t applicationPid = 4242;
// What every call of a killed run gets: it has no effect, and nobody is left to read it.
constexpr std::uint32_t deadRunCode = 1067; // ERROR_PROCESS_ABORTED

// --- random numbers that are the same on every machine ------------------------------------------
class Random {
  public:
    // Neighbouring seeds must not give shifted copies of one stream: the seed is mixed first.
    explicit Random(std::uint64_t seed) : state_(seed) { state_ = next() ^ 0x5DEECE66Dull; }
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int below(int n) {
        return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n));
    }
    bool chance(int percent) { return below(100) < percent; }
    std::uint32_t pick() { return static_cast<std::uint32_t>(next() >> 32); }
    // Where the stream would be after `count` more draws, at the cost of one.
    void skip(std::uint64_t count) { state_ += count * 0x9E3779B97F4A7C15ull; }
    std::uint64_t peek() const { return state_; }

  private:
    std::uint64_t state_;
};

// --- the codes the real platform gives for each operation ---------------------------------------
std::span<const std::uint32_t> plausibleCodes(FsOp op) {
    static constexpr std::uint32_t query[] = {2, 3, 5, 21};
    static constexpr std::uint32_t longPath[] = {2, 3, 5};
    static constexpr std::uint32_t list[] = {3, 5};
    static constexpr std::uint32_t createDirectories[] = {3, 5, 112, 183};
    static constexpr std::uint32_t createDirectory[] = {3, 5, 112, 183};
    static constexpr std::uint32_t createOrTruncate[] = {3, 5, 32, 112};
    static constexpr std::uint32_t createNew[] = {3, 5, 32, 80, 112};
    static constexpr std::uint32_t open[] = {2, 3, 5, 32};
    static constexpr std::uint32_t read[] = {5, 33};
    static constexpr std::uint32_t size[] = {5};
    static constexpr std::uint32_t write[] = {112, 5};
    static constexpr std::uint32_t closeWriter[] = {112};
    static constexpr std::uint32_t removePath[] = {2, 3, 5, 32, 145};
    static constexpr std::uint32_t removeTree[] = {5, 32, 145};
    static constexpr std::uint32_t rename[] = {2, 3, 5, 32, 80, 183};
    // A handle opened for no access: never a sharing violation.
    static constexpr std::uint32_t identity[] = {2, 3, 5};
    switch (op) {
    case FsOp::statusFollowingLinks:
    case FsOp::attributesOf:
        return query;
    case FsOp::longPath:
        return longPath;
    case FsOp::listDirectory:
    case FsOp::list:
        return list;
    case FsOp::createDirectories:
        return createDirectories;
    case FsOp::createDirectory:
        return createDirectory;
    case FsOp::createOrTruncate:
        return createOrTruncate;
    case FsOp::createNew:
        return createNew;
    case FsOp::openForReading:
    case FsOp::openDirectory:
    case FsOp::openFile:
    case FsOp::openChildDirectory:
    case FsOp::openChildFile:
        return open;
    case FsOp::read:
        return read;
    case FsOp::size:
        return size;
    case FsOp::write:
    case FsOp::flush:
    case FsOp::writeOutData:
        return write;
    case FsOp::closeWriter:
        return closeWriter;
    case FsOp::removePath:
    case FsOp::removeChild:
    case FsOp::removeSelf:
        return removePath;
    case FsOp::removeTree:
        return removeTree;
    case FsOp::rename:
        return rename;
    case FsOp::identityOf:
        return identity;
    case FsOp::fullPath:
    case FsOp::closeReader:
    case FsOp::information:
        return {};
    }
    return {};
}

// The system calls the simulation counts, with what each can fail with.
enum class SysOp {
    sleep,
    waitForProcess,
    startProcess,
    endedWithin,
    programRunsFrom,
    programsRunningFrom,
    systemDirectory,
    setWorkingDirectory
};

const char* sysOpName(SysOp op) {
    switch (op) {
    case SysOp::sleep:
        return "sleep";
    case SysOp::waitForProcess:
        return "waitForProcess";
    case SysOp::startProcess:
        return "startProcess";
    case SysOp::endedWithin:
        return "endedWithin";
    case SysOp::programRunsFrom:
        return "programRunsFrom";
    case SysOp::programsRunningFrom:
        return "programsRunningFrom";
    case SysOp::systemDirectory:
        return "systemDirectory";
    case SysOp::setWorkingDirectory:
        return "setWorkingDirectory";
    }
    return "?";
}

std::span<const std::uint32_t> plausibleCodes(SysOp op) {
    static constexpr std::uint32_t start[] = {2, 5, 193, 206};
    static constexpr std::uint32_t watch[] = {8};
    static constexpr std::uint32_t running[] = {5};
    static constexpr std::uint32_t cwd[] = {2, 5};
    switch (op) {
    case SysOp::startProcess:
        return start;
    case SysOp::endedWithin:
        return watch;
    case SysOp::programRunsFrom:
    case SysOp::programsRunningFrom:
        return running;
    case SysOp::setWorkingDirectory:
        return cwd;
    default:
        return {};
    }
}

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

const char* eventName(EventKind kind) {
    switch (kind) {
    case EventKind::kill:
        return "kill";
    case EventKind::scannerHold:
        return "scanner holds a file";
    case EventKind::statusReaderHold:
        return "a reader holds the status file";
    case EventKind::programFromInstall:
        return "a program runs from the install directory";
    case EventKind::strayAtBackup:
        return "something appears at the backup path";
    case EventKind::strayAtInstall:
        return "a directory appears at the install path";
    case EventKind::strayAtRemoving:
        return "a directory appears at the removal path";
    case EventKind::stagedFileVanishes:
        return "a staged file vanishes";
    case EventKind::statusVanishes:
        return "the status file is deleted";
    case EventKind::secondHelper:
        return "a second helper runs";
    case EventKind::nextStartDuring:
        return "the application starts meanwhile";
    }
    return "?";
}

const char* behaviourName(NewVersionBehaviour b) {
    switch (b) {
    case NewVersionBehaviour::staysUp:
        return "stays up";
    case NewVersionBehaviour::exitsAtOnce:
        return "exits at once";
    case NewVersionBehaviour::exitsDuringWatch:
        return "exits during the watch";
    case NewVersionBehaviour::exitsAfterWatch:
        return "exits after the watch";
    }
    return "?";
}

std::string asciiUpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The key the simulation compares paths by: the product's own case folding, which an ASCII text
// (most of them) does not need.
std::string foldCase(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }))
        return toLowerCase(text);
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// --- the simulated machine ---------------------------------------------------------------------
using Snapshot = std::map<std::string, std::string>; // relative path -> bytes, "<dir>", "+ro"

struct Process {
    std::uint32_t id = 0;
    std::string exe; // the executable's path
    bool newVersion = false;
    bool application = false; // an instance of the application (it obeys the guide)
    Clock endAt = Clock::max();
    bool alive = true;
    std::list<FakeFileSystem::HeldOpen> holds;
};

struct Hold {
    std::string key; // lower-case cleaned path
    Clock endAt = Clock::max();
    std::unique_ptr<FakeFileSystem::HeldOpen> handle;
};

struct Pending { // a vanished file waiting to come back, or a stray waiting to go
    int run = 0;
    int call = 0;
    std::function<void()> action;
};

class World;

// One helper (or recovery) process: its calls are counted, faulted and, once it is killed, fail
// without effect.
struct RunContext {
    int run = 0;
    std::uint32_t pid = 0;
    int calls = 0;
    bool dead = false;
    Clock deadClock{};
    bool stickyActive = false;
    std::string stickyOp, stickyPath;
    std::uint32_t stickyCode = 0;
    int stickyLeft = 0;
    std::string lastStep = "start";
    // The update's run (0) until it holds its locks: a second helper drawn before then waits.
    bool locksTaken = false;
};

class World {
  public:
    World(const Scenario& s, bool keepAccount, bool onlyCounting = false)
        : scenario(s), countingOnly(onlyCounting), keepAccount_(keepAccount) {}

    const Scenario& scenario;
    // A world run only to count the update's calls (callsOfTheUpdate): no oracle, no snapshots.
    const bool countingOnly;
    FakeFileSystem fake; // first: holds reference it and must go last
    Clock now{std::chrono::hours(1)};
    std::list<Process> processes;
    std::list<Hold> holds;
    std::map<std::string, int> locks; // run lock name -> run holding it
    std::vector<Pending> pending;
    std::vector<std::size_t> afterLocks; // events of run 0 deferred until it holds its locks
    std::vector<RunContext*> liveRuns;
    int nextRun = 0;
    std::uint32_t nextPid = 7000;
    bool watchPassed = false;
    bool stagedRemovalTried = false;
    int stagedAway = 0; // staged files vanished for a while, not back yet
    int updateCalls = 0;
    int externalChanges = 0; // events and due work of other programs so far
    // Something the helper never makes stood at the backup path (before the update, or put there
    // by another program): the one world in which the guide's needsAttention may leave the
    // install path without a runnable version, for a person to settle.
    bool spoiled = false;
    std::optional<client::Outcome> lastOutcome;
    std::set<std::size_t> eventsDone;
    std::set<std::size_t> faultsDone;
    Outcome out;

    // Paths of the plan.
    std::string install, staged, backup, removing, status, statusDirectory;
    Snapshot oldSnapshot, newSnapshot, outsideBefore;
    std::optional<Snapshot> stagedBefore;

    // The account is kept only when asked for: most runs build none of its lines.
    template <typename Line> void note(Line&& line) {
        if (!keepAccount_)
            return;
        if constexpr (std::is_invocable_v<Line>)
            out.account.push_back("[" + timeText() + "] " + line());
        else
            out.account.push_back("[" + timeText() + "] " + std::string(std::forward<Line>(line)));
    }
    bool keepAccount() const { return keepAccount_; }
    std::string timeText() const {
        return std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - 1h).count()) +
               " ms";
    }
    void violation(std::string what) { out.violations.push_back(std::move(what)); }

    // Time passes: programs whose time is up end, holds whose time is up go.
    void advance(Clock d) {
        if (d > Clock::zero())
            now += d;
        for (Process& p : processes)
            if (p.alive && p.endAt <= now)
                endProcess(p);
        for (auto it = holds.begin(); it != holds.end();)
            it = it->endAt <= now ? holds.erase(it) : std::next(it);
    }
    void endProcess(Process& p) {
        if (!p.alive)
            return;
        p.alive = false;
        p.holds.clear();
        note("process " + std::to_string(p.id) + " (" + p.exe + ") ends");
    }
    Process& startProcess(const std::string& exe, const std::string& cwd, bool isNewVersion,
                          bool isApplication, Clock endAt) {
        Process& p = processes.emplace_back();
        p.id = nextPid++;
        p.exe = cleanPath(exe);
        p.newVersion = isNewVersion;
        p.application = isApplication;
        p.endAt = endAt;
        // A running image cannot be deleted, and a working directory cannot be moved or removed.
        p.holds.push_back(fake.holdOpen(p.exe));
        if (!cwd.empty())
            p.holds.push_back(fake.holdOpen(cwd));
        note("process " + std::to_string(p.id) + " starts from " + p.exe);
        return p;
    }
    std::vector<std::string> heldKeys() const {
        std::vector<std::string> keys;
        for (const Process& p : processes)
            if (p.alive)
                keys.push_back(foldCase(p.exe));
        for (const Hold& h : holds)
            keys.push_back(h.key);
        return keys;
    }
    // Windows refuses to move a directory while a file below it is open (error 5); Wine does not,
    // and the fake follows Wine. The simulated machine is Windows.
    bool somethingHeldBelow(std::string_view directory) const {
        const std::string prefix = foldCase(cleanPath(directory)) + "\\";
        for (const std::string& key : heldKeys())
            if (key.starts_with(prefix))
                return true;
        return false;
    }
    bool runsFrom(std::string_view directory) const { return !programsIn(directory).empty(); }
    std::vector<std::string> programsIn(std::string_view directory) const {
        const std::string prefix = foldCase(cleanPath(directory)) + "\\";
        std::vector<std::string> found;
        for (const Process& p : processes)
            if (p.alive && foldCase(p.exe).starts_with(prefix))
                found.push_back("process " + std::to_string(p.id) + " (" + p.exe + ")");
        return found;
    }
    Process* runningApplication() {
        const std::string exe = foldCase(joinPath(install, executable));
        for (Process& p : processes)
            if (p.alive && p.application && foldCase(p.exe) == exe)
                return &p;
        return nullptr;
    }
    void kill(RunContext& ctx) {
        if (ctx.dead)
            return;
        ctx.dead = true;
        ctx.deadClock = now;
        ++out.kills;
        note("run " + std::to_string(ctx.run) + " is killed at its call " +
             std::to_string(ctx.calls) + " (after step " + ctx.lastStep + ")");
        for (auto it = locks.begin(); it != locks.end();)
            it = it->second == ctx.run ? locks.erase(it) : std::next(it);
        if (scenario.killTakesAll) {
            for (Process& p : processes)
                endProcess(p);
            holds.clear();
        }
    }

    // Each entry under its name as its directory lists it: the directories above it compare
    // ignoring case, as they do on Windows, its own name exactly (the fake keeps the spelling a
    // file was created with, parents included, and a listing shows only the last element).
    Snapshot snapshotOf(std::string_view root) const {
        Snapshot s;
        for (std::string relative : fake.treeBelow(root)) {
            const bool directory = relative.ends_with('\\');
            if (directory)
                relative.pop_back();
            const FakeFileSystem::Node* n = fake.find(std::string(root) + "\\" + relative);
            const std::size_t cut = relative.rfind('\\');
            const std::string name = cut == std::string::npos
                                         ? relative
                                         : foldCase(relative.substr(0, cut)) + relative.substr(cut);
            // The bytes as their length and a 64-bit hash: comparing copies of every file at every
            // check cost more than the rest of a run.
            s[name] = directory
                          ? "<dir>"
                          : std::to_string(n->content.size()) + ":" +
                                std::to_string(std::hash<std::string>{}(n->content)) +
                                ((n->attributes.attributes & fileAttributeReadOnly) ? "+ro" : "");
        }
        return s;
    }
    // The tree at a path: nothing when no directory stands there.
    std::optional<Snapshot> treeAt(std::string_view root) const {
        if (!fake.isDirectory(root))
            return std::nullopt;
        return snapshotOf(root);
    }
    bool isOld(std::string_view root) const {
        const auto t = treeAt(root);
        return t && *t == oldSnapshot;
    }
    bool isNew(std::string_view root) const {
        const auto t = treeAt(root);
        return t && *t == newSnapshot;
    }
    // Everything on the machine but the plan's places and the helper's own leftovers.
    Snapshot outside() const {
        Snapshot s;
        const std::string tmpPrefix = foldCase(status) + ".tmp-";
        const std::string places[] = {foldCase(install), foldCase(staged), foldCase(backup),
                                      foldCase(removing)};
        for (const std::string& relative : fake.treeBelow("C:\\")) {
            const std::string path =
                "C:\\" +
                (relative.ends_with('\\') ? relative.substr(0, relative.size() - 1) : relative);
            const std::string lower = foldCase(path);
            // The restore's set-aside copy of the install path, <install>.update-restore-<version>,
            // is the helper's own leftover too.
            bool mine = lower == foldCase(status) || lower.starts_with(tmpPrefix) ||
                        lower.starts_with(places[0] + ".update-restore-");
            for (const std::string& place : places)
                if (lower == place || lower.starts_with(place + "\\"))
                    mine = true;
            if (mine)
                continue;
            const FakeFileSystem::Node* n = fake.find(path);
            s[path] = n->attributes.attributes & fileAttributeDirectory ? "<dir>" : n->content;
        }
        return s;
    }
    std::optional<updater::marker> marker(bool& garbage) const {
        garbage = false;
        const FakeFileSystem::Node* n = fake.find(status);
        if (!n || (n->attributes.attributes & fileAttributeDirectory))
            return std::nullopt;
        auto m = parseStatusMarker(n->content);
        if (!m || (m->Status != "ready" && m->Status != "failed"))
            garbage = true;
        return m;
    }

  private:
    bool keepAccount_;
};

thread_local World* currentWorld = nullptr;
thread_local RunContext* currentRun = nullptr;

void recordStep(Step step, std::size_t count) {
    if (!currentWorld || !currentRun)
        return;
    currentRun->lastStep = stepName(step);
    if (step == Step::fileCopied)
        currentRun->lastStep += ":" + std::to_string(count);
    if (currentRun->dead)
        return;
    if (step == Step::watchPassed)
        currentWorld->watchPassed = true;
    if (step == Step::stagedRemoved)
        currentWorld->stagedRemovalTried = true;
    if (step != Step::fileCopied)
        currentWorld->note("run " + std::to_string(currentRun->run) + " reaches " + stepName(step));
}

// Makes `ctx` the current run while it lives, and puts the outer one back after.
class CurrentRun {
  public:
    explicit CurrentRun(RunContext& ctx) : outer_(currentRun) { currentRun = &ctx; }
    ~CurrentRun() { currentRun = outer_; }
    CurrentRun(const CurrentRun&) = delete;
    CurrentRun& operator=(const CurrentRun&) = delete;

  private:
    RunContext* outer_;
};

int runHelper(World& w, bool recover, int spelling);
void applicationStarts(World& w, bool duringUpdate, int round);

// Everything scheduled for this call of this run, before the call itself.
// Runs the pending work of `run` that is due by its call `call` (all of it for INT_MAX).
void runPending(World& w, int run, int call) {
    std::vector<std::function<void()>> due;
    for (auto it = w.pending.begin(); it != w.pending.end();) {
        if (it->run == run && it->call <= call) {
            due.push_back(std::move(it->action));
            it = w.pending.erase(it);
        } else {
            ++it;
        }
    }
    w.externalChanges += static_cast<int>(due.size());
    for (auto& action : due)
        action();
}

void runEvents(World& w, RunContext& ctx) {
    runPending(w, ctx.run, ctx.calls);
    const auto& events = w.scenario.events;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.run != ctx.run || e.call != ctx.calls || w.eventsDone.contains(i))
            continue;
        w.eventsDone.insert(i);
        ++w.externalChanges;
        w.note(std::string(eventName(e.kind)) + " (run " + std::to_string(e.run) + ", call " +
               std::to_string(e.call) + ", after step " + ctx.lastStep + ")");
        const Clock duration = std::chrono::milliseconds(e.durationMs);
        const auto later = [&](std::function<void()> action) {
            if (e.lengthCalls > 0)
                w.pending.push_back(Pending{ctx.run, ctx.calls + e.lengthCalls, std::move(action)});
        };
        switch (e.kind) {
        case EventKind::kill:
            w.kill(ctx);
            break;
        case EventKind::scannerHold: {
            // A file of the old version, wherever it stands now, or of the staged tree.
            std::vector<std::string> candidates;
            for (const std::string* root : {&w.install, &w.backup, &w.staged})
                for (const std::string& rel : w.fake.treeBelow(*root))
                    if (!rel.ends_with('\\'))
                        candidates.push_back(*root + "\\" + rel);
            if (candidates.empty())
                break;
            const std::string path = candidates[e.pick % candidates.size()];
            Hold& h = w.holds.emplace_back();
            h.key = toLowerCase(cleanPath(path));
            h.endAt = w.now + duration;
            h.handle = std::make_unique<FakeFileSystem::HeldOpen>(w.fake.holdOpen(path));
            w.note("  holds " + path + " for " + std::to_string(e.durationMs) + " ms");
            break;
        }
        case EventKind::statusReaderHold: {
            if (!w.fake.exists(w.status))
                break;
            Hold& h = w.holds.emplace_back();
            h.key = toLowerCase(cleanPath(w.status));
            h.endAt = w.now + duration;
            h.handle = std::make_unique<FakeFileSystem::HeldOpen>(w.fake.holdOpen(w.status));
            break;
        }
        case EventKind::programFromInstall: {
            // Some program shipped in the install directory (its helper tool, a second copy of
            // the application started by the user).
            std::vector<std::string> exes;
            for (const std::string& rel : w.fake.treeBelow(w.install))
                if (!rel.ends_with('\\'))
                    exes.push_back(w.install + "\\" + rel);
            if (exes.empty())
                break;
            const std::string exe = exes[e.pick % exes.size()];
            w.startProcess(exe, (e.pick & 1) ? w.install : std::string(), false, false,
                           w.now + duration);
            break;
        }
        case EventKind::strayAtBackup:
        case EventKind::strayAtRemoving:
        case EventKind::strayAtInstall: {
            const std::string& place = e.kind == EventKind::strayAtBackup     ? w.backup
                                       : e.kind == EventKind::strayAtRemoving ? w.removing
                                                                              : w.install;
            if (w.fake.exists(place))
                break;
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
            break;
        }
        case EventKind::stagedFileVanishes: {
            std::vector<std::string> files;
            for (const std::string& rel : w.fake.treeBelow(w.staged))
                if (!rel.ends_with('\\'))
                    files.push_back(w.staged + "\\" + rel);
            if (files.empty())
                break;
            const std::string path = files[e.pick % files.size()];
            const FakeFileSystem::Node node = *w.fake.find(path);
            if (!w.fake.removePath(path))
                break;
            ++w.stagedAway;
            w.note("  " + path + " vanishes for " + std::to_string(std::max(1, e.lengthCalls)) +
                   " calls");
            w.pending.push_back(
                Pending{ctx.run, ctx.calls + std::max(1, e.lengthCalls), [&w, node] {
                            w.note(node.path + " is back");
                            --w.stagedAway;
                            w.fake.addFile(node.path, node.content, node.attributes.attributes);
                        }});
            break;
        }
        case EventKind::statusVanishes:
            if (w.fake.isDirectory(w.status) || !w.fake.exists(w.status))
                break;
            (void)w.fake.removePath(w.status);
            break;
        case EventKind::secondHelper: {
            // A second helper whose whole run falls before the update's helper takes its locks
            // (a few calls after its start) completes the update; the first then refuses a plan
            // whose staged directory is gone and writes that refusal, truthfully, beside the
            // completed update. Two helpers started for one update within that moment are outside
            // what the product can be asked to survive (docs/reliability.md, "Not drawn"), so the
            // second comes once the first holds its locks.
            if (ctx.run == 0 && !ctx.locksTaken) {
                w.note("  deferred until run 0 holds its locks");
                w.afterLocks.push_back(i);
                break;
            }
            const int code = runHelper(w, false, w.scenario.secondHelperSpelling);
            w.note("  the second helper ends with " + std::to_string(code));
            break;
        }
        case EventKind::nextStartDuring:
            applicationStarts(w, true, 0);
            break;
        }
    }
}

// Before each call of a run: count it, run what is due, then decide whether it fails.
std::optional<Error> beforeCall(World& w, RunContext& ctx, std::string_view op,
                                std::string_view path, std::span<const std::uint32_t> codes) {
    ++ctx.calls;
    if (ctx.dead)
        return Error::win32(deadRunCode);
    {
        CurrentRun current(ctx);
        runEvents(w, ctx);
    }
    if (ctx.dead)
        return Error::win32(deadRunCode);
    if (ctx.stickyActive && ctx.stickyLeft > 0 && ctx.stickyOp == op && ctx.stickyPath == path) {
        --ctx.stickyLeft;
        ++w.out.faultsInjected;
        return Error::win32(ctx.stickyCode);
    }
    const auto& faults = w.scenario.faults;
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const Fault& f = faults[i];
        // A fault planned for a call that cannot fail (a path resolution) lands on the next one.
        if (f.run != ctx.run || f.call > ctx.calls || w.faultsDone.contains(i) || codes.empty())
            continue;
        // "Not found" comes only where nothing stands: Windows does not say it of an entry that
        // is there (a file that goes away is another program's doing, an event). Where the path
        // reaches an entry, another of the operation's codes is given, or the fault waits.
        std::uint32_t code = codes[f.codePick % codes.size()];
        const auto notFound = [](std::uint32_t c) {
            return c == errorFileNotFound || c == errorPathNotFound;
        };
        if (notFound(code) && !path.empty() && w.fake.exists(path)) {
            std::vector<std::uint32_t> others;
            for (const std::uint32_t c : codes)
                if (!notFound(c))
                    others.push_back(c);
            if (others.empty())
                continue;
            code = others[f.codePick % others.size()];
        }
        w.faultsDone.insert(i);
        ++w.out.faultsInjected;
        w.out.faultPoints.push_back(std::string(op) + ":" + std::to_string(code) + "@" +
                                    ctx.lastStep);
        w.note("fault: " + std::string(op) + "(" + std::string(path) + ") fails with " +
               std::to_string(code) +
               (f.length > 1 ? " (" + std::to_string(f.length) + " times)" : "") + " in run " +
               std::to_string(ctx.run) + " at call " + std::to_string(ctx.calls) + ", after step " +
               ctx.lastStep);
        ctx.stickyActive = f.length > 1;
        ctx.stickyOp = std::string(op);
        ctx.stickyPath = std::string(path);
        ctx.stickyCode = code;
        ctx.stickyLeft = f.length - 1;
        return Error::win32(code);
    }
    return std::nullopt;
}

// --- the file system a run sees -----------------------------------------------------------------
class SimReader : public ReadableFile {
  public:
    SimReader(World& w, RunContext& ctx, std::unique_ptr<ReadableFile> inner, std::string path)
        : w_(w), ctx_(ctx), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<std::size_t> read(std::span<std::byte> buffer) override {
        if (auto e = beforeCall(w_, ctx_, "read", path_, plausibleCodes(FsOp::read)))
            return std::unexpected(*e);
        return inner_->read(buffer);
    }
    Result<std::uint64_t> size() override {
        if (auto e = beforeCall(w_, ctx_, "size", path_, plausibleCodes(FsOp::size)))
            return std::unexpected(*e);
        return inner_->size();
    }
    Result<EntryInformation> information() override { return inner_->information(); }
    Status close() override {
        if (auto e = beforeCall(w_, ctx_, "closeReader", path_, plausibleCodes(FsOp::closeReader)))
            return std::unexpected(*e);
        return inner_->close();
    }

  private:
    World& w_;
    RunContext& ctx_;
    std::unique_ptr<ReadableFile> inner_;
    std::string path_;
};

class SimWriter : public WritableFile {
  public:
    SimWriter(World& w, RunContext& ctx, std::unique_ptr<WritableFile> inner, std::string path)
        : w_(w), ctx_(ctx), inner_(std::move(inner)), path_(std::move(path)) {}
    Status write(std::span<const std::byte> bytes) override {
        if (auto e = beforeCall(w_, ctx_, "write", path_, plausibleCodes(FsOp::write)))
            return std::unexpected(*e);
        return inner_->write(bytes);
    }
    Status flush() override {
        if (auto e = beforeCall(w_, ctx_, "flush", path_, plausibleCodes(FsOp::flush)))
            return std::unexpected(*e);
        return inner_->flush();
    }
    Status close() override {
        if (auto e = beforeCall(w_, ctx_, "closeWriter", path_, plausibleCodes(FsOp::closeWriter)))
            return std::unexpected(*e);
        return inner_->close();
    }

  private:
    World& w_;
    RunContext& ctx_;
    std::unique_ptr<WritableFile> inner_;
    std::string path_;
};

class SimFiles : public FileSystem {
  public:
    SimFiles(World& w, RunContext& ctx) : w_(w), ctx_(ctx) {}

#define SIM_BEFORE(op, path)                                                                       \
    if (auto e = beforeCall(w_, ctx_, fsOpName(op), path, plausibleCodes(op)))                     \
        return std::unexpected(*e);

    Result<std::string> fullPath(std::string_view path) override {
        SIM_BEFORE(FsOp::fullPath, path)
        return w_.fake.fullPath(path);
    }
    Result<std::string> longPath(std::string_view path) override {
        SIM_BEFORE(FsOp::longPath, path)
        return w_.fake.longPath(path);
    }
    Result<FileKind> statusFollowingLinks(std::string_view path) override {
        SIM_BEFORE(FsOp::statusFollowingLinks, path)
        return w_.fake.statusFollowingLinks(path);
    }
    Result<EntryAttributes> attributesOf(std::string_view path) override {
        SIM_BEFORE(FsOp::attributesOf, path)
        return w_.fake.attributesOf(path);
    }
    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override {
        SIM_BEFORE(FsOp::listDirectory, path)
        return w_.fake.listDirectory(path);
    }
    Status createDirectories(std::string_view path) override {
        SIM_BEFORE(FsOp::createDirectories, path)
        return w_.fake.createDirectories(path);
    }
    Status createDirectory(std::string_view path) override {
        SIM_BEFORE(FsOp::createDirectory, path)
        return w_.fake.createDirectory(path);
    }
    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override {
        SIM_BEFORE(FsOp::createOrTruncate, path)
        auto inner = w_.fake.createOrTruncate(path);
        if (!inner)
            return std::unexpected(inner.error());
        return std::unique_ptr<WritableFile>(
            new SimWriter(w_, ctx_, std::move(*inner), std::string(path)));
    }
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override {
        SIM_BEFORE(FsOp::createNew, path)
        auto inner = w_.fake.createNew(path, readOnly);
        if (!inner)
            return std::unexpected(inner.error());
        return std::unique_ptr<WritableFile>(
            new SimWriter(w_, ctx_, std::move(*inner), std::string(path)));
    }
    Result<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override {
        SIM_BEFORE(FsOp::openForReading, path)
        auto inner = w_.fake.openForReading(path);
        if (!inner)
            return std::unexpected(inner.error());
        return std::unique_ptr<ReadableFile>(
            new SimReader(w_, ctx_, std::move(*inner), std::string(path)));
    }
    // The handles are the fake's own: what is done through them is not counted as the run's
    // calls, nor failed.
    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view path,
                                                           DirectoryAccess access) override {
        SIM_BEFORE(FsOp::openDirectory, path)
        return w_.fake.openDirectory(path, access);
    }
    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) override {
        SIM_BEFORE(FsOp::openFile, path)
        return w_.fake.openFile(path);
    }
    Status removePath(std::string_view path) override {
        SIM_BEFORE(FsOp::removePath, path)
        return w_.fake.removePath(path);
    }
    Status removeTree(std::string_view path) override {
        SIM_BEFORE(FsOp::removeTree, path)
        return w_.fake.removeTree(path);
    }
    Result<FileIdentity> identityOf(std::string_view path) override {
        SIM_BEFORE(FsOp::identityOf, path)
        return w_.fake.identityOf(path);
    }
    Status rename(std::string_view from, std::string_view to, Replace replace) override {
        SIM_BEFORE(FsOp::rename, from)
        if (w_.fake.isDirectory(from) && w_.somethingHeldBelow(from))
            return failWin32(errorAccessDenied);
        return w_.fake.rename(from, to, replace);
    }
#undef SIM_BEFORE
    std::uint32_t currentProcessId() override {
        return ctx_.pid;
    }

  private:
    World& w_;
    RunContext& ctx_;
};

// --- the machine a run sees ---------------------------------------------------------------------
class NullLog : public DiagnosticLog {
  public:
    void write(std::string_view) noexcept override {}
    void failure(std::string_view, const Error&) noexcept override {}
};

class SimStarted : public StartedProcess {
  public:
    explicit SimStarted(std::uint32_t id) : id_(id) {}
    std::uint32_t id() const override { return id_; }

  private:
    std::uint32_t id_;
};

class SimSystem : public UpdateSystem {
  public:
    SimSystem(World& w, RunContext& ctx) : w_(w), ctx_(ctx) {}

    DiagnosticLog& log() override { return log_; }
    MonotonicTime now() override { return MonotonicTime{} + (ctx_.dead ? ctx_.deadClock : w_.now); }
    void sleep(std::chrono::nanoseconds duration) override {
        (void)before(SysOp::sleep, "");
        if (ctx_.dead)
            ctx_.deadClock += duration;
        else
            w_.advance(duration);
    }
    Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) override {
        if (auto e = before(SysOp::waitForProcess, ""))
            return fail("could not wait for application");
        for (Process& p : w_.processes) {
            if (p.id != pid || !p.alive)
                continue;
            if (p.endAt <= w_.now + timeout) {
                w_.advance(p.endAt - w_.now);
                return {};
            }
            w_.advance(timeout);
            return fail("application did not exit in time");
        }
        return {};
    }
    Result<std::unique_ptr<StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) override {
        if (auto e = before(SysOp::startProcess, executablePath))
            return std::unexpected(*e);
        const FakeFileSystem::Node* n = w_.fake.find(executablePath);
        if (!w_.fake.isDirectory(workingDirectory))
            return failWin32(267); // ERROR_DIRECTORY
        if (!n || (n->attributes.attributes & fileAttributeDirectory))
            return failWin32(errorFileNotFound);
        const bool isNew = n->content.starts_with("new-exe");
        if (!isNew && !n->content.starts_with("old-exe"))
            return failWin32(193); // ERROR_BAD_EXE_FORMAT
        Clock endAt = Clock::max();
        const Clock exitAfter = std::chrono::milliseconds(w_.scenario.newVersionExitMs);
        switch (w_.scenario.newVersion) {
        case NewVersionBehaviour::staysUp:
            break;
        case NewVersionBehaviour::exitsAtOnce:
            endAt = w_.now;
            break;
        case NewVersionBehaviour::exitsDuringWatch:
        case NewVersionBehaviour::exitsAfterWatch:
            endAt = w_.now + exitAfter;
            break;
        }
        Process& p = w_.startProcess(std::string(executablePath), std::string(workingDirectory),
                                     isNew, true, endAt);
        return std::unique_ptr<StartedProcess>(new SimStarted(p.id));
    }
    Result<bool> endedWithin(std::unique_ptr<StartedProcess> process,
                             std::chrono::nanoseconds watch,
                             std::optional<std::uint32_t>*) override {
        if (auto e = before(SysOp::endedWithin, ""))
            return std::unexpected(*e);
        for (Process& p : w_.processes) {
            if (p.id != process->id())
                continue;
            if (!p.alive)
                return true;
            if (p.endAt <= w_.now + watch) {
                w_.advance(p.endAt - w_.now);
                return true;
            }
            w_.advance(watch);
            return false;
        }
        return true;
    }
    Result<bool> programRunsFrom(std::string_view directory) override {
        if (auto e = before(SysOp::programRunsFrom, directory))
            return std::unexpected(*e);
        return w_.runsFrom(directory);
    }
    Result<std::vector<std::string>> programsRunningFrom(std::string_view directory) override {
        if (auto e = before(SysOp::programsRunningFrom, directory))
            return std::unexpected(*e);
        return w_.programsIn(directory);
    }
    Result<std::string> systemDirectory() override {
        if (auto e = before(SysOp::systemDirectory, ""))
            return std::unexpected(*e);
        return std::string(R"(C:\Windows\system32)");
    }
    Status setWorkingDirectory(std::string_view path) override {
        if (auto e = before(SysOp::setWorkingDirectory, path))
            return std::unexpected(*e);
        return {};
    }

  private:
    std::optional<Error> before(SysOp op, std::string_view path) {
        return beforeCall(w_, ctx_, sysOpName(op), path, plausibleCodes(op));
    }
    World& w_;
    RunContext& ctx_;
    NullLog log_;
};

// --- the oracle ---------------------------------------------------------------------------------
std::string stateText(World& w) {
    const auto describeAt = [&](const std::string& path) -> std::string {
        if (!w.fake.exists(path))
            return "nothing";
        if (!w.fake.isDirectory(path))
            return "a file";
        if (w.isOld(path))
            return "the old version";
        if (w.isNew(path))
            return "the new version";
        std::string text =
            "a directory of " + std::to_string(w.snapshotOf(path).size()) + " entries";
        if (w.keepAccount()) {
            // Where it differs from the nearer of the two versions.
            const Snapshot have = w.snapshotOf(path);
            for (const Snapshot* want : {&w.newSnapshot, &w.oldSnapshot}) {
                int shown = 0;
                for (const auto& [name, bytes] : have)
                    if (shown < 3 && (!want->contains(name) || want->at(name) != bytes) && ++shown)
                        text +=
                            (shown == 1 ? std::string(want == &w.newSnapshot ? " (beside the new: "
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
    bool garbage = false;
    const auto m = w.marker(garbage);
    std::string status =
        !w.fake.exists(w.status) ? "no status file"
        : m ? "status " + m->Status + (m->Reason.empty() ? "" : " " + m->Reason) + " " + m->Version
            : "status file unreadable";
    return "install: " + describeAt(w.install) + "; backup: " + describeAt(w.backup) +
           "; removal path: " + describeAt(w.removing) + "; " + status;
}

// What must hold whenever no run is in the middle of a call.
void checkDisk(World& w, const std::string& when) {
    const auto installed = w.treeAt(w.install);
    const bool installOld = installed && *installed == w.oldSnapshot;
    const bool installNew = installed && *installed == w.newSnapshot;
    const bool backupOld = w.isOld(w.backup);
    if (!installOld && !backupOld && !(installNew && w.watchPassed))
        w.violation(when + ": neither the install path nor the backup path holds the old version" +
                    std::string(installNew ? " (the new one stands, its watch never passed)" : "") +
                    " -- " + stateText(w));
    if (!w.stagedRemovalTried && w.stagedAway == 0) {
        const auto staged = w.treeAt(w.staged);
        if (!staged || *staged != *w.stagedBefore)
            w.violation(when + ": the staged directory changed before the update completed");
    }
    bool garbage = false;
    const auto m = w.marker(garbage);
    if (w.fake.exists(w.status) && (garbage || !m))
        w.violation(when + ": the status file is not a complete marker");
    if (m && m->Status == "failed" && m->Version == newVersion &&
        (m->Reason == "helper_wait" || m->Reason == "helper_replace" ||
         m->Reason == "helper_restart") &&
        !installOld && !backupOld)
        w.violation(when + ": a failed marker (" + m->Reason +
                    ") says the old version is back or waits, but neither place holds it -- " +
                    stateText(w));
}

// After the application's next start has done what the guide says: a runnable installation.
void checkSettled(World& w) {
    const auto installed = w.treeAt(w.install);
    const bool installOld = installed && *installed == w.oldSnapshot;
    const bool installNew = installed && *installed == w.newSnapshot;
    // What the product removes or changes outside its places cannot come back, so one look at
    // the end sees it.
    if (w.outside() != w.outsideBefore)
        w.violation("something outside the plan's folders changed");
    // needsAttention leaves the installation to a person, and may leave it unrunnable, only in a
    // world the simulation spoiled itself (something the helper never makes at the backup path);
    // even then the old version must stand whole somewhere.
    const bool leftToAPerson = w.lastOutcome == client::Outcome::needsAttention && w.spoiled &&
                               (installOld || w.isOld(w.backup));
    if (!installOld && !(installNew && w.watchPassed) && !leftToAPerson)
        w.violation("after the next start: no runnable installation at the install path" +
                    std::string(w.lastOutcome == client::Outcome::needsAttention
                                    ? " (the last start was told needsAttention)"
                                    : "") +
                    " -- " + stateText(w));
    bool garbage = false;
    const auto m = w.marker(garbage);
    if (m && m->Status == "ready" && !installNew && !leftToAPerson)
        w.violation("after the next start: a ready marker outlives every helper, the new version "
                    "not installed -- " +
                    stateText(w));
    // helper_cleanup is the one failure that leaves the new version installed. A refused plan
    // (helper_validation) changes nothing, but its marker beside a completed update tells the new
    // version that its own update was refused.
    if (m && m->Status == "failed" && m->Reason != "helper_cleanup" && installNew &&
        !w.isOld(w.backup))
        w.violation("after the next start: a failed marker " + m->Reason +
                    " beside the new version installed" +
                    (m->Reason == "helper_validation"
                         ? " (a helper for the completed update was refused and reported it)"
                         : "") +
                    " -- " + stateText(w));
}

// --- the runs -----------------------------------------------------------------------------------
// The install and backup paths as the second helper spells them (Scenario::secondHelperSpelling):
// the plan's own text, in capitals, through the alias drive Y: (a subst of C:\Program Files),
// through the 8.3 name of C:\Program Files, or with the install folder's own 8.3 name too.
std::pair<std::string, std::string> spelledPlaces(const World& w, int spelling) {
    const std::string programFiles = R"(C:\Program Files)";
    const auto under = [&](std::string_view prefix, const std::string& path) {
        return std::string(prefix) + path.substr(programFiles.size());
    };
    switch (spelling) {
    case 1:
        return {asciiUpperCase(w.install), asciiUpperCase(w.backup)};
    case 2:
        return {under("Y:", w.install), under("Y:", w.backup)};
    case 3:
        return {under(R"(C:\PROGRA~1)", w.install), under(R"(C:\PROGRA~1)", w.backup)};
    case 4:
        return {R"(C:\PROGRA~1\APPFOL~1)", under(R"(C:\PROGRA~1)", w.backup)};
    default:
        return {w.install, w.backup};
    }
}

options planFor(const World& w, bool recover, int spelling) {
    options plan;
    plan.currentPID = recover ? 0 : applicationPid;
    std::tie(plan.currentDirectory, plan.backupDirectory) = spelledPlaces(w, spelling);
    plan.stagedDirectory = w.staged;
    plan.executableName = std::string(executable);
    plan.version = std::string(newVersion);
    plan.statusPath = w.status;
    plan.silent = recover || w.scenario.silent;
    plan.recover = recover;
    return plan;
}

// The helper's entry (src/main_windows.cpp, runEntry) over the simulated machine: the same calls
// in the same order, the same exit codes. Its exit code, or -1 when it was killed.
int runHelper(World& w, bool recover, int spelling) {
    RunContext ctx;
    ctx.run = w.nextRun++;
    ctx.pid = w.nextPid++;
    ++w.out.runs;
    w.liveRuns.push_back(&ctx);
    CurrentRun current(ctx);
    SimFiles files(w, ctx);
    SimSystem system(w, ctx);
    w.note("run " + std::to_string(ctx.run) + ": " + (recover ? "--recover" : "the helper") +
           " starts" +
           (spelling ? " (install path spelled " + spelledPlaces(w, spelling).first + ")" : ""));
    // What a recovery that says it touched nothing is checked against, unless another program
    // changed the machine meanwhile.
    const std::optional<Snapshot> installBefore =
        recover ? w.treeAt(w.install) : std::optional<Snapshot>();
    const std::optional<Snapshot> backupBefore =
        recover ? w.treeAt(w.backup) : std::optional<Snapshot>();
    // An interrupted restore's set-aside tree, which recovery moves back to an empty install path
    // before anything else: exit 3 then means the installation is as it was before that restore.
    const std::string restoreSetAside = w.install + ".update-restore-" + std::string(newVersion);
    const std::optional<Snapshot> setAsideBefore = recover && !w.fake.exists(w.install)
                                                       ? w.treeAt(restoreSetAside)
                                                       : std::optional<Snapshot>();
    const bool installExisted = w.fake.exists(w.install), backupExisted = w.fake.exists(w.backup);
    const int changesBefore = w.externalChanges;
    const auto finish = [&](int code) {
        for (auto it = w.locks.begin(); it != w.locks.end();)
            it = it->second == ctx.run ? w.locks.erase(it) : std::next(it);
        std::erase(w.liveRuns, &ctx);
        // The last calls' due work (a vanished file coming back) is done when the run ends.
        runPending(w, ctx.run, std::numeric_limits<int>::max());
        if (ctx.run == 0)
            w.updateCalls = ctx.calls;
        const int result = ctx.dead ? -1 : code;
        w.note([&] {
            return "run " + std::to_string(ctx.run) +
                   (ctx.dead ? " was killed" : " exits with " + std::to_string(code)) + " -- " +
                   stateText(w);
        });
        if (w.countingOnly)
            return result;
        checkDisk(w, "after run " + std::to_string(ctx.run) + (ctx.dead ? " (killed)" : ""));
        if (recover && !ctx.dead) {
            const std::string run = "--recover (run " + std::to_string(ctx.run) + ")";
            if (code == 1 && !w.isOld(w.install))
                w.violation(run + " exits 1 (put back) but the old version is not installed -- " +
                            stateText(w));
            if (code == 0 && !w.isOld(w.install) && !w.isNew(w.install))
                w.violation(run + " exits 0 (nothing to restore) but no version is installed -- " +
                            stateText(w));
            const bool setAsideMovedBack = setAsideBefore && !w.fake.exists(restoreSetAside) &&
                                           w.treeAt(w.install) == setAsideBefore &&
                                           w.treeAt(w.backup) == backupBefore;
            if (code == 3 && w.externalChanges == changesBefore && !setAsideMovedBack &&
                (w.fake.exists(w.install) != installExisted ||
                 w.fake.exists(w.backup) != backupExisted || w.treeAt(w.install) != installBefore ||
                 w.treeAt(w.backup) != backupBefore))
                w.violation(run + " exits 3 (nothing touched) but the installation changed -- " +
                            stateText(w));
        }
        return result;
    };
    // The run's lock files: false when another run holds one of them (a dead run holds none). A
    // lock file is one file however its path is spelled (another drive letter, an 8.3 name): it
    // is known by its parent's identity and its name without case, as the system knows it.
    const auto lockKey = [&](const std::string& path) {
        const Result<FileIdentity> parent = w.fake.identityOf(parentPath(path));
        if (!parent)
            return foldCase(path);
        return std::to_string(parent->volumeSerial) + ":" + std::to_string(parent->fileIndex) +
               "\\" + foldCase(lastElement(path));
    };
    const auto takeLocks = [&](const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            if (ctx.dead)
                return false;
            const std::string name = lockKey(path);
            const auto held = w.locks.find(name);
            if (held != w.locks.end() && held->second != ctx.run) {
                w.note("run " + std::to_string(ctx.run) + " is held off by run " +
                       std::to_string(held->second) + "'s lock " + name);
                return false;
            }
            w.locks[name] = ctx.run;
        }
        return true;
    };
    const int heldOff = recover ? 3 : 1;

    options plan = planFor(w, recover, spelling);
    const options given = plan;
    const PlanUse use = recover ? PlanUse::recovery : PlanUse::update;
    // As the entry does: the run lock (its file beside the install) for the path as given first,
    // then the plan's check under it, then the status lock where the marker is to go.
    // A second helper drawn for the update before it holds a lock comes once it holds one: its
    // run lock, or, when that cannot be named, the status lock after the plan's check.
    const auto lockHeldNow = [&] {
        ctx.locksTaken = true;
        if (ctx.run != 0 || w.afterLocks.empty())
            return;
        const std::vector<std::size_t> deferred = std::exchange(w.afterLocks, {});
        for (std::size_t i : deferred) {
            w.note("a second helper runs (deferred from run 0, call " +
                   std::to_string(w.scenario.events[i].call) + ")");
            const int code = runHelper(w, false, w.scenario.secondHelperSpelling);
            w.note("  the second helper ends with " + std::to_string(code));
        }
    };
    std::optional<Error> unnamedLock;
    if (const std::optional<std::string> install =
            supportedNormalForm(given.currentDirectory, files)) {
        const Result<std::string> lockFile = runLockFileOf(*install, files);
        if (!lockFile)
            unnamedLock = lockFile.error();
        else if (!takeLocks({*lockFile}))
            return finish(heldOff);
        else
            lockHeldNow();
        if (ctx.dead)
            return finish(heldOff);
    }
    Status valid = validate(plan, files, use);
    if (valid && unnamedLock)
        valid = std::unexpected(*unnamedLock);
    std::optional<std::string> markerPath =
        valid ? std::optional(plan.statusPath)
              : (!recover ? refusedPlanMarkerPath(plan, files) : std::nullopt);
    if (markerPath) {
        (void)files.createDirectories(parentPath(*markerPath));
        const Result<std::string> lockFile = statusLockFileOf(*markerPath, files);
        if (!lockFile) {
            if (valid)
                return finish(heldOff);
            markerPath.reset();
        } else if (!takeLocks({*lockFile})) {
            return finish(heldOff);
        } else if (!ctx.locksTaken) {
            lockHeldNow();
            if (ctx.dead)
                return finish(heldOff);
        }
    }
    if (!valid) {
        if (!recover && markerPath)
            (void)writeMarker(files, *markerPath, "failed", plan.version, "helper_validation",
                              sleepOf(system));
        return finish(recover ? 3 : 1);
    }
    if (recover) {
        const Result<Recovery> recovered = recoverInterruptedUpdate(plan, files, system);
        if (!recovered)
            return finish(3);
        switch (*recovered) {
        case Recovery::nothingToRestore:
            return finish(0);
        case Recovery::restored:
            return finish(1);
        case Recovery::leftAlone:
            break;
        }
        return finish(3);
    }
    if (const Status ready =
            writeMarker(files, plan.statusPath, "ready", plan.version, "", sleepOf(system));
        !ready)
        return finish(1);
    reachStep(Step::readyWritten);
    // The application waits for the ready marker, then exits (or, in some worlds, never does).
    if (!ctx.dead && w.scenario.applicationExits)
        for (Process& p : w.processes)
            if (p.id == applicationPid && p.alive)
                p.endAt = std::min(
                    p.endAt, w.now + std::chrono::milliseconds(w.scenario.applicationExitDelayMs));
    const Status result = performUpdate(
        plan, [](std::string_view) {}, files, system);
    const int code = finish(result ? 0 : 1);
    if (code == 0 && !w.countingOnly && !w.isNew(w.install))
        w.violation("run " + std::to_string(ctx.run) +
                    " reported success but the new version is not installed -- " + stateText(w));
    return code;
}

// The application starts (or, with no runnable executable, a support script takes its place),
// inspects the last update and acts on it as docs/integration-guide.md says. True when it ran a
// recovery, so that the next start must look again.
bool applicationDecides(World& w, bool duringUpdate, int round) {
    Process* app = duringUpdate ? nullptr : w.runningApplication();
    const std::string exe = joinPath(w.install, executable);
    if (duringUpdate && !w.fake.exists(exe))
        return false; // nothing to start
    if (!app) {
        const FakeFileSystem::Node* n = w.fake.find(exe);
        if (n && !(n->attributes.attributes & fileAttributeDirectory) &&
            (n->content.starts_with("new-exe") || n->content.starts_with("old-exe")))
            app = &w.startProcess(exe, w.install, n->content.starts_with("new-exe"), true,
                                  Clock::max());
    }
    const std::string running =
        app ? std::string(app->newVersion ? newVersion : oldVersion) : std::string();
    // inspectLastUpdate: the status file, the helper's own rule at the backup path and at the
    // install directory, the run lock. A look that fails is tried again at the next start.
    client::Evidence evidence;
    bool garbage = false;
    evidence.marker = w.marker(garbage);
    const Result<BackupState> backupState = examineBackup(w.backup, executable, w.fake);
    const Result<BackupState> installState = examineBackup(w.install, executable, w.fake);
    if (!backupState || !installState)
        return false;
    evidence.backup = *backupState;
    evidence.install = *installState;
    evidence.lockHeld = !w.locks.empty();
    // The simulated application is always started from the install directory.
    evidence.runsFromBackup = false;
    const client::LastUpdate last = client::decideLastUpdate(evidence, newVersion, running);
    const char* outcomes[] = {"none",        "succeeded",      "failed",   "underWay",
                              "interrupted", "needsAttention", "untrusted"};
    w.note(std::string(app ? "the application " + running : std::string("a support script")) +
           " inspects: " + outcomes[static_cast<int>(last.outcome)] +
           (last.reason.empty() ? "" : " " + last.reason) +
           (last.backupPresent ? ", backup present" : ""));
    w.lastOutcome = last.outcome;
    if (last.outcome == client::Outcome::succeeded && !w.isNew(w.install))
        w.violation("inspection says succeeded while the new version is not installed -- " +
                    stateText(w));
    const auto endApplication = [&] {
        if (app) {
            app->endAt = std::min(app->endAt, w.now + 50ms);
            w.advance(Clock::zero());
        }
    };
    bool recover = false;
    switch (last.outcome) {
    case client::Outcome::none:
    case client::Outcome::succeeded:
    case client::Outcome::untrusted:
        break;
    case client::Outcome::underWay:
        // Another copy of the application exits; the new version waits for its own update.
        if (last.version != running)
            endApplication();
        break;
    case client::Outcome::failed:
        if (last.reason == "helper_cleanup") {
            // The new version runs; the backup's remains are deleted once nothing holds them.
            (void)w.fake.removeTree(w.backup);
            (void)w.fake.removeTree(w.removing);
        } else if (last.backupPresent) {
            // "Restore failed": startRecovery puts a whole version back, or touches nothing.
            recover = true;
        }
        break;
    case client::Outcome::interrupted:
        recover = true;
        break;
    case client::Outcome::needsAttention:
        // The user is told; nothing is deleted, moved or recovered.
        break;
    }
    if (!recover)
        return false;
    endApplication();
    // startRecovery: the helper with --recover; the library itself deletes nothing.
    (void)round;
    (void)duringUpdate;
    (void)runHelper(w, true, 0);
    return true;
}

void applicationStarts(World& w, bool duringUpdate, int round) {
    (void)applicationDecides(w, duringUpdate, round);
}

// --- building the world -------------------------------------------------------------------------
const char* const namePool[] = {"data",    "bin",  "lib", "plugins",   "données", "日本語",
                                "Ünïcödé", "файл", "x",   "Resources", "a b",     "emoji😀"};

std::string randomName(Random& r) {
    std::string name = namePool[r.below(static_cast<int>(std::size(namePool)))];
    if (r.chance(10))
        name += std::string(static_cast<std::size_t>(60 + r.below(80)), 'l'); // long names
    return name + std::to_string(r.below(10));
}

// A file's bytes, eight from each draw of a stream of their own; the seed's stream moves on as
// if each byte had been one draw, as it always has, so that the scenarios stay what they were.
std::string randomBytes(Random& r, std::size_t length) {
    std::string s(length, '\0');
    Random bytes(r.peek());
    for (std::size_t i = 0; i < length; i += 8) {
        const std::uint64_t draw = bytes.next();
        std::memcpy(s.data() + i, &draw, std::min<std::size_t>(8, length - i));
    }
    r.skip(length);
    return s;
}

std::vector<TreeEntry> randomTree(Random& r, const Limits& limits, std::string_view exeContent,
                                  const std::vector<TreeEntry>* twinsOf) {
    std::vector<TreeEntry> tree;
    std::set<std::string> keys;
    std::set<std::string> directories;
    tree.push_back(TreeEntry{std::string(executable), std::string(exeContent), false, false});
    keys.insert(toLowerCase(executable));
    const int files = r.below(limits.maxFiles + 1);
    for (int i = 0; i < files; ++i) {
        std::string path;
        if (twinsOf && !twinsOf->empty() && r.chance(25)) {
            // A case twin of an old entry: the same place, another spelling and other bytes.
            path = (*twinsOf)[static_cast<std::size_t>(r.below(static_cast<int>(twinsOf->size())))]
                       .path;
            path = r.chance(50) ? asciiUpperCase(path) : toLowerCase(path);
            if (toLowerCase(path) == toLowerCase(executable))
                continue;
        } else {
            const int depth = r.below(limits.maxDepth + 1);
            for (int d = 0; d < depth; ++d)
                path += randomName(r) + "\\";
            path += randomName(r) + (r.chance(50) ? ".txt" : ".dll");
        }
        // No entry may be both a file and a directory, or two entries one name ignoring case.
        const std::string key = toLowerCase(path);
        bool clash = keys.contains(key) || directories.contains(key);
        std::vector<std::string> ancestors;
        for (std::size_t cut = key.find('\\'); cut != std::string::npos;
             cut = key.find('\\', cut + 1))
            ancestors.push_back(key.substr(0, cut));
        for (const std::string& ancestor : ancestors)
            if (keys.contains(ancestor))
                clash = true;
        if (clash)
            continue;
        directories.insert(ancestors.begin(), ancestors.end());
        keys.insert(key);
        const std::size_t length = r.chance(4) ? static_cast<std::size_t>(70000 + r.below(130000))
                                               : static_cast<std::size_t>(r.below(48));
        tree.push_back(TreeEntry{path, randomBytes(r, length), false, r.chance(8)});
    }
    if (r.chance(20)) {
        const std::string empty = randomName(r) + "-empty";
        if (!keys.contains(toLowerCase(empty)) && !directories.contains(toLowerCase(empty)))
            tree.push_back(TreeEntry{empty, "", true, false});
    }
    return tree;
}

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

void buildWorld(World& w) {
    const Scenario& s = w.scenario;
    w.install = R"(C:\Program Files\)" + s.appName;
    w.staged = R"(C:\ProgramData\)" + s.appName + R"(\staged-2.0.0)";
    w.backup = w.install + ".update-backup-2.0.0";
    w.removing = w.backup + ".removing";
    w.statusDirectory = s.statusPlace == 0
                            ? R"(C:\ProgramData\)" + s.appName
                            : R"(C:\Users\user\AppData\Local\)" + s.appName + R"(\state)";
    w.status = w.statusDirectory + R"(\update-result.json)";
    FakeFileSystem& fake = w.fake;
    fake.addDirectory(R"(C:\Windows\system32)");
    fake.addFile(R"(C:\Program Files\Other\other.exe)", "another program");
    fake.addFile(R"(C:\ProgramData\)" + s.appName + R"(\settings.ini)", "[user]\r\ntheme=dark\r\n");
    fake.addFile(R"(C:\Program Files\)" + s.appName + R"(.update-backup-1.9.0\Tool.exe)",
                 "an older backup");
    fake.addDirectory(w.statusDirectory);
    layOut(fake, w.install, s.oldTree);
    layOut(fake, w.staged, s.newTree);
    w.spoiled = s.strayBeforehand != 0;
    if (s.secondHelperSpelling >= 2) {
        // Other names of the same folders, which every operation follows.
        fake.aliases[R"(Y:\)"] = R"(C:\Program Files)";
        fake.shortNames[R"(C:\PROGRA~1)"] = R"(C:\Program Files)";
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
    if (!w.countingOnly) {
        w.oldSnapshot = w.snapshotOf(w.install);
        w.newSnapshot = w.snapshotOf(w.staged);
        w.stagedBefore = w.newSnapshot;
        w.outsideBefore = w.outside();
    }
    // The application runs from its install directory until the helper is ready.
    Process& app = w.processes.emplace_back();
    app.id = applicationPid;
    app.exe = cleanPath(joinPath(w.install, executable));
    app.application = true;
    app.holds.push_back(fake.holdOpen(app.exe));
    app.holds.push_back(fake.holdOpen(w.install));
}

void simulate(World& w) {
    buildWorld(w);
    currentWorld = &w;
    setStepHook(&recordStep);
    (void)runHelper(w, false, 0);
    // The old application, if the helper left it running, is closed by the user; the machine
    // goes on for a while. Then the application's next starts, each acting on what it finds.
    for (Process& p : w.processes)
        if (p.id == applicationPid)
            w.endProcess(p);
    for (int round = 0; round < 6; ++round) {
        w.advance(std::chrono::seconds(1 + (static_cast<int>(w.scenario.seed >> 8) + round) % 40));
        if (!applicationDecides(w, false, round))
            break;
    }
    // Everything that still runs is given time to end on its own, then one more start settles.
    for (int round = 6; round < 9; ++round) {
        w.advance(std::chrono::seconds(200));
        if (!applicationDecides(w, false, round))
            break;
    }
    checkSettled(w);
    // The hook stays: it is one for every thread and looks only at this thread's world, and
    // taking it away here would blind a run on another thread (tools/simulate --jobs).
    currentWorld = nullptr;
}

} // namespace

// --- scenarios ----------------------------------------------------------------------------------
namespace {

// The calls the update run makes in the scenario's world without faults or events: where faults
// and kills can land.
int callsOfTheUpdate(const Scenario& s) {
    Scenario quiet = s;
    quiet.events.clear();
    quiet.faults.clear();
    World w(quiet, false, true);
    buildWorld(w);
    currentWorld = &w;
    setStepHook(&recordStep);
    (void)runHelper(w, false, 0);
    currentWorld = nullptr;
    return std::max(w.updateCalls, 10);
}

const char* const appNames[] = {
    "Tool", "Sample App", "Tööl Ünïcode", "日本語アプリ",
    "A very long application folder name that goes on and on for a while "
    "so that every path of the plan passes the old limit of 260 characters"};

} // namespace

Scenario generateScenario(std::uint64_t seed, const Limits& limits) {
    Random r(seed);
    Scenario s;
    s.seed = seed;
    s.appName = appNames[r.below(static_cast<int>(std::size(appNames)))];
    s.statusPlace = r.below(2);
    s.oldTree = randomTree(r, limits, "old-exe:" + randomBytes(r, 8), nullptr);
    s.newTree = randomTree(r, limits, "new-exe:" + randomBytes(r, 8), &s.oldTree);
    s.silent = r.chance(70);
    s.applicationExits = r.chance(97);
    s.applicationExitDelayMs = r.below(3000);
    s.newVersion = static_cast<NewVersionBehaviour>(r.chance(70) ? 0 : 1 + r.below(3));
    s.newVersionExitMs = s.newVersion == NewVersionBehaviour::exitsDuringWatch ? 1 + r.below(4999)
                         : s.newVersion == NewVersionBehaviour::exitsAfterWatch
                             ? 5001 + r.below(60000)
                             : 0;
    s.killTakesAll = r.chance(50);
    s.strayBeforehand = r.chance(6) ? 1 + r.below(3) : 0;
    s.removingLeftover = r.chance(8);
    s.temporaryStatusLeftover = r.chance(8);
    s.secondHelperRespelled = r.chance(50);
    s.clientMarkerCheckCall = r.chance(50) ? 1 : 1 + r.below(30);
    // From a stream of its own, so that the draws above (and the regression seeds) stay as they
    // were before spellings came in.
    if (s.secondHelperRespelled)
        s.secondHelperSpelling = 1 + Random(seed ^ 0x5be11ed5ull).below(4);
    const int calls = callsOfTheUpdate(s);
    const auto callIn = [&](int run) {
        return run == 0 ? 1 + r.below(calls + 20) : 1 + r.below(120);
    };
    const auto runOf = [&] { return r.chance(75) ? 0 : 1 + r.below(2); };
    const int faults = r.below(limits.maxFaults + 1);
    for (int i = 0; i < faults; ++i) {
        Fault f;
        f.run = runOf();
        f.call = callIn(f.run);
        f.codePick = r.pick();
        f.length = r.chance(70) ? 1 : 2 + r.below(r.chance(50) ? 5 : 200);
        s.faults.push_back(f);
    }
    const int events = r.below(limits.maxEvents + 1);
    for (int i = 0; i < events; ++i) {
        Event e;
        e.run = runOf();
        e.call = callIn(e.run);
        e.kind = static_cast<EventKind>(r.below(static_cast<int>(EventKind::nextStartDuring) + 1));
        // The staged tree must be complete and left alone while the helper runs: a file missing
        // from it while the copy lists its directory is installed missing, with exit code 0, and
        // the product cannot tell (docs/reliability.md, "Known limits"). Not drawn.
        if (e.kind == EventKind::stagedFileVanishes)
            e.kind = EventKind::statusVanishes;
        e.pick = r.pick();
        e.durationMs = r.chance(50) ? r.below(3000) : r.below(90000);
        e.lengthCalls = r.chance(40) ? 0 : 1 + r.below(r.chance(50) ? 3 : 100);
        s.events.push_back(e);
    }
    // A kill in most runs: the update's, a recovery's, or both.
    if (r.chance(60))
        s.events.push_back(Event{0, callIn(0), EventKind::kill, 0, 0, 0});
    if (r.chance(15)) {
        const int run = 1 + r.below(2);
        s.events.push_back(Event{run, callIn(run), EventKind::kill, 0, 0, 0});
    }
    return s;
}

bool applyDrop(Scenario& s, const std::string& token) {
    if (token.size() < 2)
        return false;
    const std::size_t i = static_cast<std::size_t>(std::stoul(token.substr(1)));
    const auto erase = [&](auto& list, std::size_t first) {
        if (i < first || i >= list.size())
            return false;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    };
    bool done = false;
    switch (token[0]) {
    case 'f':
        done = erase(s.faults, 0);
        break;
    case 'e':
        done = erase(s.events, 0);
        break;
    case 'o':
        done = erase(s.oldTree, 1); // the executable stays
        break;
    case 'n':
        done = erase(s.newTree, 1);
        break;
    case 'w':
        switch (i) {
        case 0:
            done = s.strayBeforehand != 0;
            s.strayBeforehand = 0;
            break;
        case 1:
            done = s.removingLeftover;
            s.removingLeftover = false;
            break;
        case 2:
            done = s.temporaryStatusLeftover;
            s.temporaryStatusLeftover = false;
            break;
        case 3:
            done = !s.silent;
            s.silent = true;
            break;
        case 4:
            done = s.appName != "Tool";
            s.appName = "Tool";
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    if (done)
        s.drops.push_back(token);
    return done;
}

Outcome runScenario(const Scenario& scenario, bool keepAccount) {
    World w(scenario, keepAccount);
    simulate(w);
    return std::move(w.out);
}

bool hasViolations(const Outcome& outcome) {
    return !outcome.violations.empty();
}

Scenario shrink(const Scenario& scenario, const std::function<bool(const Outcome&)>& stillShows) {
    Scenario best = scenario;
    for (bool progress = true; progress;) {
        progress = false;
        std::vector<std::string> tokens;
        for (std::size_t i = best.faults.size(); i-- > 0;)
            tokens.push_back("f" + std::to_string(i));
        for (std::size_t i = best.events.size(); i-- > 0;)
            tokens.push_back("e" + std::to_string(i));
        for (std::size_t i = best.oldTree.size(); i-- > 1;)
            tokens.push_back("o" + std::to_string(i));
        for (std::size_t i = best.newTree.size(); i-- > 1;)
            tokens.push_back("n" + std::to_string(i));
        for (int i = 0; i < 5; ++i)
            tokens.push_back("w" + std::to_string(i));
        for (const std::string& token : tokens) {
            Scenario candidate = best;
            if (!applyDrop(candidate, token))
                continue;
            if (stillShows(runScenario(candidate))) {
                best = std::move(candidate);
                progress = true;
            }
        }
    }
    return best;
}

std::string describe(const Scenario& s) {
    std::string out = "seed " + std::to_string(s.seed);
    if (!s.drops.empty()) {
        out += ", drops";
        for (std::size_t i = 0; i < s.drops.size(); ++i)
            out += (i ? "," : " ") + s.drops[i];
    }
    out += "\n  application \"" + s.appName + "\", status file in " +
           (s.statusPlace == 0 ? "ProgramData" : "AppData\\Local") + ", " +
           (s.silent ? "silent" : "windowed") + "\n  old tree " + std::to_string(s.oldTree.size()) +
           " entries, new tree " + std::to_string(s.newTree.size()) + " entries" +
           "\n  the application " +
           (s.applicationExits
                ? "exits " + std::to_string(s.applicationExitDelayMs) + " ms after ready"
                : std::string("never exits")) +
           "; the new version " + behaviourName(s.newVersion) +
           (s.newVersionExitMs ? " (" + std::to_string(s.newVersionExitMs) + " ms)" : "") +
           "; a kill " + (s.killTakesAll ? "ends every program" : "ends the helper alone");
    if (s.strayBeforehand)
        out += "\n  beforehand at the backup path: " +
               std::string(s.strayBeforehand == 1   ? "an empty directory"
                           : s.strayBeforehand == 2 ? "a directory with a file"
                                                    : "a file");
    if (s.removingLeftover)
        out += "\n  beforehand: a leftover at the removal path";
    if (s.temporaryStatusLeftover)
        out += "\n  beforehand: a temporary status file";
    for (const Fault& f : s.faults)
        out += "\n  fault: run " + std::to_string(f.run) + " call " + std::to_string(f.call) +
               " x" + std::to_string(f.length);
    for (const Event& e : s.events)
        out += "\n  event: run " + std::to_string(e.run) + " call " + std::to_string(e.call) +
               ": " + eventName(e.kind) +
               (e.durationMs ? " (" + std::to_string(e.durationMs) + " ms)" : "") +
               (e.lengthCalls ? " (" + std::to_string(e.lengthCalls) + " calls)" : "");
    return out;
}

} // namespace updater::sim
