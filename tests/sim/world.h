#pragma once
// The simulated machine: the in-memory disk (the fake file system, whose every call, handle calls
// included, passes through the machine), the programs that run on it, the run and status locks
// with their signs, repairs armed for the next sign-in, power cuts, and the processes whose code
// the simulation runs: helpers (the product's own entry, runHelper), the application (the client
// library as the integration guide uses it) and the user who starts them. Everything happens in
// virtual time, one process at a time (sim/scheduler.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client_system.h"
#include "platform/file_system.h"
#include "platform/update_system.h"
#include "sim/scheduler.h"
#include "sim/simulation.h"
#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"
#include "update/run_helper.h"
#include "updater_client/types.hpp"

namespace updater::sim {

using testing::FakeFileSystem;
using testing::FsOp;
// A tree as the oracle compares it: each entry's relative path (the directories above it folded,
// its own name exact) and its bytes as a length and a hash, "<dir>" for a directory, "+ro" for a
// read-only file.
using Snapshot = std::map<std::string, std::string>;

inline constexpr std::string_view oldVersion = "1.0.0";
inline constexpr std::string_view newVersion = "2.0.0";
inline constexpr std::string_view executable = "Tool.exe";
inline constexpr std::string_view helperName = "updater.exe";
// What every call of a killed process gets: it has no effect, and nobody is left to read it.
inline constexpr std::uint32_t deadRunCode = 1067; // ERROR_PROCESS_ABORTED

struct Run;

// A program on the machine.
struct Process {
    std::uint32_t id = 0;
    std::string exe;          // cleaned
    std::string cwd;          // empty: not in a folder of the plan
    bool application = false; // the application's executable (old or new)
    bool newVersion = false;  // runs the new version's executable
    bool helper = false;
    Clock startedAt{};
    Clock endAt = never; // it ends by itself then
    Clock endedAt = never;
    bool alive = true;
    std::optional<std::uint32_t> exitCode;
    std::list<FakeFileSystem::HeldOpen> holds;
    Run* run = nullptr; // the code the simulation runs for it, if any
    std::vector<Run*> waiters;
    // --confirmable-start: the new version says it started well at this moment.
    Clock confirmsAt = never;
};

enum class RunKind { user, application, helper };
// Which start of the application a run is.
enum class AppRole {
    updater,         // the old version that stages, starts the helper and exits
    later,           // a start by the user after the update
    startedByHelper, // the new version the helper started
    relaunched,      // the old version started again after a rollback
    meanwhile,       // a second instance started while a helper runs
    support,         // a support script from outside the installation, when no executable is there
};

// What the oracle knows of a helper run beyond its process.
struct HelperFacts {
    bool recover = false;
    bool repair = false;
    bool update = false; // an update run (not held off, not refused) got past its checks
    Clock startedAt{};
    std::optional<Snapshot> installBefore, backupBefore;
    std::optional<std::string> statusBefore;
    std::optional<std::string> recordBefore;
    std::size_t logBefore = 0;
    int externalChangesBefore = 0;
    // Another program, or a fault, stood in the way of the run's writes beside the status file,
    // of its removal of the staged directory, of the status file's removal.
    bool statusInterfered = false;
    bool stagedInterfered = false;
    bool statusHeld = false; // a reader held the status file at some moment of the run
    bool stagedRemovalReached = false;
    bool spareInterfered = false;    // a restore's set-aside, the backup's removal path
    bool preparedTreeBefore = false; // a tree prepared beside the installation stood at its start
    // The restore's refused attempts: the first and the last moment one was refused.
    Clock firstRestoreRefusal = never, lastRestoreRefusal = never;
    std::optional<Snapshot> installAtRestore; // what the install path held when it began
    int faultsAtRestore = 0;
    int changesAtRestore = 0;
    bool relaunched = false;
    bool concurrent = false; // another helper ran at the same time
    bool statusLock = false; // it held the status lock
    bool heldOff = false;    // another helper held a lock it asked for
    int logLines = 0;
    int faults = 0; // faults injected into its calls
    // The wait for the application: when it began, and whether a fault failed it.
    Clock waitStartedAt = never;
    std::uint32_t waitedFor = 0;
    bool waitFaulted = false;
    // The install directory's own entry came to stand at the backup path during the run.
    bool movedAside = false;
    bool backupHeldInstallAtStart = false; // another run had moved it aside before
    // The renames of the install directory (the move aside): the first and the last attempt.
    Clock firstMove = never, lastMove = never;
    bool relaunchTried = false;
    bool armed = false; // it armed a repair for the next sign-in
    bool armFaulted = false;
    std::uint32_t newVersionPid = 0;
    bool confirmationOffered = false;
    std::optional<unsigned> exitCode;
};

// One process's code as the simulation runs it, on an actor of its own: its calls are counted,
// faulted and, once the process is killed, fail without effect.
struct Run {
    RunKind kind = RunKind::user;
    int index = 0; // among its kind, in the order of their starts
    std::uint32_t pid = 0;
    Process* process = nullptr;
    Actor* actor = nullptr;
    int calls = 0;
    bool dead = false;
    Clock deadClock{};
    // A fault that lasts for some calls of one operation on one path.
    std::string stickyOp, stickyPath;
    std::uint32_t stickyCode = 0;
    int stickyLeft = 0;
    std::string lastStep = "start";
    std::uint32_t stepsReached = 0; // a bit per update::Step
    bool waitingForUser = false;
    bool ending = false; // its code has returned: the process ends with its exit code
    // helper runs
    std::vector<std::string> arguments;
    std::optional<std::string> repairRecord;
    HelperFacts facts;
    bool locksTaken = false;
    std::string logFile; // where useLogFile sent its lines
    // application runs
    AppRole role = AppRole::later;
    std::string argument;
    bool startupDone = false;
    bool recovered = false; // it started a recovery
    bool lookAgain = false; // it could not look: the next start must
};

// A file of the plan held open without delete sharing by another program for a while.
struct Hold {
    std::string key;
    Clock endAt = never;
    std::unique_ptr<FakeFileSystem::HeldOpen> handle;
};

// A lock a helper holds (plan/run_lock.h): its entry on disk, held open, and its sign.
struct HeldLock {
    std::string path;
    std::uint64_t entry = 0; // the entry's identity (file index)
    Run* holder = nullptr;
    std::string sign;
    std::unique_ptr<FakeFileSystem::HeldOpen> handle;
};

// What the application keeps between its starts, and what it told the user.
struct ApplicationMemory {
    // Saved when the helper said ready, as the guide's application does.
    std::optional<std::string> attemptedVersion;
    // Failures and successes told to the user: the record's run (helper id) and what it said.
    std::vector<std::string> told;
    std::set<std::string> toldKeys;
    bool toldSucceeded = false;
    int failuresTold = 0;
    // The start of the update was refused or the helper said it failed before anything moved.
    bool updateNeverStarted = false;
    bool sawReady = false;
};

class World {
  public:
    World(const Scenario& scenario, bool keepAccount);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const Scenario& scenario;
    FakeFileSystem fake;
    testing::FakeCryptography crypto;
    Clock now{std::chrono::hours(1)};
    Scheduler scheduler;
    std::list<Process> processes;
    std::list<Run> runs;
    std::list<Hold> holds;
    // Every hold other programs took, for the oracle: what, from, to.
    struct HoldRecord {
        std::string key;
        Clock from, to;
    };
    std::vector<HoldRecord> holdHistory;
    std::list<HeldLock> locks;
    std::map<std::string, std::string> repairs; // install key -> the record an armed repair runs
    std::set<std::size_t> eventsDone, faultsDone;
    std::vector<std::size_t> afterLocks; // second helpers deferred until the update holds a lock
    // Work another program does later, at a call of a run (a stray that goes again).
    struct Pending {
        Run* run = nullptr;
        int call = 0;
        std::function<void()> action;
        std::function<bool()> when = nullptr; // instead of the call: once this holds
    };
    std::vector<Pending> pending;
    int helperRuns = 0, applicationRuns = 0;
    std::uint32_t nextPid = 7000;
    int externalChanges = 0;
    // Something the helper never makes stood at the backup path: the one world in which the
    // guide's needsAttention may leave the installation to a person.
    bool spoiled = false;
    // The staged tree as the application checked it; other programs changed it since.
    bool stagedChangedByOthers = false;
    bool stagedRemovalTried = false;
    bool statusTamperedWith = false;
    // Once the new version has run through its watch and a helper said so (exit 0, or a failed
    // clean-up), the old version must never come back.
    bool noWayBack = false;
    bool powerCutHappened = false;
    // A helper wrote a failed marker of the update that the application must come to read:
    // the update did not complete, and the status file says so.
    bool failureRecorded = false;
    bool signInDue = false;
    Clock lastSignIn{};
    bool lastStartLooked = true; // the last start of the application could inspect
    ApplicationMemory memory;
    std::optional<client::Outcome> lastOutcome;
    Outcome out;

