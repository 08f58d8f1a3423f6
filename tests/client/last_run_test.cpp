// The library's side of the outcome record, natively over the fakes in virtual time: what every
// start adds to the helper's command line, the record set aside through a start, the new version's
// wait for the run's end, and the inspection from the status file's path alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "marker/outcome.h"
#include "marker/outcome_writer.h"
#include "orchestration.h"
#include "plan/run_lock.h"
#include "step.h"
#include "support/fake_client_system.h"
#include "support/fake_file_system.h"

namespace updater::client::last_run_cases {
namespace {

using namespace std::chrono_literals;
using testing::FakeClientSystem;
using testing::FakeFileSystem;

constexpr std::string_view install = R"(C:\Program Files\Tool)";
constexpr std::string_view staged = R"(C:\ProgramData\Tool\staged 2.0.0)";
constexpr std::string_view statusPath = R"(C:\ProgramData\Tool\update-result.json)";
constexpr std::string_view outcomePath = R"(C:\ProgramData\Tool\update-outcome.json)";

// Besides the installed and the staged version this World holds a helper program and a temporary
// folder, since some cases go through a whole start against the fakes. It has no record, no status
// file and no held lock at first; cases add those, and a wait without a record or a lock ends at
// once as interrupted.
struct World {
    World() : system(files) {
        files.addFile(std::string(install) + R"(\Tool.exe)", "old");
        files.addFile(std::string(staged) + R"(\Tool.exe)", "new");
        files.addDirectory(R"(C:\ProgramData\Tool)");
        files.addDirectory(R"(C:\Tools)");
        files.addFile(R"(C:\Tools\updater.exe)", "helper");
        files.addDirectory(R"(C:\Users\me\AppData\Local\Temp)");
        plan = Plan{std::string(install), std::string(staged),     "2.0.0",
                    "Tool.exe",           std::string(statusPath), true};
        options.helperPath = R"(C:\Tools\updater.exe)";
        options.writeLog = false;
    }
    // A run of the helper holds the status file's lock (from its start) or the installation's.
    void holdStatusLock() { system.holdLock(*statusLockFileOf(statusPath, files)); }
    void holdInstallLock() { system.holdLock(*runLockFileOf(install, files)); }
    void releaseLocks() { system.releaseLocks(); }
    // Builds a record that fits the World's plan but does not write it, so a case can change a
    // field first and then call write. The status is empty unless given, as befits a run that has
    // not ended.
    outcomeRecord record(std::string state, std::string status = {}) const {
        outcomeRecord r;
        r.run = "update";
        r.state = std::move(state);
        r.status = std::move(status);
        r.helperProcessId = 5252;
        r.installDirectory = std::string(install);
        r.stagedDirectory = std::string(staged);
        r.backupDirectory = backupDirectory(plan);
        r.executableName = "Tool.exe";
        r.version = "2.0.0";
        r.statusPath = std::string(statusPath);
        r.silent = true;
        return r;
    }
    void write(const outcomeRecord& r) { ASSERT_TRUE(writeOutcome(files, statusPath, r)); }

