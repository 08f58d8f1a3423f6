// The calls an application needs, natively over the fakes in virtual time: the start-up call's
// answer for every state of the last update, once; in the old version the helper started again
// while it still holds its lock, in a second instance, in the new version during its watch; the
// one-call update's errors and its wait for the new version to stand complete; the new version's
// confirmation.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "marker/outcome.h"
#include "marker/outcome_writer.h"
#include "orchestration.h"
#include "plan/run_lock.h"
#include "startup.h"
#include "step.h"
#include "support/fake_client_system.h"
#include "support/fake_file_system.h"

namespace updater::client::startup_cases {
namespace {

using namespace std::chrono_literals;
using testing::FakeClientSystem;
using testing::FakeFileSystem;

// Each test builds a fake machine, plants on it what a helper would have left behind, calls the
// client and checks both the answer and the side effects: helpers started, files left, events set.
// The files and the system live in a World, so a new World starts with no memory of an earlier
// one. A helper that acts while the client waits is played by hooks on the fake system, which run
// at its pauses, at a start or at a look at the locks. Hooks and scene must therefore be in place
// before the call they are meant to meet.
constexpr std::string_view install = R"(C:\Program Files\Tool)";
// A sibling of the installation: its path plus a suffix ending in the version that the records
// below carry. The three have to agree, since record() hands out this path and addBackup() fills
// it.
constexpr std::string_view backup = R"(C:\Program Files\Tool.update-backup-2.0.0)";
constexpr std::string_view staged = R"(C:\ProgramData\Tool\staged-2.0.0)";
constexpr std::string_view statusPath = R"(C:\ProgramData\Tool\update-result.json)";
// Lies under one user's profile, unlike the status file, which lies under ProgramData. The marks
// test counts the entries here to see how many answers are remembered.
constexpr std::string_view marks = R"(C:\Users\me\AppData\Local\updater\reported)";

constexpr std::string_view ready = R"({"status":"ready","version":"2.0.0"})";
// The reason goes between the quotes as it is, without JSON escaping, so a caller may pass only
// plain text: "helper_restart" gives a marker ending in "reason":"helper_restart"}.
std::string failedMarker(std::string_view reason) {
    return R"({"status":"failed","version":"2.0.0","reason":")" + std::string(reason) + "\"}";
}

struct World {
    // The least that every scene shares: an installation with its helper beside the executable, a
    // staged tree and a temporary folder. There is no status file, record, backup or held lock
    // yet, so a World left as it is stands for a machine that was never updated.
    World() : system(files) {
        files.addFile(std::string(install) + R"(\Tool.exe)", "the version running");
        files.addFile(std::string(install) + R"(\updater.exe)", "helper");
        files.addFile(std::string(staged) + R"(\Tool.exe)", "new");
        files.addDirectory(R"(C:\Users\me\AppData\Local\Temp)");
    }
    // A running helper holds two locks, one derived from the status path and one from the
    // installation directory. Both are taken here so that a record saying "running" is seen as a
    // live run; the same record without them is that of a helper that died.
    void holdLocks() {
        system.holdLock(*statusLockFileOf(statusPath, files));
        system.holdLock(*runLockFileOf(install, files));
    }
    void addBackup() { files.addFile(std::string(backup) + R"(\Tool.exe)", "the old version"); }
    // The run is "update" or "recovery" and the state "running" or "ended"; a status left out
    // means the run has not said how it went. The paths and the version match the constants above,
    // and a test changes only the fields its scene is about.
    outcomeRecord record(std::string run, std::string state, std::string status = {}) const {
        outcomeRecord r;
        r.run = std::move(run);
        r.state = std::move(state);
        r.status = std::move(status);
        // The confirmation test builds its event name from this same number, so the two must
        // change together.
        r.helperProcessId = 5252;
        r.installDirectory = std::string(install);
        r.stagedDirectory = std::string(staged);
        r.backupDirectory = std::string(backup);
        r.executableName = "Tool.exe";
        r.version = "2.0.0";
        r.statusPath = std::string(statusPath);
        return r;
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this function:
    // the test goes on, with the failure recorded.
    void write(const outcomeRecord& r) { ASSERT_TRUE(writeOutcome(files, statusPath, r)); }
    // The limit is virtual time, so the default of 30 seconds costs a test nothing. Zero asks for
    // the answer as things stand, without waiting.
    Result<Startup> start(std::string_view running, std::chrono::milliseconds limit = 30s) {
        return handleStartup(statusPath, running, {}, limit, files, system);
    }
    // Looks through all starts for the option, since a helper can also be started for a plain
    // update, which is no recovery.
    bool recoveryStarted() const {
        return std::any_of(system.starts.begin(), system.starts.end(), [](const auto& start) {
            return std::find(start.arguments.begin(), start.arguments.end(), "--recover") !=
                   start.arguments.end();
        });
    }

    // Must stay declared before the system, which is constructed with a reference to it; members
    // are built in the order of declaration, not in that of the initialiser list.
    FakeFileSystem files;
    FakeClientSystem system;
};

TEST(clientStartup, eachStateOfTheLastUpdateIsAnsweredOnceThenNothingNew) {
    struct Case {
        const char* name;
        const char* running;
        // A plain function pointer, so a scene can capture nothing and has to do all its work
        // through the World it is given.
        void (*scene)(World&);
        StartupOutcome expected;
        bool exitNow;
        bool recovery; // a recovery was started
        const char* reason;
    };
    // No scene here holds a lock, so "running" means an interrupted run. What stands at the backup
    // path then tells the cases apart: the same failed update is rolledBack without a backup and
    // recovering with a whole one, while a backup directory without the executable gives
    // needsAttention and starts nothing.
    const std::vector<Case> cases = {
        {"no record, no status file", "1.0.0", [](World&) {}, StartupOutcome::nothingNew, false,
         false, ""},
        {"the update succeeded: the new version runs", "2.0.0",
         [](World& w) { w.write(w.record("update", "ended", "succeeded")); },
         StartupOutcome::updated, false, false, ""},
        {"the update failed and was rolled back", "1.0.0",
         [](World& w) {
             w.files.addFile(statusPath, failedMarker("helper_restart"));
             outcomeRecord r = w.record("update", "ended", "failed");
             r.reason = "helper_restart";
             r.newVersionExitCode = 0xC0000005u;
             w.write(r);
         },
         StartupOutcome::rolledBack, false, false, "helper_restart"},
        {"the restore failed: the backup stands whole", "1.0.0",
         [](World& w) {
             w.files.addFile(statusPath, failedMarker("helper_replace"));
             w.addBackup();
             outcomeRecord r = w.record("update", "ended", "failed");
             r.reason = "helper_replace";
             w.write(r);
         },
         StartupOutcome::recovering, true, true, "helper_replace"},
        {"the helper died after moving the installation aside", "2.0.0",
         [](World& w) {
             w.files.addFile(statusPath, ready);
             w.addBackup();
             w.write(w.record("update", "running"));
         },
         StartupOutcome::recovering, true, true, ""},
        {"something not a version at the backup path", "1.0.0",
         [](World& w) {
             w.files.addFile(statusPath, ready);
             w.files.addDirectory(backup);
             w.write(w.record("update", "running"));
         },
         StartupOutcome::needsAttention, false, false, ""},
        {"the recovery put the old version back", "1.0.0",
         [](World& w) {
             w.files.addFile(statusPath, failedMarker("helper_replace"));
             outcomeRecord r = w.record("recovery", "ended", "failed");
             r.reason = "helper_replace";
             r.helperExitCode = 1;
             w.write(r);
         },
         StartupOutcome::recovered, false, false, "helper_replace"},
        // Left as it is, the backup would call for a recovery at every start.
        {"the recovery left the installation alone", "2.0.0",
         [](World& w) {
             w.files.addFile(statusPath, ready);
             w.addBackup();
             outcomeRecord r = w.record("recovery", "ended");
             r.helperExitCode = 3;
             w.write(r);
         },
         StartupOutcome::needsAttention, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.scene(world);
        const Result<Startup> first = world.start(c.running);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(first->outcome, c.expected);
        EXPECT_EQ(first->exitNow, c.exitNow);
        EXPECT_EQ(world.recoveryStarted(), c.recovery);
        EXPECT_EQ(first->last.reason, c.reason);
        // With no record there are no details to look at. Every other case planted a record, and
        // its version must come through in the answer.
        if (c.expected != StartupOutcome::nothingNew) {
            ASSERT_TRUE(first->last.details);
            EXPECT_EQ(first->last.version, "2.0.0");
        }
        // No hook lets the started helper change anything, so in the recovering cases the backup
        // is still there at the second start. Only the answer already given keeps it from starting
        // another recovery, which the unchanged count shows.
        const std::size_t starts = world.system.starts.size();
        const Result<Startup> second = world.start(c.running);
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_EQ(second->outcome, StartupOutcome::nothingNew);
        EXPECT_FALSE(second->exitNow);
        EXPECT_EQ(world.system.starts.size(), starts) << "nothing is done twice";
    }
}

TEST(clientStartup, aRecoveryThatWaitsForNobodyIsWaitedForAndItsRecordAnswered) {
    // The helper died before it moved anything: the recovery only removes what it left.
    World world;
    world.files.addFile(statusPath, ready);
    world.write(world.record("update", "running"));
    world.system.script.endsAfterPauses = 0;
    // The record has to change between the client's look at the interrupted run and its answer.
    // Written before the call, it would be a finished recovery from the outset and nothing would
    // be started.
    world.system.script.onStart = [&world] {
        (void)world.files.removePath(statusPath);
        outcomeRecord r = world.record("recovery", "ended");
        r.helperExitCode = 0;
        world.write(r);
    };
    const Result<Startup> found = world.start("1.0.0");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->outcome, StartupOutcome::recovered);
    EXPECT_FALSE(found->exitNow);
    ASSERT_EQ(world.system.starts.size(), 1u);
    // The helper beside the executable, and the old version started again.
    const std::vector<std::string>& arguments = world.system.starts[0].arguments;
    // The option and its value must stand side by side and in this order, which is why the pair is
    // searched for as a sequence and not each by itself.
    const std::vector<std::string> relaunch = {"--relaunch-after-rollback", ""};
    EXPECT_NE(std::search(arguments.begin(), arguments.end(), relaunch.begin(), relaunch.end()),
              arguments.end());
    EXPECT_EQ(world.start("1.0.0")->outcome, StartupOutcome::nothingNew);
}

TEST(clientStartup, theOldVersionStartedAgainWaitsForTheHelperToLetGoAndHearsOfTheFailure) {
    // The rollback has written its failed marker and started the old version; the helper pauses
    // and closes its window before it writes "ended" and lets go of its locks.
    World world;
    world.files.addFile(statusPath, failedMarker("helper_restart"));
    world.write(world.record("update", "running"));
    world.holdLocks();
    // From pause 20 to pause 22 the record already says "ended" while the locks are still held. An
    // answer given on the record alone would come too early, and the pause count checked at the
    // end would fall short of 22.
    world.system.onSystemPause = [&world](int pause) {
        if (pause == 20) {
            outcomeRecord r = world.record("update", "ended", "failed");
            r.reason = "helper_restart";
            r.relaunched = true;
            world.write(r);
        }
        if (pause == 22)
            world.system.releaseLocks();
    };
    const Result<Startup> found = world.start("1.0.0");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->outcome, StartupOutcome::rolledBack);
    EXPECT_FALSE(found->exitNow) << "the relaunched version is never told to exit";
    ASSERT_TRUE(found->last.details);
    EXPECT_TRUE(found->last.details->relaunched);
    EXPECT_GE(world.system.systemPauses, 22);
}

TEST(clientStartup, aSecondInstanceOfTheOldVersionMakesWayForAnUpdateUnderWay) {
    World world;
    world.files.addFile(statusPath, ready);
    world.write(world.record("update", "running"));
    world.holdLocks();
    // Running version, record and locks are the same as in the test before; only the marker
    // differs. A failed marker makes the old version wait for the helper, a ready one makes it
    // exit at once.
    const Result<Startup> found = world.start("1.0.0");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->outcome, StartupOutcome::underWay);
    EXPECT_TRUE(found->exitNow);
    // The default limit would have allowed 30 seconds, so zero elapsed time shows that the call
    // chose not to wait. Were it to wait, helper and application would each be waiting for the
    // other.
    EXPECT_EQ(world.system.elapsed, 0ms) << "the helper waits for it: it must not wait back";
}

