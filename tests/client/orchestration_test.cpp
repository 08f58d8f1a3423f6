// The library's orchestration over the fake file system and a fake ClientSystem in virtual time:
// what startUpdate refuses before anything moves, where the helper runs from, what a failed start
// leaves, what waitForReady takes for an answer, and what the next start decides. The same code
// runs under Wine over the real systems (client_update_win_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "orchestration.h"
#include "plan/run_lock.h"
#include "plan/windows_path.h"
#include "step.h"
#include "support/fake_client_system.h"
#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"
#include "support/signed_tree.h"

namespace updater::client::orchestration_cases {
namespace {

using namespace std::chrono_literals;
using testing::FakeClientSystem;
using testing::FakeFileSystem;

constexpr std::string_view install = R"(C:\Program Files\Tool)";
constexpr std::string_view staged = R"(C:\ProgramData\Tool\staged 2.0.0)";
// The status file lies outside both the install and the staged directory. The log constant below
// is its sibling, and tests that leave options.logPath unset still expect that log path, so the
// library derives it from this one.
constexpr std::string_view statusPath = R"(C:\ProgramData\Tool\update-result.json)";
constexpr std::string_view logPath = R"(C:\ProgramData\Tool\update-log.txt)";
// The record names 1.0.0 while the plan names 2.0.0, so a test can tell whether a value was read
// from the record or taken from the plan.
constexpr std::string_view lastMarker =
    R"({"status":"failed","version":"1.0.0","reason":"helper_wait"})";
// The failed-start test looks for copies here without setting system.temporary, so this text has
// to equal the fake system's default temporary directory.
constexpr std::string_view temporary = R"(C:\Users\me\AppData\Local\Temp)";

// An installed 1.0.0 shipping the helper, a staged 2.0.0, and the last update's record.
struct World {
    World() : system(files) {
        files.addFile(std::string(install) + R"(\Tool.exe)", "old");
        files.addFile(std::string(install) + R"(\updater.exe)", "helper");
        files.addFile(std::string(staged) + R"(\Tool.exe)", "new");
        files.addFile(statusPath, lastMarker);
        files.addFile(logPath, "the last update's lines\r\n");
        files.addDirectory(temporary);
        plan = Plan{std::string(install), std::string(staged),     "2.0.0",
                    "Tool.exe",           std::string(statusPath), true};
        // The helper lies inside the directory being updated, so an unelevated start with these
        // defaults has to copy it out first.
        options.helperPath = std::string(install) + R"(\updater.exe)";
    }
    Result<Helper> start() { return startUpdate(plan, options, files, system); }
    // The helper copies under a directory: the updater-* directories there.
    std::vector<std::string> copiesBelow(std::string_view directory) const {
        // Entries come back relative to the directory, which is why a bare prefix test works. One
        // copy yields two entries, the updater- directory and the updater.exe below it, because
        // both begin with that prefix.
        std::vector<std::string> copies;
        for (const std::string& entry : files.treeBelow(directory))
            if (entry.starts_with("updater-"))
                copies.push_back(entry);
        return copies;
    }