    // The plan's places.
    std::string install, staged, backup, removing, restoreSetAside, newTree, status,
        statusDirectory, outcome, log, temporary, userData, programFilesAlias;
    Snapshot oldSnapshot, newSnapshot, outsideBefore;
    std::uint64_t installEntry = 0;           // the install directory's entry, as made
    std::set<std::string> statusFolderBefore; // what stood in the status folder beforehand

    // --- the account -------------------------------------------------------------------------
    template <typename Line> void note(Line&& line) {
        if (!keepAccount_)
            return;
        if constexpr (std::is_invocable_v<Line>)
            out.account.push_back("[" + timeText() + "] " + line());
        else
            out.account.push_back("[" + timeText() + "] " + std::string(std::forward<Line>(line)));
    }
    bool keepAccount() const { return keepAccount_; }
    std::string timeText() const;
    void violation(std::string what) { out.violations.push_back(std::move(what)); }

    // --- the machine -------------------------------------------------------------------------
    // While set, calls on the disk are the machine's own looks (the oracle, other programs):
    // nobody's calls, never faulted.
    bool quiet = false;
    class Quiet {
      public:
        explicit Quiet(World& w) : w_(w), was_(w.quiet) { w.quiet = true; }
        ~Quiet() { w_.quiet = was_; }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;

