#pragma once
// A deterministic simulation of updates: the helper's own entry (runHelper) and the client
// library as the integration guide uses it run over a simulated machine (the in-memory file
// system, programs that hold their files, other programs, power cuts, virtual time), all drawn
// from one seed. Faults are injected at any call, processes are killed at any call, and an
// oracle checks what the disk holds, what the status file, the outcome record and the exit codes
// say, and what the application is told, after every run and every start of the application.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace updater::sim {

// One entry of a version's tree, relative to its root, '\' between elements.
struct TreeEntry {
    std::string path;
    std::string content; // ignored for a directory
    bool directory = false;
    bool readOnly = false;
};

// What the new version does once the helper has started it.
enum class NewVersionBehaviour { staysUp, exitsAtOnce, exitsDuringWatch, exitsAfterWatch };

// What another program, or the machine, does at a chosen call of a chosen run.
enum class EventKind {
    kill,               // the run's process ends here; the disk keeps what was done
    scannerHold,        // a program holds a file of the plan open without delete sharing
    statusReaderHold,   // a reader holds the status file open without delete sharing
    programFromInstall, // a program starts from the install directory and runs for a while
    strayAtBackup,      // a directory (pick odd: a file) appears at the backup path
    strayAtInstall,     // a directory appears at the install path, if that is free
    strayAtRemoving,    // a directory appears at the backup's removal path
    linkSwap,           // a staged entry is swapped for a link or junction to a folder elsewhere
    statusVanishes,     // the status file is deleted by someone else
    secondHelper,       // a second helper for the same installation is started
    nextStartDuring,    // the application is started meanwhile and does what the guide says
    powerCut,           // every program ends, and every file loses what was not flushed
    stagedChange,       // a staged file is changed (signed versions only)
    forgedMarker,       // someone writes a failed helper_cleanup marker of the update's version
    statusBlocked,      // an empty directory (pick odd: a read-only file) appears at the status
                        // path, where nothing stands
    count
};

// What the event is, in a few words, for the accounts.
const char* eventText(EventKind kind);

struct Event {
    int run = 0;              // among helpers (0: the update), or among the application's starts
    bool application = false; // `run` counts the application's starts
    int call = 0;             // the run's call (from 1) it happens before
    // Or, when not negative, at the run's first call after it has reached this step (an
    // update::Step): where the interesting moments are, whatever the trees' sizes.
    int atStep = -1;
    EventKind kind = EventKind::kill;
    std::uint32_t pick = 0;      // which file, which variant
    std::int64_t durationMs = 0; // for holds and programs: how long they last (virtual time)
    int lengthCalls = 0;         // for appearances: 0 for good, else that many calls
};

// The call `call` of a run fails with a code the real platform gives for that operation
// (codePick chooses among them), and so do the next `length - 1` calls of that operation on that
// path: a fault once, or for a while.
struct Fault {
    int run = 0;
    bool application = false;
    int call = 0;
    std::uint32_t codePick = 0;
    int length = 1;
};

struct Scenario {
    std::uint64_t seed = 0;
    std::string appName;
    int statusPlace = 0; // 0: ProgramData\<app>; 1: the user's AppData\Local\<app>
    std::vector<TreeEntry> oldTree;
    std::vector<TreeEntry> newTree;
    bool silent = true;
    bool applicationExits = true; // the running application exits once the helper is ready
    std::int64_t applicationExitDelayMs = 100;
    NewVersionBehaviour newVersion = NewVersionBehaviour::staysUp;
    std::int64_t newVersionExitMs = 0;
    std::uint32_t newVersionExitCode = 0;
    bool killTakesAll = false; // a kill ends every program on the machine
    int strayBeforehand = 0;   // at the backup path before the update: 0 none, 1 empty dir,
                               // 2 dir with a file, 3 a file
    bool removingLeftover = false;
    bool temporaryStatusLeftover = false;
    int secondHelperSpelling = 0; // 1 in capitals, 2 through an alias drive, 3 through the 8.3
                                  // name of its parent, 4 through its own 8.3 name too
    // The helper's options beyond the library's own (it passes --write-outcome and the log).
    bool copyBeforeSwap = false;
    bool armRepair = false;
    bool confirmableStart = false;
    std::int64_t confirmsAfterMs = -1; // the new version confirms its start (-1: never)
    bool batchFlush = false;           // the copy writes data out and flushes once
    bool signedVersions = false;       // the installation ships a trust file
    bool relaunch = false;             // --relaunch-after-rollback
    bool writeLog = true;
    bool checkStagedFirst = true;            // checkStagedTree before startUpdate
    bool inspectByStatusPath = true;         // inspectLastUpdate(statusPath) rather than the plan
    bool recoverAfterCleanupFailure = false; // startRecovery rather than deleting by hand
    int planSpelling = 0;       // how the application spells its install directory: 0 as made, 1 in
                                // capitals, 2 through the alias drive, 3 through the 8.3 names
    int statusSpelling = 0;     // how later starts spell the status path: 0 as made, 1 in capitals,
                                // 2 through the 8.3 name of its folder's parent
    int nestedPlan = 0;         // 1: the staged directory inside the install directory through the
                                // alias drive; 2: the status file so (the plan must be refused)
    int reservedBeforehand = 0; // another user's entry at a name the helper reserves: 1 a file at
                                // the status lock, 2 a read-only status file, 3 an empty directory
                                // at the status path, 4 a directory at the outcome record, 5 a
                                // file at the new tree's folder, 6 a file at a temporary name
    std::vector<Event> events;
    std::vector<Fault> faults;
    std::vector<std::string> drops; // what shrinking removed, in order ("f2", "e0", "o3", "n1")
};

struct Limits {
    int maxFiles = 24;
    int maxDepth = 4;
    int maxFaults = 3;
    int maxEvents = 3;
};

// The scenario the seed draws. Deterministic: the same seed gives the same scenario, drawn from
// the seed alone (never from a run of the product), so a seed names the same scenario for every
// build of the product.
Scenario generateScenario(std::uint64_t seed, const Limits& limits = {});

// Removes one element as a drop token names it ("f<i>" a fault, "e<i>" an event, "o<i>"/"n<i>"
// an entry of the old/new tree, "w<i>" a world option); false when there is none.
bool applyDrop(Scenario& scenario, const std::string& token);

struct Outcome {
    std::vector<std::string> violations;
    std::vector<std::string> account; // what happened, in order
    int faultsInjected = 0;
    int kills = 0;
    int runs = 0;                         // helpers and recoveries started
    std::vector<std::string> faultPoints; // "op:code@step" of each injected fault
};

Outcome runScenario(const Scenario& scenario, bool keepAccount = false);

// Shrinks a scenario while what it shows still holds (by default: it fails): drops faults,
// events, tree entries and world options one at a time. Returns the smaller scenario (with its
// drops recorded).
bool hasViolations(const Outcome& outcome);
Scenario shrink(const Scenario& scenario,
                const std::function<bool(const Outcome&)>& stillShows = hasViolations);

// One line per field: what the scenario is.
std::string describe(const Scenario& scenario);

// Seeds that found a defect (of the product or of the simulation), kept as regression cases.
struct RegressionSeed {
    std::uint64_t seed;
    const char* account;
};
const std::vector<RegressionSeed>& regressionSeeds();

} // namespace updater::sim