    // The constructor builds system from files, and members are initialised in declaration order,
    // so files has to stay declared ahead of system.
    FakeFileSystem files;
    FakeClientSystem system;
    Plan plan;
    StartOptions options;
};

// Each lock's name is resolved once to look at it and once to name it: a resolution that fails
// the second time names nothing, and the look's answer stands.
TEST(clientOrchestration, aLockWhoseNameCannotBeResolvedAgainIsStillJudgedByItsLook) {
    for (const LockState state : {LockState::free, LockState::heldByOther}) {
        SCOPED_TRACE(static_cast<int>(state));
        World world;
        if (state != LockState::free)
            world.system.holdLock(*runLockFileOf(install, world.files), state);
        int resolutions = 0;
        world.files.hook = [&](testing::FsOp op,
                               std::string_view path) -> std::optional<std::uint32_t> {
            if (op == testing::FsOp::fullPath && path == install && ++resolutions == 2)
                return 5;
            return std::nullopt;
        };
        const Status takeable = locksTakeable(world.plan, world.files, world.system);
        EXPECT_EQ(resolutions, 2);
        if (state == LockState::free)
            EXPECT_TRUE(takeable) << takeable.error().text();
        else
            EXPECT_EQ(takeable.error(), Error::message(lockHeldByAnotherProgramMessage));
    }
}

TEST(clientOrchestration, aRefusedStartStartsNothingAndLeavesTheLastRecordAndNoCopy) {
    struct Case {
        const char* name;
        void (*spoil)(World&);
        Error expected;
    };
    const std::vector<Case> cases = {
        {"staged executable missing",
         [](World& w) { (void)w.files.removePath(std::string(staged) + R"(\Tool.exe)"); },
         Error::message("staged application is incomplete")},
        {"log inside the install directory",
         [](World& w) { w.options.logPath = std::string(install) + R"(\log.txt)"; }, unsafeLog},
        {"log named like the status file",
         [](World& w) { w.options.logPath = std::string(statusPath) + ".log"; }, unsafeLog},
        // A run holds a lock through its file and shows the sign of it beside.
        {"another run holds the installation",
         [](World& w) { w.system.holdLock(*runLockFileOf(install, w.files)); },
         updateAlreadyUnderWay},
        {"another run holds the status file",
         [](World& w) { w.system.holdLock(*statusLockFileOf(statusPath, w.files)); },
         updateAlreadyUnderWay},
        // Every helper would be held off, and not by a helper: the start names it.
        {"a program that is not a helper holds the installation's lock",
         [](World& w) {
             w.system.holdLock(*runLockFileOf(install, w.files), LockState::heldByOther);
         },
         Error::message(lockHeldByAnotherProgramMessage)},
        {"something that is not a lock at the status lock's name",
         [](World& w) {
             w.system.holdLock(*statusLockFileOf(statusPath, w.files), LockState::notALock);
         },
         Error::message(notALockMessage)},
        {"the install directory's probe fails otherwise than access denied",
         [](World& w) { w.system.unwritable[std::string(install)] = 21; }, Error::win32(21)},
        {"status file inside the install directory",
         [](World& w) { w.plan.statusPath = std::string(install) + R"(\update-result.json)"; },
         Error::message("unsafe status")},
        {"no helper where it is said to be",
         [](World& w) { w.options.helperPath = std::string(install) + R"(\updatr.exe)"; },
         Error::win32(2)},
        {"no helper where it is said to be, elevated",
         [](World& w) {
             w.system.unwritable[std::string(install)] = 5;
             w.options.helperPath = std::string(install) + R"(\updatr.exe)";
         },
         Error::win32(2)},
        // Elevated, only the installation's own helper: a copy in the data folder any user may
        // write would run as administrator.
        {"elevated, a helper in the data folder",
         [](World& w) {
             w.system.unwritable[std::string(install)] = 5;
             w.files.addFile(R"(C:\ProgramData\Tool\updater.exe)", "anyone's");
             w.options.helperPath = R"(C:\ProgramData\Tool\updater.exe)";
         },
         helperNotInstalled},
        {"elevated, a helper in the install directory's parent",
         [](World& w) {
             w.system.unwritable[std::string(install)] = 5;
             w.files.addFile(R"(C:\Program Files\updater.exe)", "not the installation's");
             w.options.helperPath = R"(C:\Program Files\updater.exe)";
         },
         helperNotInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.spoil(world);
        const std::vector<std::string> before = world.files.treeBelow("C:\\");
        Result<Helper> helper = world.start();
        ASSERT_FALSE(helper);
        EXPECT_EQ(helper.error(), c.expected);
        EXPECT_TRUE(world.system.starts.empty());
        EXPECT_EQ(world.files.treeBelow("C:\\"), before);
        EXPECT_EQ(world.files.contentOf(statusPath), lastMarker);
    }
}

// What the C API hands out with the error: the step, the path it concerned and, for a refused
// plan, the helper's option whose value failed the rule, with the path that failed it.
TEST(clientOrchestration, aRefusalNamesTheOptionAndThePathThatFailedAndAMissingHelperItsPath) {
    const std::string stagedInside = std::string(install) + R"(\staged)";
    struct Case {
        const char* name;
        void (*spoil)(World&);
        Error expected;
        std::string step;
        std::string option;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"staged inside the install directory, given unclean",
         [](World& w) { w.plan.stagedDirectory = std::string(install) + R"(\x\..\staged\)"; },
         Error::message("unsafe staging"), "checking the plan", "--staged-directory", stagedInside},
        {"a relative staged directory, as given",
         [](World& w) { w.plan.stagedDirectory = "staged"; },
         Error::message("paths must be absolute"), "checking the plan", "--staged-directory",
         "staged"},
        {"a staged directory that cannot be resolved, as given",
         [](World& w) { w.files.failOn(testing::FsOp::fullPath, 206, 1, -1, "staged"); },
         Error::win32(206), "checking the plan", "--staged-directory", std::string(staged)},
        {"the staged executable missing",
         [](World& w) { (void)w.files.removePath(std::string(staged) + R"(\Tool.exe)"); },
         Error::message("staged application is incomplete"), "checking the plan",
         "--staged-directory", std::string(staged)},
        {"the status file inside the install directory",
         [](World& w) { w.plan.statusPath = std::string(install) + R"(\update-result.json)"; },
         Error::message("unsafe status"), "checking the plan", "--status-path",
         std::string(install) + R"(\update-result.json)"},
        {"no install directory",
         [](World& w) {
             w.plan.installDirectory = R"(C:\Program Files\Gone)";
             w.options.helperPath = R"(C:\Tools\updater.exe)";
         },
         Error::message("current application is missing"), "checking the plan",
         "--current-directory", R"(C:\Program Files\Gone)"},
        {"a bare share as the install directory",
         [](World& w) { w.plan.installDirectory = R"(\\host\share)"; },
         Error::message("unsafe backup"), "checking the plan", "--backup-directory",
         R"(\\host\share.update-backup-2.0.0)"},
        {"an invalid version: no path", [](World& w) { w.plan.version = "2.0"; },
         Error::message("invalid version"), "checking the plan", "--version", ""},
        {"an executable name with a directory: no path",
         [](World& w) { w.plan.executableName = R"(bin\Tool.exe)"; },
         Error::message("invalid executable"), "checking the plan", "--executable-name", ""},
        // Not the copy's directory under the temporary directory, where the copy would fail.
        {"no helper where it is said to be",
         [](World& w) { w.options.helperPath = std::string(install) + R"(\updatr.exe)"; },
         Error::win32(2), "placing the helper", "", std::string(install) + R"(\updatr.exe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool start : {false, true}) {
            SCOPED_TRACE(start ? "startUpdate" : "checkPlan");
            World world;
            world.files.addFile(R"(C:\Tools\updater.exe)", "helper");
            c.spoil(world);
            const Status checked = checkPlan(world.plan, world.files);
            if (!start && c.step != "checking the plan") {
                EXPECT_TRUE(checked);
                continue;
            }
            Status refused = checked;
            if (start) {
                const Result<Helper> helper = world.start();
                ASSERT_FALSE(helper);
                refused = std::unexpected(helper.error());
                EXPECT_TRUE(world.system.starts.empty());
            }
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), c.expected);
            const Step& step = currentStep();
            EXPECT_EQ(std::string(step.name), c.step);
            EXPECT_EQ(std::string(step.option), c.option);
            EXPECT_EQ(step.path, c.path);
        }
    }
}