TEST(clientStartup, ofTwoStartsAtOnceOnlyOneAnswersAndNeitherActsTwice) {
    // Both kinds of answer are tried because they can go wrong differently: a recovery could be
    // started twice, a failure reported twice.
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "a recovery to start" : "a failure to report");
        World world;
        if (interrupted) {
            world.files.addFile(statusPath, ready);
            world.addBackup();
            world.write(world.record("update", "running"));
        } else {
            world.files.addFile(statusPath, failedMarker("helper_restart"));
            outcomeRecord r = world.record("update", "ended", "failed");
            r.reason = "helper_restart";
            world.write(r);
        }
        // The other start runs whole while this one looks at the locks.
        std::optional<Result<Startup>> other;
        // The hook takes itself off first, since the start it makes looks at the locks too and
        // would otherwise call it again without end. The inner start thus finishes between two
        // steps of the outer one.
        world.system.onLockLook = [&] {
            world.system.onLockLook = nullptr;
            other = world.start("1.0.0");
        };
        const Result<Startup> mine = world.start("1.0.0");
        // Three things in one: this start succeeded, the hook really ran, and the start inside it
        // succeeded. Without the middle one the test could pass with no second start at all.
        ASSERT_TRUE(mine && other && *other);
        EXPECT_NE((*other)->outcome, StartupOutcome::nothingNew);
        EXPECT_EQ(mine->outcome, StartupOutcome::nothingNew);
        // The inner start takes the answer and, where there is one, starts the recovery. The outer
        // one began earlier but finds it taken, so the count stays at one, or at none for a mere
        // report.
        EXPECT_EQ(world.system.starts.size(), interrupted ? 1u : 0u);
    }
}