      private:
        World& w_;
        bool was_;
    };
    // Before each call of a run: it is counted, what is due runs, and it may fail.
    std::optional<Error> beforeCall(Run& run, std::string_view op, std::string_view path,
                                    std::span<const std::uint32_t> codes);
    Clock timeOf(const Run& run) const { return run.dead ? run.deadClock : now; }
    // A run waits until `until`, or until what it waits for wakes it; a killed run does not wait.
    void wait(Run& run, Clock until);
    void wakeUp(Run& run) { scheduler.wake(*run.actor, now); }
    // The user waits for `done` until `limit`, woken by every end and start-up.
    void userWaits(Run& user, Clock limit, const std::function<bool()>& done);
    void notifyUser();

    Process& startProcess(const std::string& exe, const std::string& cwd, bool application,
                          bool isNewVersion, Clock endAt);
    void endProcess(Process& p, std::optional<std::uint32_t> exitCode);
    void kill(Run& run);
    void cutPower();
    // Time passes to `to`: programs whose time is up end, holds whose time is up go.
    void advanceTo(Clock to);
    Clock nextTimer() const;

    Run& spawnHelper(std::vector<std::string> arguments, std::optional<std::string> repairRecord,
                     const std::string& image);
    Run& spawnApplication(AppRole role, Process* process, std::string argument = {});
    Process* findProcess(std::uint32_t id);
    std::vector<Run*> liveHelpers();
    Run& spawnUser();

    // --- places and trees --------------------------------------------------------------------
    std::string keyOf(std::string_view path) const; // the place a path reaches, folded
    bool somethingHeldBelow(std::string_view directory) const;
    std::vector<std::string> programsIn(std::string_view directory, std::uint32_t except) const;
    Snapshot snapshotOf(std::string_view root) const;
    std::optional<Snapshot> treeAt(std::string_view root) const;
    bool isOld(std::string_view root) const;
    bool isNew(std::string_view root) const;
    Snapshot outside() const;
    std::optional<std::string> contentAt(std::string_view path) const;
    std::string stateText() const;

    // --- locks -------------------------------------------------------------------------------
    Status holdLock(Run& run, std::string_view path);
    LockState lockStateOf(std::string_view path) const;
    void releaseLocks(Run& run, bool powerCut);
    bool holdsALock(const Run& run) const;

    // --- the application's log of what it did with the library's answers ----------------------
    void told(const std::string& key, const std::string& what);

  private:
    bool keepAccount_;
    Run* user_ = nullptr;
    std::optional<std::uint32_t> onCallFailure(Run& run, FsOp op, std::string_view path);
    friend void runEvents(World& w, Run& run);
};

// The run on whose actor this code runs; nothing on the scheduler's thread.
Run* currentRun();

// The product over the machine, for one run.
std::unique_ptr<FileSystem> filesFor(World& w, Run& run);
std::unique_ptr<HelperHost> helperHostFor(World& w, Run& run);
std::unique_ptr<client::ClientSystem> clientSystemFor(World& w, Run& run, FileSystem& files);

// The application's code (sim/application.cpp) and the user's (sim/simulation.cpp).
void applicationMain(World& w, Run& run);
void userMain(World& w, Run& user);
void runEvents(World& w, Run& run);
// A second helper for the same installation, spelled as the scenario says.
void startSecondHelper(World& w);
// The arguments of an update or a recovery of the world's plan, the install directory spelled
// as `spelling` (Scenario::secondHelperSpelling).
std::vector<std::string> helperArguments(World& w, bool recover, int spelling);

// The oracle (sim/oracle.cpp).
void noteHelperStart(World& w, Run& run);
void checkHelperEnd(World& w, Run& run);
void checkDisk(World& w, const std::string& when);
void checkInspection(World& w, Run& app, const client::LastUpdate& last,
                     std::string_view runningVersion);
void checkReady(World& w, Run& app, std::uint32_t helperPid);
void checkSettled(World& w);
// At a sign-in: a helper that armed a repair and died left it armed while the installation
// stands between two versions.
void checkArmedRepairs(World& w);

// The codes the real platform gives for each operation.
std::span<const std::uint32_t> plausibleCodes(FsOp op);

} // namespace updater::sim