TEST(clientOrchestration, theHelperRunsFromACopyOutsideTheUpdateOrFromWhereItLies) {
    struct Case {
        const char* name;
        std::string helperPath;
        std::optional<std::string> temporary;
        std::string copiedUnder; // empty: not copied
    };
    // A temporary directory inside the install directory is passed over just like a missing one,
    // and both cases fall back to C:\ProgramData\Tool, the folder of the status file. A helper
    // already outside the update is not copied.
    const std::vector<Case> cases = {
        {"inside the install directory", std::string(install) + R"(\updater.exe)",
         std::string(temporary), std::string(temporary)},
        {"inside the install directory, temporary directory inside it too",
         std::string(install) + R"(\updater.exe)", std::string(install) + R"(\temp)",
         R"(C:\ProgramData\Tool)"},
        {"inside the install directory, no temporary directory",
         std::string(install) + R"(\updater.exe)", std::nullopt, R"(C:\ProgramData\Tool)"},
        {"outside the update", R"(C:\Tools\updater.exe)", std::string(temporary), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.files.addFile(R"(C:\Tools\updater.exe)", "helper");
        // The directory exists, so the second case rejects it for where it lies and not because it
        // is absent.
        world.files.addDirectory(std::string(install) + R"(\temp)");
        world.options.helperPath = c.helperPath;
        world.system.temporary = c.temporary;
        Result<Helper> helper = world.start();
        ASSERT_TRUE(helper) << helper.error().text() << helper.error().win32Code();
        // This has to be an ASSERT, because the next line indexes the first start.
        ASSERT_EQ(world.system.starts.size(), 1u);
        const FakeClientSystem::Start& started = world.system.starts[0];
        EXPECT_EQ(started.program, helper->executablePath());
        EXPECT_EQ(helper->copied(), !c.copiedUnder.empty());
        EXPECT_FALSE(started.elevated);
        if (c.copiedUnder.empty()) {
            EXPECT_EQ(started.program, c.helperPath);
        } else {
            EXPECT_EQ(parentPath(parentPath(started.program)), c.copiedUnder);
            EXPECT_EQ(world.files.contentOf(started.program), "helper");
        }
        // No log path was set in the options, yet the arguments have to carry update-log.txt
        // beside the status file. The vectors are compared in order, so --write-outcome must come
        // last.
        std::vector<std::string> expected = updateArguments(world.plan, 4242, logPath);
        expected.emplace_back("--write-outcome");
        EXPECT_EQ(started.arguments, expected);
        // The started helper writes its own record: the last one's set-aside copies are gone.
        EXPECT_FALSE(world.files.exists(statusPath));
        EXPECT_FALSE(world.files.exists(std::string(statusPath) + ".previous"));
        EXPECT_FALSE(world.files.exists(std::string(logPath) + ".previous"));
    }
}

TEST(clientOrchestration, aFailedStartPutsTheRecordBackAndTheCopyGoesUnlessTheHelperMayRun) {
    {
        World world;
        // The failure comes from the process start itself, after the copy was made and the old
        // record set aside, so both steps have to be undone.
        world.system.startError = Error::win32(2);
        EXPECT_EQ(world.start().error(), Error::win32(2));
        EXPECT_EQ(world.files.contentOf(statusPath), lastMarker);
        EXPECT_EQ(world.files.contentOf(logPath), "the last update's lines\r\n");
        EXPECT_TRUE(world.copiesBelow(temporary).empty());
        // The fake records the attempt even though it fails. A count of one proves that the start
        // was reached and that no second attempt followed.
        EXPECT_EQ(world.system.starts.size(), 1u);
    }
    {
        // The shell started an elevated helper but kept its handle: it may run and write its own
        // record, so nothing is put back over it and its copy stays.
        World world;
        world.system.startError = startedWithoutHandle;
        EXPECT_EQ(world.start().error(), startedWithoutHandle);
        EXPECT_FALSE(world.files.exists(statusPath));
        // The old record is neither restored nor deleted: it stays under its .previous name, away
        // from the path the helper may be writing to.
        EXPECT_EQ(world.files.contentOf(std::string(statusPath) + ".previous"), lastMarker);
        EXPECT_EQ(world.copiesBelow(temporary).size(), 2u) << "the directory and the copy";
    }
}

// Elevated, the shipped helper starts where it lies (only administrators write there), never a
// copy in the user's temporary directory; the Helper then tells of the copy it relocated to.
TEST(clientOrchestration, accessDeniedBesideTheInstallDirectoryStartsTheShippedHelperElevated) {
    World world;
    // The denied directory is the parent of the install directory, not the install directory
    // itself. Code 5 is Windows' access denied, which here selects elevation instead of a refusal.
    world.system.unwritable[R"(C:\Program Files)"] = 5;
    const std::string relocated = R"(C:\Windows\Temp\updater-relocated-9-1-0\updater.exe)";
    world.system.script.relocatedImage = relocated;
    Result<Helper> helper = world.start();
    ASSERT_TRUE(helper);
    EXPECT_TRUE(helper->elevated());
    ASSERT_EQ(world.system.starts.size(), 1u);
    EXPECT_TRUE(world.system.starts[0].elevated);
    EXPECT_EQ(world.system.starts[0].program, world.options.helperPath);
    // The whole tree is compared instead of using copiesBelow, so a leftover under any other name
    // would fail too.
    EXPECT_EQ(world.files.treeBelow(*world.system.temporary), std::vector<std::string>())
        << "no copy made";
    // The path comes from the running helper's image, so it differs from the program that was
    // started, and copied() is true although the library made no copy.
    EXPECT_EQ(helper->executablePath(), relocated);
    EXPECT_TRUE(helper->copied());
}

// The installation's own helper may also be the backup's: a recovery while the install
// directory is gone takes the old version's.
// A per-machine status folder only administrators write: this user cannot set the last update's
// files aside, and an elevated start goes on without; the last marker left in place is no answer
// of the new helper's. With the user's own rights the refusal stays the start's error.
TEST(clientOrchestration,
     aStatusFolderThisUserMayNotWriteKeepsTheLastRecordInPlaceForAnElevatedStart) {
    for (const bool elevated : {true, false}) {
        SCOPED_TRACE(elevated ? "elevated" : "with the user's rights");
        World world;
        if (elevated)
            world.system.unwritable[R"(C:\Program Files)"] = 5;
        world.files.failOn(testing::FsOp::rename, 5, 1, -1, "update-result.json");
        Result<Helper> helper = world.start();
        if (!elevated) {
            ASSERT_FALSE(helper);
            EXPECT_EQ(helper.error(), Error::win32(5));
            EXPECT_TRUE(world.system.starts.empty());
            continue;
        }
        ASSERT_TRUE(helper) << helper.error().text();
        EXPECT_EQ(world.files.contentOf(statusPath), lastMarker);
        const Result<WaitResult> waited = helper->waitForReady(200ms);
        ASSERT_TRUE(waited);
        EXPECT_EQ(waited->readiness, Readiness::timedOut)
            << "the last failed marker is not this run's";
    }
}

// The installation's helper named as ever: while the install directory is moved aside, the
// recovery takes the backup's.
TEST(clientOrchestration, anElevatedRecoveryTakesTheHelperOfTheBackup) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "the backup's helper named" : "the install directory's named");
        World world;
        world.system.unwritable[R"(C:\Program Files)"] = 5;
        const std::string backup = std::string(install) + ".update-backup-2.0.0";
        ASSERT_TRUE(world.files.rename(install, backup, Replace::nothing));
        if (named)
            world.options.helperPath = backup + R"(\updater.exe)";
        Result<Helper> helper = startRecovery(world.plan, world.options, world.files, world.system);
        ASSERT_TRUE(helper) << helper.error().text();
        ASSERT_EQ(world.system.starts.size(), 1u);
        EXPECT_EQ(world.system.starts[0].program, backup + R"(\updater.exe)");
        EXPECT_TRUE(world.system.starts[0].elevated);
    }
}