    FakeFileSystem files;
    FakeClientSystem system;
    Plan plan;
    StartOptions options;
};

// What the library adds after the plan's own arguments.
std::vector<std::string> addedArguments(const std::vector<std::string>& all,
                                        const std::vector<std::string>& planArguments) {
    EXPECT_GE(all.size(), planArguments.size());
    // The plan's own arguments must come first and unchanged; what follows them is returned, so
    // the cases list the library's additions alone.
    EXPECT_TRUE(std::equal(planArguments.begin(), planArguments.end(), all.begin()));
    return {all.begin() + static_cast<std::ptrdiff_t>(planArguments.size()), all.end()};
}

TEST(clientStartArguments, eachStartAsksForTheRecordAndPassesOnlyTheTextsAndRelaunchGiven) {
    struct Case {
        const char* name;
        void (*set)(StartOptions&);
        std::vector<std::string> update;   // added to updateArguments
        std::vector<std::string> recovery; // added to recoveryArguments
    };
    // An empty window text and an empty relaunch argument are treated differently. A text left
    // empty adds no option, while a relaunch argument set to an empty string still adds
    // --relaunch-after-rollback followed by an empty argument; only one that was not set adds
    // nothing.
    const std::vector<Case> cases = {
        {"nothing set", [](StartOptions&) {}, {"--write-outcome"}, {"--write-outcome"}},
        {"every text",
         [](StartOptions& o) {
             // Ten different letters in the order of the members: a text passed under the wrong
             // option, or two options swapped, shows as a difference in the list.
             o.windowTexts = WindowTexts{"T", "M", "P", "S", "H", "C", "U", "B", "R", "E"};
         },
         {"--write-outcome",
          "--window-title",
          "T",
          "--window-monogram",
          "M",
          "--window-product-name",
          "P",
          "--window-subtitle",
          "S",
          "--window-heading",
          "H",
          "--window-closing-text",
          "C",
          "--window-updating-text",
          "U",
          "--window-starting-text",
          "B",
          "--window-rollback-text",
          "R",
          "--window-session-end-text",
          "E"},
         {"--write-outcome",
          "--window-title",
          "T",
          "--window-monogram",
          "M",
          "--window-product-name",
          "P",
          "--window-subtitle",
          "S",
          "--window-heading",
          "H",
          "--window-closing-text",
          "C",
          "--window-updating-text",
          "U",
          "--window-starting-text",
          "B",
          "--window-rollback-text",
          "R",
          "--window-session-end-text",
          "E"}},
        {"two texts, the rest empty",
         [](StartOptions& o) {
             // Text outside ASCII goes through as it is, and so does a value that looks like an
             // option, right after the option it belongs to.
             o.windowTexts.heading = "Mise à jour";
             o.windowTexts.rollbackText = "--back";
         },
         {"--write-outcome", "--window-heading", "Mise à jour", "--window-rollback-text", "--back"},
         {"--write-outcome", "--window-heading", "Mise à jour", "--window-rollback-text",
          "--back"}},
        // A recovery names the caller, whose rights the relaunched version gets.
        {"relaunch with an argument",
         [](StartOptions& o) { o.relaunchArgument = "--after-rollback"; },
         {"--write-outcome", "--relaunch-after-rollback", "--after-rollback"},
         {"--current-process-id", "4242", "--write-outcome", "--relaunch-after-rollback",
          "--after-rollback"}},
        {"relaunch without an argument",
         [](StartOptions& o) { o.relaunchArgument = ""; },
         {"--write-outcome", "--relaunch-after-rollback", ""},
         {"--current-process-id", "4242", "--write-outcome", "--relaunch-after-rollback", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.set(world.options);
        // Both starts run in one World, so the system's list holds the update at 0 and the
        // recovery at 1. The size is asserted before they are indexed.
        ASSERT_TRUE(startUpdate(world.plan, world.options, world.files, world.system));
        ASSERT_TRUE(startRecovery(world.plan, world.options, world.files, world.system));
        ASSERT_EQ(world.system.starts.size(), 2u);
        // updateArguments is given the caller's process id, 4242 in the fake, but
        // recoveryArguments is not. That is why the list added to a recovery has
        // --current-process-id in the relaunch cases and the list added to an update never does.
        EXPECT_EQ(
            addedArguments(world.system.starts[0].arguments, updateArguments(world.plan, 4242)),
            c.update);
        EXPECT_EQ(addedArguments(world.system.starts[1].arguments, recoveryArguments(world.plan)),
                  c.recovery);
    }
}

TEST(clientStartArguments, theLastRecordIsSetAsideWithTheStatusFileAndBackWhenTheStartFails) {
    constexpr std::string_view lastRecord = R"({"run":"update","state":"ended"})";
    {
        World world;
        world.files.addFile(outcomePath, lastRecord);
        // The start itself fails, and the caller gets its code back unchanged. The record must
        // then be at its own path again with nothing left under .previous, or the next inspection
        // would miss the last run.
        world.system.startError = Error::win32(1223);
        EXPECT_EQ(startUpdate(world.plan, world.options, world.files, world.system).error(),
                  Error::win32(1223));
        EXPECT_EQ(world.files.contentOf(outcomePath), lastRecord);
        EXPECT_FALSE(world.files.exists(std::string(outcomePath) + ".previous"));
    }
    {
        World world;
        world.files.addFile(outcomePath, lastRecord);
        // After a good start neither name remains: the old record is dropped, not kept under
        // .previous.
        ASSERT_TRUE(startUpdate(world.plan, world.options, world.files, world.system));
        EXPECT_FALSE(world.files.exists(outcomePath)) << "no word of the last run for this one";
        EXPECT_FALSE(world.files.exists(std::string(outcomePath) + ".previous"));
    }
    {
        // Held open without delete sharing, the last record would read as this run's answer:
        // nothing starts, and the status file is back too.
        World world;
        world.files.addFile(statusPath, R"({"status":"failed","version":"1.0.0","reason":"x"})");
        world.files.addFile(outcomePath, lastRecord);
        auto held = world.files.holdOpen(outcomePath);
        EXPECT_FALSE(startUpdate(world.plan, world.options, world.files, world.system));
        EXPECT_TRUE(world.system.starts.empty());
        EXPECT_TRUE(world.files.exists(statusPath));
        EXPECT_EQ(world.files.contentOf(outcomePath), lastRecord);
    }
}

TEST(clientOutcomeWait, eachEndOfTheWaitInVirtualTime) {
    struct Case {
        const char* name;
        // Before the wait, and at the helper's pauses (1-based).
        void (*before)(World&);
        void (*atPause)(World&, int pause);
        std::chrono::milliseconds limit;
        int stopAfterAsks; // 0: never
        RunEnd expected;
        // Empty and "-" differ: empty means details were handed out from a record that has no
        // status yet, as a running one; "-" means there was no record to take details from.
        std::string status; // of the details; "-" for none
        std::chrono::milliseconds elapsed;
    };
    // The pauses are 50 ms of virtual time each. An end at the third pause is therefore seen after
    // 150 ms and a death at the second after 100 ms. A stop at the third ask also takes 100 ms,
    // since the predicate is asked before the first pause and two pauses lie between three asks. A
    // wait that runs out ends exactly at its limit.
    const std::vector<Case> cases = {
        {"the record says ended at once", [](World& w) { w.write(w.record("ended", "succeeded")); },
         nullptr, 5s, 0, RunEnd::ended, "succeeded", 0ms},
        {"the helper ends at its third pause",
         [](World& w) {
             w.holdStatusLock();
             w.holdInstallLock();
             w.write(w.record("running"));
         },
         [](World& w, int pause) {
             if (pause == 3) {
                 outcomeRecord r = w.record("ended", "failed");
                 r.reason = "helper_start";
                 // The end is written first and the locks are let go after it. The other way
                 // round, a look between the two would find a running record without a holder,
                 // which is an interruption.
                 w.write(r);
                 w.releaseLocks();
             }
         },
         5s, 0, RunEnd::ended, "failed", 150ms},
        {"no record yet while the status lock is held, then the record",
         [](World& w) { w.holdStatusLock(); },
         [](World& w, int pause) {
             if (pause == 2)
                 w.write(w.record("ended", "succeeded"));
         },
         5s, 0, RunEnd::ended, "succeeded", 100ms},
        {"running but no helper holds anything", [](World& w) { w.write(w.record("running")); },
         nullptr, 5s, 0, RunEnd::interrupted, "", 0ms},
        {"the helper dies at its second pause",
         [](World& w) {
             w.holdStatusLock();
             w.write(w.record("running"));
         },
         [](World& w, int pause) {
             // The lock goes and nothing is written: the record still says running, and that
             // together with the free locks is what makes the run interrupted.
             if (pause == 2)
                 w.releaseLocks();
         },
         5s, 0, RunEnd::interrupted, "", 100ms},
        // The status lock is free, the record names the installation whose lock is held.
        {"only the installation's lock held",
         [](World& w) {
             w.holdInstallLock();
             w.write(w.record("running"));
         },
         nullptr, 1s, 0, RunEnd::timedOut, "", 1000ms},
        {"no record and no lock", [](World&) {}, nullptr, 5s, 0, RunEnd::interrupted, "-", 0ms},
        {"held past the limit",
         [](World& w) {
             w.holdStatusLock();
             w.write(w.record("running"));
         },
         nullptr, 2s, 0, RunEnd::timedOut, "", 2000ms},
        {"stopped at the third ask",
         [](World& w) {
             w.holdStatusLock();
             w.write(w.record("running"));
         },
         nullptr, 5s, 3, RunEnd::cancelled, "", 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.before(world);
        if (c.atPause)
            world.system.onSystemPause = [&world, &c](int pause) { c.atPause(world, pause); };
        int asks = 0;
        // With 0 the condition stops at its first half, so asks is not even counted and the answer
        // is false. With 3 the first two asks give false and the third gives true.
        const StopPredicate stop = [&] {
            return c.stopAfterAsks != 0 && ++asks >= c.stopAfterAsks;
        };
        const Result<OutcomeWait> waited =
            waitForOutcome(statusPath, c.limit, stop, world.files, world.system);
        ASSERT_TRUE(waited) << waited.error().text();
        EXPECT_EQ(waited->end, c.expected);
        if (c.status == "-") {
            EXPECT_FALSE(waited->details);
        } else {
            ASSERT_TRUE(waited->details);
            EXPECT_EQ(waited->details->status, c.status);
            // Details are filled from the record for each kind of end, not only a regular one:
            // after an interruption or a timeout the caller still learns which installation the
            // run was about.
            EXPECT_EQ(waited->details->plan.installDirectory, install);
        }
        EXPECT_EQ(world.system.elapsed, c.elapsed);
    }
}

// The helper writes "ended" and then lets go of its locks: a look that finds the locks free after
// a read that found "running" reads once more before it calls the run interrupted.
TEST(clientOutcomeWait, anEndWrittenBetweenTheReadAndTheLockLookIsNoInterruption) {
    World world;
    world.holdStatusLock();
    world.write(world.record("running"));
    bool ended = false;
    // The callback runs when the wait looks at a lock, so after its read of the record found
    // running. It writes the end and frees the lock in that moment, which puts both between the
    // read and what the look finds.
    world.system.onLockLook = [&] {
        // The wait may look at more than one lock or look again; the flag keeps the end from being
        // written more than once.
        if (ended)
            return;
        ended = true;
        outcomeRecord r = world.record("ended", "failed");
        r.failedStep = "starting the new version";
        r.systemError = 193;
        // The value is above the range of a signed 32-bit integer, so it shows whether the code
        // survives being written to the record and read back in full.
        r.newVersionExitCode = 0xC0000005;
        // A recovery's record: the details tell of it by its run and exit code.
        r.run = "recovery";
        r.helperExitCode = 1;
        r.relaunched = true;
        world.write(r);
        world.releaseLocks();
    };
    const Result<OutcomeWait> waited =
        waitForOutcome(statusPath, 5s, {}, world.files, world.system);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->end, RunEnd::ended);
    ASSERT_TRUE(waited->details);
    EXPECT_EQ(waited->details->failedStep, "starting the new version");
    EXPECT_EQ(waited->details->systemError, 193u);
    EXPECT_EQ(waited->details->newVersionExitCode, 0xC0000005u);
    EXPECT_TRUE(waited->details->recoveryRan);
    EXPECT_EQ(waited->details->recoveryExitCode, 1u);
    EXPECT_TRUE(waited->details->relaunched);
}

TEST(clientOutcomeWait, aRecordReadFailingOtherwiseThanForAMomentIsTheError) {
    World world;
    world.holdStatusLock();
    world.write(world.record("running"));
    // A sharing violation is a rename under way: the next round reads.
    world.files.failOn(testing::FsOp::openForReading, 32, 1, 2, "update-outcome.json");
    // The end comes at the fourth pause, later than the failed reads, so the wait has to get over
    // them and go on reading. Returning the failure at once would miss it.
    world.system.onSystemPause = [&](int pause) {
        if (pause == 4)
            world.write(world.record("ended", "succeeded"));
    };
    const Result<OutcomeWait> waited =
        waitForOutcome(statusPath, 5s, {}, world.files, world.system);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->end, RunEnd::ended);

    World denied;
    // No lock is held here, so a failed read taken for a missing record would end as interrupted.
    // The code has to come back as the error instead.
    denied.write(denied.record("running"));
    denied.files.failOn(testing::FsOp::openForReading, 21, 1, 1, "update-outcome.json");
    EXPECT_EQ(waitForOutcome(statusPath, 5s, {}, denied.files, denied.system).error(),
              Error::win32(21));
}

// A status path no status file can have would read as "no update" (nothing is there): each call
// that takes one alone refuses it before it reads anything, naming it, even where a record
// stands beside it.
TEST(clientStatusPath, aRelativeOrMisspeltStatusPathIsRefusedByEachCallThatTakesItAlone) {
    // Relative to the current directory, to the current drive or to a drive's own directory, then
    // a misspelt name, another case, the record's name, the folder alone and nothing at all. The
    // file name is compared exactly, case included, although Windows file names ordinarily ignore
    // case.
    const std::string_view refused[] = {
        R"(ProgramData\Tool\update-result.json)",
        R"(\ProgramData\Tool\update-result.json)",
        R"(C:update-result.json)",
        R"(C:\ProgramData\Tool\update-results.json)",
        R"(C:\ProgramData\Tool\Update-Result.json)",
        R"(C:\ProgramData\Tool\update-outcome.json)",
        R"(C:\ProgramData\Tool)",
        "",
    };
    for (const std::string_view path : refused) {
        SCOPED_TRACE(path);
        World world;
        world.write(world.record("ended", "succeeded"));
        const std::size_t reads = world.files.journal.size();
        EXPECT_EQ(inspectLastUpdate(path, "2.0.0", world.files, world.system).error(),
                  invalidStatusPath);
        // currentStep tells of the latest call, so its path is read before waitForOutcome is
        // called and its name after it.
        EXPECT_EQ(currentStep().path, path);
        EXPECT_EQ(waitForOutcome(path, 1s, {}, world.files, world.system).error(),
                  invalidStatusPath);
        EXPECT_EQ(std::string(currentStep().name), "checking the status path");
        EXPECT_EQ(world.files.journal.size(), reads) << "nothing read";
    }
    // Spelled otherwise but named exactly: taken.
    World world;
    world.write(world.record("ended", "succeeded"));
    const std::string spelled = R"(C:/ProgramData/Tool/./update-result.json)";
    EXPECT_TRUE(inspectLastUpdate(spelled, "2.0.0", world.files, world.system));
    EXPECT_EQ(waitForOutcome(spelled, 1s, {}, world.files, world.system)->end, RunEnd::ended);
}

TEST(clientInspectionByStatusPath, thePlanComesFromTheRecordAndTheDetailsWithIt) {
    struct Case {
        const char* name;
        std::optional<std::string> marker; // at the status path
        bool record;
        // The marker and the record decide together. A record of a success without a status file
        // means succeeded, and neither of the two means there was no update. A status file without
        // a record is the error: something happened, but there is no plan to judge it by.
        std::optional<Outcome> expected; // nothing: the error
        Error error;
    };
    const std::vector<Case> cases = {
        {"a failed marker and its record",
         R"({"status":"failed","version":"2.0.0","reason":"helper_start"})", true, Outcome::failed,
         Error::win32(0)},
        {"a record and no status file (success)", std::nullopt, true, Outcome::succeeded,
         Error::win32(0)},
        {"no record, no status file", std::nullopt, false, Outcome::none, Error::win32(0)},
        {"no record, a status file", R"({"status":"ready","version":"2.0.0"})", false, std::nullopt,
         lastPlanUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        if (c.marker)
            world.files.addFile(statusPath, *c.marker);
        // The record agrees with the marker: failed with exit code 1 where a marker stands,
        // succeeded with 0 where none does. It is built in each case but written only when the
        // case has a record.
        outcomeRecord r = world.record("ended", c.marker ? "failed" : "succeeded");
        r.helperExitCode = c.marker ? 1u : 0u;
        r.message = "the new version ended at once";
        if (c.record)
            world.write(r);
        const Result<LastUpdate> last =
            inspectLastUpdate(statusPath, "2.0.0", world.files, world.system);
        if (!c.expected) {
            ASSERT_FALSE(last);
            EXPECT_EQ(last.error(), c.error);
            continue;
        }
        ASSERT_TRUE(last) << last.error().text();
        EXPECT_EQ(last->outcome, *c.expected);
        EXPECT_EQ(last->details.has_value(), c.record);
        if (!c.record)
            continue;
        // The same answer as the overload given the plan, with the record's word beside it.
        const Result<LastUpdate> byPlan =
            inspectLastUpdate(world.plan, "2.0.0", world.files, world.system);
        ASSERT_TRUE(byPlan);
        EXPECT_EQ(last->outcome, byPlan->outcome);
        EXPECT_EQ(last->reason, byPlan->reason);
        // The World's plan was the source of the record's paths, so each member has to survive the
        // way through the file and back, and a failure names the member that did not.
        EXPECT_EQ(last->details->plan.installDirectory, world.plan.installDirectory);
        EXPECT_EQ(last->details->plan.stagedDirectory, world.plan.stagedDirectory);
        EXPECT_EQ(last->details->plan.version, world.plan.version);
        EXPECT_EQ(last->details->plan.executableName, world.plan.executableName);
        EXPECT_EQ(last->details->plan.statusPath, world.plan.statusPath);
        EXPECT_EQ(last->details->helperExitCode, r.helperExitCode);
        EXPECT_EQ(last->details->message, r.message);
    }
}

// A helper holds its locks from its start, before it writes its first record: asked by the status
// path alone meanwhile, the answer is a run under way, not "no update".
TEST(clientInspectionByStatusPath, aHelperAtWorkBeforeItsFirstRecordIsUnderWay) {
    struct Case {
        const char* name;
        void (*hold)(World&);
        Outcome expected;
    };
    // None of these Worlds has a record or a status file, so nothing on disk names the
    // installation to the call. The first case therefore passes only if the installation's lock is
    // found without a record's help.
    const std::vector<Case> cases = {
        {"the installation held", [](World& w) { w.holdInstallLock(); }, Outcome::underWay},
        {"the status file held", [](World& w) { w.holdStatusLock(); }, Outcome::underWay},
        {"nothing held", [](World&) {}, Outcome::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.hold(world);
        const Result<LastUpdate> last =
            inspectLastUpdate(statusPath, "1.0.0", world.files, world.system);
        ASSERT_TRUE(last) << last.error().text();
        EXPECT_EQ(last->outcome, c.expected);
    }
}

// Whether the record names this status file is read by identity: a look that fails tells
// nothing, and is the error, never "untrusted".
TEST(clientInspectionByStatusPath, aLookThatFailsIsTheErrorNotAnUntrustedRecord) {
    World world;
    world.write(world.record("ended", "succeeded"));
    // The failure meets the status path, not the record, which reads well and says succeeded.
    // Without the identity the call can neither confirm nor deny that the record is about this
    // status file, so error 5 is passed on.
    world.files.failOn(testing::FsOp::identityOf, 5, 1, -1, "update-result.json");
    const Result<LastUpdate> last =
        inspectLastUpdate(statusPath, "2.0.0", world.files, world.system);
    ASSERT_FALSE(last) << "told " << static_cast<int>(last->outcome);
    EXPECT_EQ(last.error(), Error::win32(5));
}

// The record lies in a folder users may write: it is evidence only for the installation this
// process runs from, of the status file asked about and of this process's executable. Anything
// else is untrusted, and nothing of it, its plan least of all, is handed out.
TEST(clientInspectionByStatusPath, aRecordIsEvidenceOnlyOfTheCallersOwnInstallation) {
    struct Case {
        const char* name;
        void (*set)(World&, outcomeRecord&);
        Outcome outcome;
    };
    // Each refused case differs from the accepted one in one respect. The accepted one ends as
    // interrupted, since its record says running and no lock is held. The NUL is added through
    // std::string(1, '\0'), as appending a literal would stop at it.
    const std::vector<Case> cases = {
        {"the installation's own record", [](World&, outcomeRecord&) {}, Outcome::interrupted},
        {"asked from a program elsewhere",
         [](World& w, outcomeRecord&) { w.system.executable = R"(C:\Elsewhere\Tool.exe)"; },
         Outcome::untrusted},
        {"naming another application's folder",
         [](World& w, outcomeRecord& r) {
             // The other folder really has a Tool.exe, so the refusal cannot come from a missing
             // file; it must come from the folder not being the one this process runs from.
             w.files.addFile(R"(C:\Program Files\Other\Tool.exe)", "other");
             r.installDirectory = R"(C:\Program Files\Other)";
         },
         Outcome::untrusted},
        {"naming another executable",
         [](World&, outcomeRecord& r) { r.executableName = "Other.exe"; }, Outcome::untrusted},
        {"naming another status file",
         [](World&, outcomeRecord& r) {
             r.statusPath = R"(C:\ProgramData\Other\update-result.json)";
         },
         Outcome::untrusted},
        {"a staged path with a NUL in it",
         [](World&, outcomeRecord& r) { r.stagedDirectory += std::string(1, '\0') + "x"; },
         Outcome::untrusted},
        {"a relative staged path", [](World&, outcomeRecord& r) { r.stagedDirectory = "staged"; },
         Outcome::untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.files.addFile(statusPath, R"({"status":"ready","version":"2.0.0"})");
        outcomeRecord record = world.record("running");
        c.set(world, record);
        world.write(record);
        const Result<LastUpdate> last =
            inspectLastUpdate(statusPath, "1.0.0", world.files, world.system);
        ASSERT_TRUE(last) << last.error().text();
        EXPECT_EQ(last->outcome, c.outcome);
        // An untrusted answer comes without details, so the caller never gets a plan from it that
        // it might pass on to cleanUp.
        EXPECT_EQ(last->details.has_value(), c.outcome != Outcome::untrusted);
    }
}

TEST(clientInspectionByStatusPath, thePlanOverloadAddsTheRecordOnlyWhenItIsThisPlans) {
    struct Case {
        const char* name;
        void (*set)(World&, outcomeRecord&);
        bool details;
    };
    // Unlike the inspection by path, a record about something else is no reason for untrusted
    // here: the plan came from the caller, so the record is left out and the marker's answer
    // stands. Folders are compared as Windows does, so other case and a closing backslash still
    // mean this plan.
    const std::vector<Case> cases = {
        {"this plan's record", [](World&, outcomeRecord&) {}, true},
        {"this plan's, spelled otherwise",
         [](World&, outcomeRecord& r) { r.installDirectory = R"(c:\program files\TOOL\)"; }, true},
        {"another version's", [](World&, outcomeRecord& r) { r.version = "3.0.0"; }, false},
        {"another installation's",
         [](World&, outcomeRecord& r) { r.installDirectory = R"(C:\Program Files\Other)"; }, false},
        // The record only adds: one that cannot be read leaves the answer as it was.
        {"an unreadable record",
         [](World& w, outcomeRecord&) {
             w.files.failOn(testing::FsOp::openForReading, 5, 1, -1, "update-outcome.json");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.files.addFile(statusPath, R"({"status":"failed","version":"2.0.0","reason":"x"})");
        outcomeRecord r = world.record("ended", "failed");
        c.set(world, r);
        world.write(r);
        const Result<LastUpdate> last =
            inspectLastUpdate(world.plan, "1.0.0", world.files, world.system);
        ASSERT_TRUE(last) << last.error().text();
        // The outcome is failed in each case, with or without the record: it comes from the status
        // file's marker.
        EXPECT_EQ(last->outcome, Outcome::failed);
        EXPECT_EQ(last->details.has_value(), c.details);
    }
}

} // namespace
} // namespace updater::client::last_run_cases