TEST(clientStartup, theNewVersionKeepsRunningThroughItsWatchAndHearsOfItsUpdateOnceItEnds) {
    World world;
    world.files.addFile(statusPath, ready);
    world.write(world.record("update", "running"));
    world.holdLocks();
    // Asked without waiting: the run goes on, and this version is the one it watches.
    const Result<Startup> during = world.start("2.0.0", 0ms);
    ASSERT_TRUE(during) << during.error().text();
    EXPECT_EQ(during->outcome, StartupOutcome::underWay);
    // The old version is told to exit in the same scene. Here the version running is the one the
    // record names, so the helper is waiting for it to stay up, not to go.
    EXPECT_FALSE(during->exitNow);
    // The watch passes, the helper cleans up, says "ended" and lets go.
    world.system.onSystemPause = [&world](int pause) {
        if (pause == 100) {
            (void)world.files.removePath(statusPath);
            (void)world.files.removeTree(backup);
            world.write(world.record("update", "ended", "succeeded"));
        }
        if (pause == 101)
            world.system.releaseLocks();
    };
    const Result<Startup> after = world.start("2.0.0");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->outcome, StartupOutcome::updated);
    EXPECT_FALSE(after->exitNow);
    // The hook removes the status file and the backup but not this folder, so its absence is the
    // work of the start-up call itself.
    EXPECT_FALSE(world.files.exists(staged))
        << "the succeeded update's staged folder is cleaned up";
    EXPECT_EQ(world.start("2.0.0")->outcome, StartupOutcome::nothingNew);
}