// An elevated start with a status folder any user may write is warned of; one that only
// administrators write, or a start with the user's own rights, is not.
TEST(clientOrchestration, anElevatedStartWithAUserWritableStatusFolderIsWarnedOf) {
    struct Case {
        const char* what;
        bool installWritable;
        bool statusFolderWritable;
        Elevation elevation;
        bool warned;
    };
    const Case cases[] = {
        {"elevated, users write the status folder", false, true, Elevation::whenNeeded, true},
        {"elevated, administrators alone write it", false, false, Elevation::whenNeeded, false},
        {"with the user's rights", true, true, Elevation::whenNeeded, false},
        {"elevated when asked", true, true, Elevation::always, true},
        {"never elevated", false, true, Elevation::never, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        if (!c.installWritable) {
            world.system.unwritable[R"(C:\Program Files)"] = 5;
            world.system.unwritable[std::string(install)] = 5;
        }
        if (!c.statusFolderWritable)
            world.system.unwritable[R"(C:\ProgramData\Tool)"] = 5;
        const Result<PlanWarnings> warnings =
            planWarnings(world.plan, c.elevation, world.files, world.system);
        ASSERT_TRUE(warnings) << warnings.error().text();
        EXPECT_EQ(warnings->statusFolderUserWritable, c.warned);
    }
}

TEST(clientWait, onlyTheHelpersOwnMarkerAnswersAndTheLimitHoldsInVirtualTime) {
    constexpr std::string_view ready = R"({"status":"ready","version":"2.0.0"})";
    constexpr std::string_view failed =
        R"({"status":"failed","version":"2.0.0","reason":"helper_validation"})";
    struct Case {
        const char* name;
        std::optional<std::string_view> standing; // at the status path before the start
        std::optional<std::string_view> written;  // by the helper at its third pause
        std::optional<int> endsAfterPauses;
        Readiness expected;
        std::optional<std::uint32_t> exitCode;
        std::string reason;
    };
    // The third and fourth cases use the same marker text and differ only in whether the helper
    // writes it again, so the wait cannot judge by content alone. Where the helper ends after two
    // pauses it never reaches the write at the third and its code 7 is reported. Where it ends
    // after five, the marker has already answered and no exit code is given.
    const std::vector<Case> cases = {
        {"ready written", std::nullopt, ready, std::nullopt, Readiness::ready, std::nullopt, ""},
        {"failed written", std::nullopt, failed, std::nullopt, Readiness::failed, std::nullopt,
         "helper_validation"},
        {"a ready marker of an earlier helper stands", ready, std::nullopt, std::nullopt,
         Readiness::timedOut, std::nullopt, ""},
        {"the earlier marker replaced by the helper's", ready, ready, std::nullopt,
         Readiness::ready, std::nullopt, ""},
        {"ends without a marker", std::nullopt, std::nullopt, 2, Readiness::exited, 7u, ""},
        {"ready written, ends later", std::nullopt, ready, 5, Readiness::ready, std::nullopt, ""},
        {"nothing ever", std::nullopt, std::nullopt, std::nullopt, Readiness::timedOut,
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        (void)world.files.removePath(statusPath);
        // The marker is placed before the helper starts, which is what makes it an earlier
        // helper's. Without one the path is empty, because World's own record was just removed.
        if (c.standing)
            world.files.addFile(statusPath, *c.standing);
        world.system.script.onPause = [&world, &c](int pause) {
            if (pause == 3 && c.written)
                world.files.addFile(statusPath, *c.written);
        };
        world.system.script.endsAfterPauses = c.endsAfterPauses;
        // The code is set for every case, so a wait that reported it without the helper having
        // ended would be caught.
        world.system.script.exitCode = 7;
        // Calling startHelper directly skips startUpdate, which would set the standing marker
        // aside and leave the stale-marker cases nothing to test.
        Result<Helper> helper = startHelper(R"(C:\Tools\updater.exe)", {}, false, false, statusPath,
                                            "2.0.0", "", world.files, world.system);
        ASSERT_TRUE(helper);
        const Result<WaitResult> waited = helper->waitForReady(2s);
        ASSERT_TRUE(waited);
        EXPECT_EQ(waited->readiness, c.expected);
        EXPECT_EQ(waited->reason, c.reason);
        EXPECT_EQ(waited->exitCode, c.exitCode);
        // A timeout has to use up the full two seconds. An answer comes by the third pause and has
        // to return in under one, which shows the wait does not sleep on to its limit.
        if (c.expected == Readiness::timedOut)
            EXPECT_GE(world.system.elapsed, 2s);
        else
            EXPECT_LT(world.system.elapsed, 1s);
    }
}

TEST(clientWait, waitForExitGivesTheCodeOrSaysTheHelperStillRuns) {
    World world;
    Result<Helper> helper = world.start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->waitForExit(3s).error(), helperStillRunning);
    // The equality is exact: the wait neither overshoots its limit nor does the start before it
    // consume virtual time.
    EXPECT_EQ(world.system.elapsed, 3s);
    // The script is changed before the second start, so that helper has ended by the time it is
    // first looked at. This start also finds no last record, since the first one cleared it.
    world.system.script.endsAfterPauses = 0;
    world.system.script.exitCode = 1;
    Result<Helper> ended = world.start();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->waitForExit(3s), 1u);
}

