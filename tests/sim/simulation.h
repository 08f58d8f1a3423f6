#pragma once
// A deterministic simulation of an update: the real helper's entry sequence (validation, run
// lock, ready marker, performUpdate), the real recovery and the client library's decisions run
// over the in-memory file system and a simulated machine (virtual time, processes that hold
// their files, other programs), all drawn from one seed. Faults are injected at any call, the
// helper and the recovery are killed at any call, and an oracle checks the disk after every run
// and after the application's next start has done what the integration guide says.

#include <cstdint>
#include <functional>
#include <map>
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

// What another program does to the machine at a chosen call of a chosen run.
enum class EventKind {
    kill,               // the run's process ends here; the disk keeps what was done
    scannerHold,        // a program holds a file of the plan open without delete sharing
    statusReaderHold,   // a reader holds the status file open without delete sharing
    programFromInstall, // a program starts from the install directory and runs for a while
    strayAtBackup,      // a directory (pick odd: a file) appears at the backup path
    strayAtInstall,     // a directory appears at the install path, if that is free
    strayAtRemoving,    // a directory appears at the backup's removal path
    stagedFileVanishes, // a staged file vanishes and comes back `lengthCalls` calls later
    statusVanishes,     // the status file is deleted by someone else
    secondHelper,       // a second helper for the same installation runs to its end
    nextStartDuring,    // the application is started meanwhile and does what the guide says
};

struct Event {
    int run = 0;  // 0: the update; then each helper in the order it starts
    int call = 0; // the run's call (file system and system calls, from 1) it happens before
    EventKind kind = EventKind::kill;
    std::uint32_t pick = 0;      // which file, which variant
    std::int64_t durationMs = 0; // for holds and programs: how long they last (virtual time)
    int lengthCalls = 0;         // for appearances and vanishings: 0 for good, else that many calls
};

// The call `call` of run `run` fails with a code the real platform gives for that operation
// (codePick chooses among them), and so do the next `length - 1` calls of that operation on that
// path: a fault once, or for a while.
struct Fault {
    int run = 0;
    int call = 0;
    std::uint32_t codePick = 0;
    int length = 1;
};

struct Scenario {
    std::uint64_t seed = 0;
    std::string appName;
    int statusPlace = 0; // 0: ProgramData\<app>; 1: the user's AppData\Local\<app>\state
    std::vector<TreeEntry> oldTree;
    std::vector<TreeEntry> newTree;
    bool silent = true;
    bool applicationExits = true; // the running application exits once the helper is ready
    std::int64_t applicationExitDelayMs = 100;
    NewVersionBehaviour newVersion = NewVersionBehaviour::staysUp;
    std::int64_t newVersionExitMs = 0;
    bool killTakesAll = false; // a kill is a power cut: every program on the machine ends
    int strayBeforehand = 0;   // at the backup path before the update: 0 none, 1 empty dir,
                               // 2 dir with a file, 3 a file
    bool removingLeftover = false;
    bool temporaryStatusLeftover = false;
    bool secondHelperRespelled = false; // the second helper spells the install path otherwise:
    int secondHelperSpelling = 0;  // 1 in capitals, 2 through an alias drive, 3 through the 8.3
                                   // name of its parent, 4 through its own 8.3 name too
    int clientMarkerCheckCall = 1; // drawn, no longer used (the library deletes nothing)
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

// The scenario the seed draws. Deterministic: the same seed gives the same scenario.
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

} // namespace updater::sim