TEST(clientStartup, theAnswersMarkIsTheUsersOwnAndOneStartsAnswerTakesTheEarlierMarksAway) {
    World world;
    world.files.addFile(statusPath, failedMarker("helper_restart"));
    outcomeRecord failed = world.record("update", "ended", "failed");
    failed.reason = "helper_restart";
    world.write(failed);
    ASSERT_EQ(world.start("1.0.0")->outcome, StartupOutcome::rolledBack);
    ASSERT_EQ(world.files.listDirectory(marks)->size(), 1u);
    // The next update's record is another: answered, its mark replaces the first.
    (void)world.files.removePath(statusPath);
    // Run, state and version are those of the first record; only status and reason differ. That is
    // enough to count as news, so the mark cannot rest on the version alone.
    world.write(world.record("update", "ended", "succeeded"));
    EXPECT_EQ(world.start("2.0.0")->outcome, StartupOutcome::updated);
    EXPECT_EQ(world.files.listDirectory(marks)->size(), 1u);
    // Without a folder of the user's to remember in, each start answers.
    World forgetful;
    // With nowhere to leave a mark, the same record is answered twice. The call still succeeds:
    // repeating an answer is preferred to failing or keeping silent.
    forgetful.system.userData.reset();
    forgetful.write(forgetful.record("update", "ended", "succeeded"));
    EXPECT_EQ(forgetful.start("2.0.0")->outcome, StartupOutcome::updated);
    EXPECT_EQ(forgetful.start("2.0.0")->outcome, StartupOutcome::updated);
}