TEST(clientInspection, theNextStartReadsTheRecordAndSeesWhereItRunsFrom) {
    {
        World world;
        const Result<LastUpdate> last =
            inspectLastUpdate(world.plan, "1.0.0", world.files, world.system);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->outcome, Outcome::failed);
        EXPECT_EQ(last->version, "1.0.0");
        EXPECT_EQ(last->reason, "helper_wait");
        EXPECT_EQ(last->logPath, logPath);
    }
    {
        // Started from the backup path by a shortcut that followed the renamed folder.
        World world;
        // For this plan the backup is C:\Program Files\Tool.update-backup-2.0.0, named after the
        // version being installed and lying beside the install directory.
        const std::string backup = backupDirectory(world.plan);
        world.files.addFile(backup + R"(\Tool.exe)", "old");
        world.system.executable = backup + R"(\Tool.exe)";
        const Result<LastUpdate> last =
            inspectLastUpdate(world.plan, "1.0.0", world.files, world.system);
        ASSERT_TRUE(last);
        // The record still says failed, but running from the backup outranks it.
        EXPECT_EQ(last->outcome, Outcome::needsAttention);
        EXPECT_TRUE(last->backupPresent);
    }
    {
        World world;
        // A record that exists but cannot be read has to surface as the error itself, not pass for
        // an absence of any last update.
        world.files.failOn(testing::FsOp::openForReading, 5, 1, 1, "update-result.json");
        EXPECT_EQ(inspectLastUpdate(world.plan, "1.0.0", world.files, world.system).error(),
                  Error::win32(5));
    }
}