TEST(clientStartup, aMisspeltStatusPathIsRefusedBeforeAnythingIsRead) {
    World world;
    // One letter too many in the file name is refused here, and a bare name without its folder
    // below. Taken as a path with no record, the misspelling would pass for "nothing new" and hide
    // every update.
    EXPECT_EQ(handleStartup(R"(C:\ProgramData\Tool\update-results.json)", "1.0.0", {}, 1s,
                            world.files, world.system)
                  .error(),
              invalidStatusPath);
    EXPECT_EQ(confirmStarted("update-result.json", world.files, world.system).error(),
              invalidStatusPath);
}

// The one-call update: the helper's ready marker at its first pause, the new version complete
// beside the installation at a later look.
struct Update : World {
    Update() {
        files.addDirectory(R"(C:\ProgramData\Tool)");
        plan = Plan{"", std::string(staged), "2.0.0", "", std::string(statusPath), true};
        // The first pause brings the marker and a record that is not yet prepared, which satisfies
        // the first of the two waits in applyUpdate. The second needs preparedAt(), which works on
        // the system's own pauses, a hook apart from this one.
        system.script.onPause = [this](int pause) {
            if (pause == 1) {
                files.addFile(statusPath, ready);
                write(record("update", "running"));
            }
        };
    }
    // Rewrites the running record with prepared set, once, at the given pause. It takes over the
    // system pause hook, so a scene that needs that hook for itself cannot use both.
    void preparedAt(int systemPause) {
        system.onSystemPause = [this, systemPause](int pause) {
            if (pause == systemPause) {
                outcomeRecord r = record("update", "running");
                r.prepared = true;
                write(r);
            }
        };
    }
    Status apply(std::chrono::milliseconds limit = 10s) {
        return applyUpdate(plan, {}, limit, files, system);
    }
    Plan plan;
};

TEST(clientApplyUpdate, theApplicationExitsOnlyOnceTheNewVersionStandsComplete) {
    Update world;
    world.preparedAt(5);
    ASSERT_TRUE(world.apply()) << currentStep().name;
    // The new version stands complete at pause 5 and the call returns on that very pause: fewer
    // would mean it did not wait for it, more that it overlooked it.
    EXPECT_EQ(world.system.systemPauses, 5);
    ASSERT_EQ(world.system.starts.size(), 1u);
    const std::vector<std::string>& arguments = world.system.starts[0].arguments;
    for (const char* option : {"--write-outcome", "--copy-before-swap", "--arm-repair",
                               "--confirmable-start", "--relaunch-after-rollback"}) {
        SCOPED_TRACE(option);
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), option), arguments.end());
    }
    // The installation and the executable are this process's.
    const auto current = std::find(arguments.begin(), arguments.end(), "--current-directory");
    ASSERT_NE(current, arguments.end());
    EXPECT_EQ(*(current + 1), install);
}

TEST(clientApplyUpdate, eachWayItCannotGetThereKeepsTheApplicationRunningWithItsError) {
    struct Case {
        const char* name;
        void (*scene)(Update&);
        Error expected;
        const char* step;
        std::size_t starts;
    };
    // In order of how far the update gets. The first stops before a helper is started, hence 0
    // starts; the second replaces the hook that writes the ready marker and so fails in the first
    // wait; the last three keep that hook and fail in the second.
    const std::vector<Case> cases = {
        {"the staged tree does not fit", [](Update& w) { w.system.freeBytes = std::uint64_t{1}; },
         notEnoughSpace, "checking the staged tree", 0},
        {"the helper refuses the plan",
         [](Update& w) {
             w.system.script.onPause = [&w](int) {
                 w.files.addFile(statusPath, failedMarker("helper_validation"));
             };
         },
         helperFailedBeforeTheSwap, "waiting for the helper's ready marker", 1},
        {"the copy beside the installation fails",
         [](Update& w) {
             w.system.onSystemPause = [&w](int pause) {
                 // The state is still "running" and only the status says "failed": the client must
                 // give up on that without waiting for the run to end.
                 if (pause == 2)
                     w.write(w.record("update", "running", "failed"));
             };
         },
         helperFailedBeforeTheSwap, "waiting for the new version to stand complete", 1},
        {"the helper ends before the new version stands complete",
         [](Update& w) {
             // Two pauses are one more than the ready marker needs, so the helper's end falls into
             // the second wait, not the first.
             w.system.script.endsAfterPauses = 2;
             w.system.script.exitCode = 1;
         },
         helperEndedBeforeTheSwap, "waiting for the new version to stand complete", 1},
        {"the new version is not complete in time", [](Update&) {}, helperNotReadyInTime,
         "waiting for the new version to stand complete", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Update world;
        c.scene(world);
        const Status applied = world.apply(2s);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.expected);
        // The error alone does not tell where the call stopped, as helperFailedBeforeTheSwap
        // occurs in both waits; the step's name does. It is a C string, so the contents are
        // compared and not the pointers.
        EXPECT_STREQ(currentStep().name, c.step);
        EXPECT_EQ(world.system.starts.size(), c.starts);
    }
}

TEST(clientConfirmStarted, onlyThisInstallationsRunningHelperIsTold) {
    struct Case {
        const char* name;
        void (*scene)(World&);
        bool told;
    };
    const std::vector<Case> cases = {
        {"the helper watches this version",
         [](World& w) { w.write(w.record("update", "running")); }, true},
        {"no record", [](World&) {}, false},
        {"the run has ended", [](World& w) { w.write(w.record("update", "ended", "succeeded")); },
         false},
        {"the record names another installation",
         [](World& w) {
             // The run is live and its process the same, so the installation directory is what has
             // to keep the helper from being told.
             w.files.addFile(R"(C:\Other\Tool.exe)", "another");
             outcomeRecord r = w.record("update", "running");
             r.installDirectory = R"(C:\Other)";
             r.backupDirectory = R"(C:\Other.update-backup-2.0.0)";
             w.write(r);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        // The event exists in every case, set zero times. A false answer therefore means that the
        // client held back, not that there was nothing to set.
        world.system.events[R"(Local\updater-started-5252)"] = 0;
        c.scene(world);
        const Result<bool> told = confirmStarted(statusPath, world.files, world.system);
        // Having nobody to tell is no error: the call succeeds and answers false.
        ASSERT_TRUE(told) << told.error().text();
        EXPECT_EQ(*told, c.told);
        EXPECT_EQ(world.system.events[R"(Local\updater-started-5252)"], c.told ? 1 : 0);
    }
}

} // namespace
} // namespace updater::client::startup_cases