// Where the installation takes only signed versions, the inspection calls the tree at the backup
// path a version only when it matches its signed manifest, as the helper's recovery does.
TEST(clientInspection, aTrustingInstallationsBackupIsAVersionOnlyAsItsManifestSays) {
    struct Case {
        const char* what;
        bool signedTree;
        bool changed;
        bool cryptography;
        Outcome outcome;
    };
    const Case cases[] = {
        {"no trust file: the plain rule", false, false, true, Outcome::interrupted},
        {"the signed old version", true, false, true, Outcome::interrupted},
        {"a file of the signed version grown", true, true, true, Outcome::needsAttention},
        {"nothing to verify with", true, false, false, Outcome::needsAttention},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        testing::FakeCryptography crypto;
        if (c.cryptography)
            world.system.crypto = &crypto;
        ASSERT_TRUE(world.files.removePath(statusPath));
        if (c.signedTree) {
            testing::trustKeys(world.files, install, {1});
            testing::signTree(world.files, install, "1.0.0", "Tool.exe");
        }
        // The helper died after the move aside: the old version stands at the backup path.
        const std::string backup = backupDirectory(world.plan);
        ASSERT_TRUE(world.files.rename(install, backup, Replace::nothing));
        if (c.changed)
            world.files.setContent(backup + R"(\Tool.exe)", "old, and more");
        const Result<LastUpdate> last =
            inspectLastUpdate(world.plan, "1.0.0", world.files, world.system);
        ASSERT_TRUE(last) << last.error().text();
        EXPECT_EQ(last->outcome, c.outcome);
    }
}

} // namespace
} // namespace updater::client::orchestration_cases
