// The update sequence and its rollback in virtual time: an in-memory file system and a fake
// operating system record every step in one event log, so order, pauses and deadlines are exact.
#include "update/perform_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_file_system.h"
#include "support/fake_update_system.h"
#include "support/update_scene.h"

namespace updater::testing::perform_update_cases {
namespace {

using namespace std::chrono_literals;

// Written as the characters themselves; the implementation spells them as escapes.
const std::string closingText = "正在关闭旧版本…";
const std::string updatingText = "正在更新文件…";
const std::string startingText = "正在启动新版本…";
const std::string rollbackText = "更新未完成，正在恢复旧版本…";

using scene::backup;
using scene::current;
using scene::failedMarker;
using scene::readyMarker;
using scene::setAside;
using scene::staged;
using scene::statusPath;

// The scene, with the progress texts recorded as they come, in the event log too.
struct Harness : UpdateScene {
    Status run() {
        return performUpdate(
            plan,
            [this](std::string_view text) {
                texts.emplace_back(text);
                events.push_back("progress " + std::string(text));
            },
            files, system, context());
    }
    UpdateContext context() {
        UpdateContext given;
        given.report = &report;
        return given;
    }

    std::vector<std::string> texts;
    updateReport report;
};

class PerformUpdate : public ::testing::Test, public Harness {};

TEST_F(PerformUpdate, successReplacesTheInstallStartsTheNewVersionAndRemovesTheRest) {
    ASSERT_TRUE(run());

    expectNewVersionAtCurrent();
    EXPECT_FALSE(files.exists(backup));
    EXPECT_FALSE(files.exists(staged));
    EXPECT_FALSE(files.exists(statusPath));
    EXPECT_EQ(texts, (std::vector<std::string>{closingText, updatingText, startingText}));
    EXPECT_EQ(countEvents("wait 4242 120000ms"), 1u);
    EXPECT_EQ(countEvents(R"(start C:\Apps\Tool\Tool.exe in C:\Apps\Tool)"), 1u);
    EXPECT_EQ(countEvents("watch 5000ms"), 1u);
    EXPECT_TRUE(sleeps().empty()) << "a silent successful run never pauses";
}

TEST_F(PerformUpdate, theExecutablePathIsJoinedAndCleaned) {
    plan.executableName = R"(bin\..\Tool.exe)";
    ASSERT_TRUE(run());
    EXPECT_EQ(countEvents(R"(start C:\Apps\Tool\Tool.exe in C:\Apps\Tool)"), 1u);
}

TEST_F(PerformUpdate, leavesItsWorkingDirectoryForTheSystemDirectoryBeforeWaitingOrMoving) {
    ASSERT_TRUE(run());
    const std::size_t changed = firstEvent(R"(cwd C:\Windows\system32)");
    ASSERT_LT(changed, events.size());
    EXPECT_LT(changed, firstPrefixed("wait "));
    EXPECT_LT(changed, firstPrefixed("fs rename"));
    EXPECT_EQ(countPrefixed("cwd "), 1u);
}

// Leaving the working directory is for the move's sake only: when it cannot be done the update
// goes on.
TEST_F(PerformUpdate, aWorkingDirectoryThatCannotBeLeftDoesNotStopTheUpdate) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
        std::size_t changes; // cwd calls made
    };
    const Case cases[] = {
        {"system directory unknown",
         [](Harness& t) { t.system.systemDirectoryError = Error::win32(errorAccessDenied); }, 0},
        {"change refused",
         [](Harness& t) { t.system.workingDirectoryError = Error::win32(errorAccessDenied); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        c.arrange(t);
        ASSERT_TRUE(t.run());
        EXPECT_EQ(t.countPrefixed("cwd "), c.changes);
        t.expectNewVersionAtCurrent();
    }
}

TEST_F(PerformUpdate, windowedRunPausesSixHundredMillisecondsAfterTheUpdatingText) {
    plan.silent = false;
    ASSERT_TRUE(run());
    const std::size_t updating = firstEvent("progress " + updatingText);
    ASSERT_LT(updating + 2, events.size());
    EXPECT_EQ(events[updating + 1], "sleep 600ms");
    EXPECT_EQ(events[updating + 2], "fs attributesOf " + backup + ".removing")
        << "the look for leftovers is the first thing after the pause";
    EXPECT_EQ(sleeps(), (std::vector<std::string>{"600ms"}));
}

// The copy flushes the way the file system says for the install directory, and the log says which.
TEST_F(PerformUpdate, theCopyFlushesTheWayTheFileSystemSaysAndTheLogTellsWhich) {
    struct Case {
        FlushMethod method;
        const char* line;
        const char* flushed; // the first full flush
    };
    for (const Case c :
         {Case{FlushMethod::eachFile, "copying the staged tree: each file flushed in full",
               R"(fs flush C:\Apps\Tool\Tool.exe)"},
          Case{FlushMethod::batch,
               "copying the staged tree: each file's data written out, one full flush at the end",
               R"(fs flush C:\Apps\Tool\.updater-flush-812)"}}) {
        SCOPED_TRACE(c.line);
        Harness t;
        t.files.flushMethod = c.method;
        ASSERT_TRUE(t.run());
        t.expectNewVersionAtCurrent();
        const std::vector<std::string>& lines = t.system.logged.lines;
        const auto said = std::ranges::find(lines, c.line);
        ASSERT_NE(said, lines.end());
        EXPECT_EQ(said[1], "the staged tree stands in the install directory");
        EXPECT_EQ(t.firstPrefixed("fs flush "), t.firstEvent(c.flushed));
        EXPECT_EQ(t.countPrefixed("fs writeOutData "), c.method == FlushMethod::batch ? 2u : 0u);
    }
}

TEST_F(PerformUpdate, failedWaitTouchesNothingAndWritesTheWaitReason) {
    const Error timedOut = Error::message("application did not exit in time");
    system.waitResult = std::unexpected(timedOut);
    const Status result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), timedOut);
    expectOldVersionAtCurrent();
    expectStagedUntouched();
    EXPECT_FALSE(files.exists(backup));
    EXPECT_EQ(countEvents("fs rename " + current), 0u);
    EXPECT_EQ(countPrefixed("fs removeTree"), 0u);
    EXPECT_EQ(files.contentOf(statusPath), failedMarker("helper_wait"));
    EXPECT_EQ(texts, (std::vector<std::string>{closingText, rollbackText}));
    EXPECT_EQ(sleeps(), (std::vector<std::string>{"1200ms"}));
}

TEST_F(PerformUpdate, anythingAtTheBackupPathFailsBeforeAnythingMoves) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
    };
    const Case cases[] = {
        {"a file", [](Harness& t) { t.files.addFile(backup, "left over"); }},
        {"an empty directory", [](Harness& t) { t.files.addDirectory(backup); }},
        {"a link",
         [](Harness& t) {
             t.files.addEntry(backup,
                              {fileAttributeDirectory | fileAttributeReparsePoint, 0xA000000C},
                              FileKind::directory);
         }},
        {"access denied on the query",
         [](Harness& t) {
             t.files.failOn(FsOp::statusFollowingLinks, errorAccessDenied, 1, 1, "update-backup");
         }},
        {"a drive that is not ready",
         [](Harness& t) { t.files.failOn(FsOp::statusFollowingLinks, 21, 1, 1, "update-backup"); }},
        {"a sharing violation on the query",
         [](Harness& t) {
             t.files.failOn(FsOp::statusFollowingLinks, errorSharingViolation, 1, 1,
                            "update-backup");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        c.arrange(t);
        const bool backupWasThere = t.files.exists(backup);
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::message("backup already exists"));
        t.expectOldVersionAtCurrent();
        t.expectStagedUntouched();
        EXPECT_EQ(t.files.exists(backup), backupWasThere);
        EXPECT_EQ(t.countEvents("fs rename " + current), 0u);
        EXPECT_EQ(t.countPrefixed("fs removeTree"), 0u);
        EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_replace"));
        EXPECT_EQ(t.texts, (std::vector<std::string>{closingText, updatingText, rollbackText}));
    }
}

// The three "not found" answers are the only ones that let the move go ahead.
TEST_F(PerformUpdate, onlyNotFoundAnswersMeanTheBackupPathIsFree) {
    const std::uint32_t codes[] = {errorFileNotFound, errorPathNotFound, errorBadNetPath};
    for (std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        Harness t;
        t.files.failOn(FsOp::statusFollowingLinks, code, 1, 1, "update-backup");
        ASSERT_TRUE(t.run());
        t.expectNewVersionAtCurrent();
    }
}

TEST_F(PerformUpdate, aMoveRefusedForAWhileIsRetriedEveryQuarterSecond) {
    int refusals = 0;
    failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (op == FsOp::rename && path == current && refusals < 8) {
            ++refusals;
            return errorSharingViolation;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(countEvents("fs rename " + current), 9u);
    EXPECT_EQ(sleeps(), std::vector<std::string>(8, "250ms"));
    expectNewVersionAtCurrent();
}

// Attempts at 0, 250, ..., 30000 ms fail within the window (30000 is not later than the
// deadline); the attempt at 30250 ms is the first after it, and its error is the result.
TEST_F(PerformUpdate, theFirstMoveFailingStrictlyAfterTheDeadlineGivesTheResult) {
    struct Case {
        bool silent;
        std::chrono::nanoseconds waitTakes;
        std::chrono::nanoseconds moveTakes;
        std::size_t expectedAttempts;
    };
    const Case cases[] = {
        {true, 0ms, 0ms, 122},
        // Neither the 600 ms pause nor the wait counts: the deadline is taken after both.
        {false, 3s, 0ms, 122},
        // An attempt taking 40 ms starts every 290 ms; attempt 104 ends at 29910 ms + 40 ms,
        // attempt 105 starts at 30160 ms and ends after the deadline.
        {true, 0ms, 40ms, 105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "silent " << c.silent << ", move takes " << durationText(c.moveTakes));
        Harness t;
        t.plan.silent = c.silent;
        t.system.waitTakes = c.waitTakes;
        t.moveTakes = c.moveTakes;
        std::uint32_t attempt = 0;
        // Each attempt fails with its own code, so the result names the attempt it came from.
        t.failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            if (op == FsOp::rename && path == current)
                return 10000 + ++attempt;
            return std::nullopt;
        };
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(t.countEvents("fs rename " + current), c.expectedAttempts);
        EXPECT_EQ(result.error(),
                  Error::win32(10000 + static_cast<std::uint32_t>(c.expectedAttempts)));
        t.expectOldVersionAtCurrent();
        EXPECT_FALSE(t.files.exists(backup));
        EXPECT_EQ(t.countPrefixed("fs removeTree"), 0u) << "nothing moved, nothing to restore";
        EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_replace"));
        EXPECT_EQ(t.sleeps().back(), "1200ms");
    }
}

// Once the move aside is refused for good, the programs holding files in the install directory
// are named once, after the last attempt; a move that succeeds in time asks nobody.
TEST_F(PerformUpdate, aMoveRefusedForGoodNamesTheHoldersOnceAfterTheLastAttempt) {
    struct Case {
        std::string what;
        std::vector<std::string> holders;
        std::optional<Error> error;
        std::string line;
    };
    const Case cases[] = {
        {"two holders",
         {R"(process 123 (Notes.exe))", R"(process 456 (Explorer))"},
         std::nullopt,
         "held by: process 123 (Notes.exe), process 456 (Explorer)"},
        {"none known", {}, std::nullopt, "held by: no program the system can name"},
        {"the system cannot say",
         {},
         Error::win32(29),
         "looking for the programs holding files in the install directory: win32 error 29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness t;
        t.plan.silent = true;
        t.system.holders = c.holders;
        t.system.holdersError = c.error;
        t.failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            if (op == FsOp::rename && path == current)
                return errorSharingViolation;
            return std::nullopt;
        };
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(errorSharingViolation));
        EXPECT_EQ(t.countEvents("holders? " + current), 1u);
        // Asked after the last refused attempt, before anything else happens.
        const auto asked = std::find(t.events.begin(), t.events.end(), "holders? " + current);
        ASSERT_NE(asked, t.events.begin());
        EXPECT_EQ(*std::prev(asked), "fs rename " + current);
        EXPECT_EQ(std::count(asked, t.events.end(), "fs rename " + current), 0);
        const std::vector<std::string>& lines = t.system.logged.lines;
        const auto named = std::find(lines.begin(), lines.end(), c.line);
        ASSERT_NE(named, lines.end());
        ASSERT_NE(named, lines.begin());
        EXPECT_EQ(*std::prev(named), "move aside, attempt 122: win32 error 32");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("held by:") ||
                                           line.starts_with("looking for the programs holding");
                                }),
                  1);
        t.expectOldVersionAtCurrent();
    }

    Harness retried;
    int refusals = 0;
    retried.failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (op == FsOp::rename && path == current && refusals < 3) {
            ++refusals;
            return errorSharingViolation;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(retried.run());
    EXPECT_EQ(retried.countPrefixed("holders?"), 0u);
}

// A directory another program makes at the install path between the move aside and the copy
// is never taken over: the new version would be installed with its files in it.
TEST_F(PerformUpdate, aDirectoryThatAppearsAtTheInstallPathAfterTheMoveIsNeverCopiedInto) {
    failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if ((op == FsOp::createDirectory || op == FsOp::createDirectories) && path == current &&
            !files.exists(current))
            files.addFile(current + R"(\stray.txt)", "another program's");
        return std::nullopt;
    };
    const Status result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::win32(errorAlreadyExists));
    expectOldVersionAtCurrent();
    EXPECT_FALSE(files.exists(backup));
    EXPECT_EQ(files.contentOf(statusPath), failedMarker("helper_replace"));
    EXPECT_EQ(countPrefixed("start "), 0u);
}

// The outcome of each rollback is in the stage table (eachStageWhereTheRunStops...); here its
// order: restore first, then the marker, then the pause.
TEST_F(PerformUpdate, aRollbackRestoresThenWritesTheMarkerThenPauses) {
    system.processEnds = true;
    ASSERT_FALSE(run());
    const std::size_t restore = firstEvent("fs rename " + backup);
    const std::size_t marker = firstPrefixed(R"(fs createNew C:\Data\update-result.json.tmp-)");
    ASSERT_LT(restore, events.size());
    ASSERT_LT(marker, events.size());
    // What stood at the install path is set aside before the backup moves, and removed only
    // once the backup is in; the install tree itself is never removed.
    const std::size_t setAsideMove = lastEvent("fs rename " + current);
    EXPECT_EQ(countEvents("fs rename " + current), 2u) << "the move aside, then the set-aside";
    EXPECT_LT(firstEvent("progress " + rollbackText), setAsideMove);
    EXPECT_LT(setAsideMove, restore);
    EXPECT_LT(restore, firstEvent("fs removeTree " + setAside));
    EXPECT_EQ(countEvents("fs removeTree " + current), 0u);
    EXPECT_FALSE(files.exists(setAside));
    EXPECT_LT(restore, marker);
    EXPECT_EQ(events.back(), "sleep 1200ms");
}

// A new version that ends at once leaves the install directory held for a moment (a console
// host that outlives it, a scanner reading the files just written): the restore is tried again
// until it holds, and only then come the marker and the pause.
TEST_F(PerformUpdate, aRestoreRefusedForAWhileIsRetriedEveryQuarterSecondUntilItHolds) {
    system.processEnds = true;
    int refusals = 0;
    failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (op == FsOp::rename && path == backup && refusals < 3) {
            ++refusals;
            return errorSharingViolation;
        }
        return std::nullopt;
    };
    const Status result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::message("updated application exited during startup"));
    expectOldVersionAtCurrent();
    EXPECT_FALSE(files.exists(backup));
    EXPECT_EQ(countEvents("fs rename " + backup), 4u);
    EXPECT_EQ(countEvents("fs rename " + setAside), 3u) << "put back after each refusal";
    EXPECT_EQ(countEvents("fs removeTree " + current), 0u);
    EXPECT_FALSE(files.exists(setAside));
    EXPECT_EQ(sleeps(), (std::vector<std::string>{"250ms", "250ms", "250ms", "1200ms"}));
    std::size_t lastRestoreAttempt = 0;
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] == "fs rename " + backup)
            lastRestoreAttempt = i;
    const std::size_t marker = firstPrefixed("fs createNew " + statusPath);
    ASSERT_LT(marker, events.size());
    EXPECT_LT(lastRestoreAttempt, marker) << "the marker comes after the restore has held";
    EXPECT_EQ(files.contentOf(statusPath), failedMarker("helper_restart"));
}

// Attempts at 0, 250, ..., 30000 ms fail within the window; the one at 30250 ms is the last.
// The backup then stands whole at the backup path, which is the "restore failed" state.
TEST_F(PerformUpdate, aRestoreThatNeverHoldsEndsAfterThirtySecondsWithTheBackupWhole) {
    struct Case {
        const char* name;
        FsOp op;
        std::string path;
    };
    const Case cases[] = {
        {"what stands at the install path cannot be set aside", FsOp::rename, current},
        {"the move itself fails", FsOp::rename, backup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.system.processEnds = true;
        int movesOfTheInstall = 0;
        t.failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            // The update's own move aside, the first rename of the install path, goes through.
            if (op == c.op && path == c.path && (path != current || ++movesOfTheInstall > 1))
                return errorAccessDenied;
            return std::nullopt;
        };
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::message("updated application exited during startup"));
        EXPECT_EQ(t.countEvents("fs rename " + (c.path == current ? current : backup)),
                  c.path == current ? 123u : 122u);
        t.expectNewVersionAtCurrent();
        EXPECT_FALSE(t.files.exists(setAside));
        EXPECT_EQ(t.files.contentOf(backup + R"(\Tool.exe)"), "old exe");
        EXPECT_EQ(t.files.contentOf(backup + R"(\data\settings.ini)"), "old settings");
        EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_restart"));
        std::vector<std::string> expectedSleeps(121, "250ms");
        expectedSleeps.push_back("1200ms");
        EXPECT_EQ(t.sleeps(), expectedSleeps);
    }
}

TEST_F(PerformUpdate, noFileIsRemovedFromUnderAProgramRunningFromTheInstallDirectory) {
    system.processEnds = true;
    // Something the new version started still runs from the install directory for 2 s after
    // the rollback begins (the watch ends at 2.5 s of virtual time).
    system.programRunsUntil = system.start + 4500ms;
    const Status result = run();
    ASSERT_FALSE(result);
    expectOldVersionAtCurrent();
    EXPECT_FALSE(files.exists(backup));
    const std::size_t setAsideMove = lastEvent("fs rename " + current);
    ASSERT_LT(setAsideMove, events.size());
    EXPECT_EQ(countPrefixed("running? "), 9u) << "eight answers of yes, 250 ms apart, then no";
    EXPECT_EQ(countEvents("fs rename " + current), 2u) << "the move aside, then the set-aside";
    EXPECT_EQ(countEvents("fs removeTree " + current), 0u);
    EXPECT_LT(lastEvent("running? " + current), setAsideMove);
    EXPECT_LT(lastEvent("sleep 250ms"), setAsideMove);
    EXPECT_EQ(files.contentOf(statusPath), failedMarker("helper_restart"));
}

TEST_F(PerformUpdate, aProgramRunningFromTheInstallDirectoryPastTheWindowKeepsBothVersionsWhole) {
    system.processEnds = true;
    system.programRunsUntil = system.start + 1h;
    const Status result = run();
    ASSERT_FALSE(result);
    expectNewVersionAtCurrent();
    EXPECT_EQ(files.contentOf(backup + R"(\Tool.exe)"), "old exe");
    EXPECT_EQ(countPrefixed("fs removeTree " + current), 0u);
    EXPECT_EQ(countPrefixed("fs rename " + backup), 0u);
    EXPECT_EQ(files.contentOf(statusPath), failedMarker("helper_restart"));
}

TEST_F(PerformUpdate, aQueryForRunningProgramsThatFailsDoesNotHoldTheRestoreBack) {
    system.processEnds = true;
    system.runningQueryError = Error::win32(errorNotEnoughMemory);
    ASSERT_FALSE(run());
    expectOldVersionAtCurrent();
    EXPECT_FALSE(files.exists(backup));
}

// The clean-up renames the backup to a name of its own before removing it, so a removal cut
// short never leaves a partial old version at the backup path.
TEST_F(PerformUpdate, theBackupIsRenamedAsideBeforeItIsRemoved) {
    const std::string removing = backup + ".removing";
    files.addFile(removing + R"(\left\over.dll)", "from an earlier removal");
    ASSERT_TRUE(run());
    EXPECT_FALSE(files.exists(backup));
    EXPECT_FALSE(files.exists(removing));
    const std::size_t leftover = firstEvent("fs removeTree " + removing);
    const std::size_t rename = firstEvent("fs rename " + backup);
    ASSERT_LT(rename, events.size());
    EXPECT_LT(leftover, rename);
    EXPECT_EQ(countEvents("fs removeTree " + removing), 3u);
    EXPECT_EQ(countEvents("fs removeTree " + backup), 0u) << "never removed where it stands";
}

// A kill after the clean-up's rename leaves <backup>.removing, one during a restore its
// set-aside tree: the next update removes them, once the application has ended and before the
// install directory moves.
TEST_F(PerformUpdate, leftoversOfARunCutShortGoBeforeTheMoveAside) {
    for (const std::string& leftover : {backup + ".removing", setAside}) {
        SCOPED_TRACE(leftover);
        Harness t;
        t.files.addFile(leftover + R"(\part\old.dll)", "left by a run cut short");
        ASSERT_TRUE(t.run());
        t.expectNewVersionAtCurrent();
        EXPECT_FALSE(t.files.exists(leftover));
        const std::size_t removal = t.firstEvent("fs removeTree " + leftover);
        EXPECT_LT(t.firstPrefixed("wait "), removal);
        EXPECT_LT(removal, t.firstEvent("fs rename " + current));
    }
}

// The new version has run from the install directory for the whole watch: it stays, whichever
// step of the clean-up failed, and the backup path holds the whole old version or nothing.
TEST_F(PerformUpdate, aCleanUpThatFailsLeavesTheNewVersionAndNoPartialBackup) {
    const std::string removing = backup + ".removing";
    struct Case {
        const char* name;
        FsOp op;
        std::string path;
        bool backupWhole;
    };
    const Case cases[] = {
        {"the rename aside fails", FsOp::rename, backup, true},
        {"the removal fails", FsOp::removeTree, removing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        int calls = 0;
        t.failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            // The removal of a leftover, first of all, is not the one that fails.
            if (op == c.op && path == c.path && (op != FsOp::removeTree || ++calls == 2))
                return errorSharingViolation;
            return std::nullopt;
        };
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(errorSharingViolation));
        t.expectNewVersionAtCurrent();
        t.expectStagedUntouched();
        EXPECT_EQ(t.files.exists(backup), c.backupWhole);
        if (c.backupWhole) {
            EXPECT_EQ(t.files.contentOf(backup + R"(\Tool.exe)"), "old exe");
            EXPECT_EQ(t.files.contentOf(backup + R"(\data\settings.ini)"), "old settings");
        }
        EXPECT_EQ(t.countEvents("fs removeTree " + current), 0u);
        EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_cleanup"));
        EXPECT_EQ(t.texts, (std::vector<std::string>{closingText, updatingText, startingText,
                                                     rollbackText}));
        EXPECT_EQ(t.sleeps(), (std::vector<std::string>{"1200ms"}));
    }
}

// Something appearing at the backup path while the move is retried is never replaced.
TEST_F(PerformUpdate, theMoveAsideNeverReplacesWhatAppearsAtTheBackupPath) {
    bool appeared = false;
    failWhen = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (op == FsOp::rename && path == current && !appeared) {
            appeared = true;
            files.addFile(backup, "appeared during the retries");
            return errorSharingViolation;
        }
        return std::nullopt;
    };
    const Status result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::win32(errorAlreadyExists));
    expectOldVersionAtCurrent();
    EXPECT_EQ(files.contentOf(backup), "appeared during the retries");
    EXPECT_EQ(countPrefixed("fs removeTree"), 0u);
    EXPECT_EQ(files.contentOf(statusPath), failedMarker("helper_replace"));
}

TEST_F(PerformUpdate, whatIsThrownInsideTheSequenceBecomesAnErrorThatRollsBack) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> arrange;
        Error error;
    };
    const Case cases[] = {
        {"an allocation fails", [](Harness& t) { t.system.startThrows = true; },
         Error::message("out of memory")},
        {"no exit watcher can be started",
         [](Harness& t) {
             t.system.watchError = Error::message("could not start the exit watcher");
         },
         Error::message("could not start the exit watcher")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        c.arrange(t);
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        t.expectOldVersionAtCurrent();
        EXPECT_FALSE(t.files.exists(backup));
        EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_restart"));
        EXPECT_EQ(t.sleeps(), (std::vector<std::string>{"1200ms"}));
    }
}

TEST_F(PerformUpdate, leftoverStagedTreeOrStatusFileDoesNotFailASuccessfulRun) {
    failWhen = [](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if ((op == FsOp::removeTree && path == staged) ||
            (op == FsOp::removePath && path == statusPath))
            return errorAccessDenied;
        return std::nullopt;
    };
    ASSERT_TRUE(run());
    expectNewVersionAtCurrent();
    EXPECT_FALSE(files.exists(backup));
    EXPECT_EQ(files.contentOf(statusPath), readyMarker);
    EXPECT_EQ(texts, (std::vector<std::string>{closingText, updatingText, startingText}));
    EXPECT_TRUE(sleeps().empty());
}

// Where the run stops decides its error, the texts shown, the failed marker's stage, and what
// stands at the install path: the old version put back, or, once the new one has passed its
// watch, the new one kept.
TEST_F(PerformUpdate, eachStageWhereTheRunStopsGivesItsErrorTextsMarkerAndVersion) {
    const Error cannotWait = Error::message("could not wait for application");
    const Error exitedAtStart = Error::message("updated application exited during startup");
    struct Case {
        const char* what;
        const char* stage;
        std::function<void(Harness&)> arrange;
        Error error;
        std::vector<std::string> texts;
        bool oldVersionBack; // else the new version stays
        std::size_t starts, watches;
    };
    const Case cases[] = {
        {"the wait fails",
         "helper_wait",
         [&](Harness& t) { t.system.waitResult = std::unexpected(cannotWait); },
         cannotWait,
         {closingText, rollbackText},
         true,
         0,
         0},
        {"a staged file cannot be read",
         "helper_replace",
         [](Harness& t) { t.files.failOn(FsOp::openChildFile, errorAccessDenied); },
         Error::win32(errorAccessDenied),
         {closingText, updatingText, rollbackText},
         true,
         0,
         0},
        {"the copy's second file cannot be made",
         "helper_replace",
         [](Harness& t) { t.files.failOn(FsOp::createNew, errorFileExists, 2); },
         Error::win32(errorFileExists),
         {closingText, updatingText, rollbackText},
         true,
         0,
         0},
        {"the new version cannot start",
         "helper_restart",
         [](Harness& t) { t.system.startError = Error::win32(193); }, // ERROR_BAD_EXE_FORMAT
         Error::win32(193),
         {closingText, updatingText, startingText, rollbackText},
         true,
         1,
         0},
        {"the new version ends during the watch",
         "helper_restart",
         [](Harness& t) { t.system.processEnds = true; },
         exitedAtStart,
         {closingText, updatingText, startingText, rollbackText},
         true,
         1,
         1},
        {"the backup cannot be renamed aside",
         "helper_cleanup",
         [](Harness& t) { t.files.failOn(FsOp::rename, errorAccessDenied, 1, 1, "update-backup"); },
         Error::win32(errorAccessDenied),
         {closingText, updatingText, startingText, rollbackText},
         false,
         1,
         1},
    };
    for (const bool silent : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (silent ? ", silent" : ", windowed"));
            Harness t;
            t.plan.silent = silent;
            c.arrange(t);
            const Status result = t.run();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_EQ(t.texts, c.texts);
            EXPECT_EQ(t.files.contentOf(statusPath), failedMarker(c.stage));
            EXPECT_EQ(t.sleeps().back(), "1200ms") << "the pause after a rollback is never skipped";
            EXPECT_EQ(t.countEvents("sleep 600ms"),
                      silent || std::string_view(c.stage) == "helper_wait" ? 0u : 1u);
            EXPECT_EQ(t.countPrefixed("start "), c.starts);
            EXPECT_EQ(t.countPrefixed("watch "), c.watches);
            if (c.oldVersionBack) {
                t.expectOldVersionAtCurrent();
                EXPECT_FALSE(t.files.exists(backup));
            } else {
                t.expectNewVersionAtCurrent();
            }
            t.expectStagedUntouched();
        }
    }
}

TEST_F(PerformUpdate, aMarkerThatCannotBeWrittenDoesNotChangeTheResult) {
    system.processEnds = true;
    files.failOn(FsOp::createNew, errorAccessDenied, 1, -1, "update-result.json.tmp-");
    const Status result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::message("updated application exited during startup"));
    EXPECT_EQ(files.contentOf(statusPath), readyMarker);
    expectOldVersionAtCurrent();
    EXPECT_EQ(sleeps(), (std::vector<std::string>{"1200ms"}));
}

// Other programs still running from the install directory once the application has ended (a
// second instance) are waited for within the application's 120 s, named in the log; past the
// limit, or when they cannot be looked for, the update goes on to the move aside.
TEST_F(PerformUpdate, otherProgramsFromTheInstallDirectoryAreWaitedForWithinTheSameLimit) {
    using namespace std::chrono_literals;
    const std::string instance = "process 77 (C:\\Apps\\Tool\\Tool.exe)";
    const struct {
        const char* what;
        std::chrono::nanoseconds applicationTakes;
        std::chrono::nanoseconds instanceRuns; // from the start of the run
        bool queryFails;
        std::size_t pauses;
        const char* lastLine; // the log's last line about them
    } cases[] = {
        {"an instance that ends 1 s after the application", 0s, 1s, false, 4,
         "no other program runs from the install directory now"},
        {"an instance that outlives the limit", 100s, 1h, false, 80,
         "they still run after 120 s; the update goes on"},
        {"a look that fails", 0s, 1h, true, 0,
         "looking for programs running from the install directory (ignored): win32 error 5"},
        {"none", 0s, 0s, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.system.waitTakes = c.applicationTakes;
        h.system.otherPrograms = {instance};
        h.system.otherProgramsRunUntil = h.system.start + c.instanceRuns;
        if (c.queryFails)
            h.system.programsQueryError = Error::win32(errorAccessDenied);
        ASSERT_TRUE(h.run());
        h.expectNewVersionAtCurrent();
        const std::size_t moveAside = h.firstEvent("fs rename " + current);
        EXPECT_LT(h.firstEvent("wait 4242 120000ms"), h.firstPrefixed("programs? "));
        EXPECT_LT(h.firstPrefixed("programs? "), moveAside);
        std::size_t pauses = 0;
        for (std::size_t i = h.firstPrefixed("programs? "); i < moveAside; ++i)
            pauses += h.events[i] == "sleep 250ms";
        EXPECT_EQ(pauses, c.pauses);
        const auto& lines = h.system.logged.lines;
        const bool named = std::ranges::any_of(lines, [&](const std::string& line) {
            return line == "waiting for programs running from the install directory: " + instance;
        });
        EXPECT_EQ(named, c.pauses > 0);
        if (c.lastLine) {
            EXPECT_NE(std::ranges::find(lines, c.lastLine), lines.end());
        }
    }
}

// What runs from the install directory is learned first, while the application still runs (before
// the copy the option makes, too), so that the look once it has ended costs little.
TEST_F(PerformUpdate, theProgramsRunningFromTheInstallDirectoryAreLearnedBeforeAnythingElse) {
    for (const bool copyBeforeSwap : {false, true}) {
        SCOPED_TRACE(copyBeforeSwap ? "copy before the swap" : "copy after");
        Harness h;
        h.plan.copyBeforeSwap = copyBeforeSwap;
        ASSERT_TRUE(h.run());
        EXPECT_EQ(h.system.learnedDirectory, current);
        EXPECT_EQ(h.system.learnedAt, h.firstEvent("progress " + closingText) + 1);
    }
}

// The details the outcome record takes from a run: the step that failed as the record names it,
// its error as it came (a Win32 code, or a fixed message), and the new version's exit code when
// it ended during the watch.
TEST_F(PerformUpdate, theReportNamesTheFailedStepItsErrorAndTheNewVersionsExitCode) {
    const Error exitedAtStart = Error::message("updated application exited during startup");
    struct Case {
        const char* what;
        std::function<void(Harness&)> arrange;
        const char* reason; // empty: the run succeeds
        const char* step;
        std::optional<Error> error;
        std::optional<std::uint32_t> exitCode;
    };
    const Case cases[] = {
        {"success", [](Harness&) {}, "", "", std::nullopt, std::nullopt},
        {"the wait fails",
         [](Harness& t) { t.system.waitResult = fail("application did not exit in time"); },
         "helper_wait", "wait for the application",
         Error::message("application did not exit in time"), std::nullopt},
        {"the move aside is refused",
         [](Harness& t) {
             t.failWhen = [](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
                 if (op == FsOp::rename && path == current)
                     return errorAccessDenied;
                 return std::nullopt;
             };
         },
         "helper_replace", "move aside", Error::win32(errorAccessDenied), std::nullopt},
        {"a staged file cannot be read",
         [](Harness& t) { t.files.failOn(FsOp::openChildFile, errorSharingViolation); },
         "helper_replace", "copy the staged tree", Error::win32(errorSharingViolation),
         std::nullopt},
        {"the new version cannot start",
         [](Harness& t) { t.system.startError = Error::win32(193); }, // ERROR_BAD_EXE_FORMAT
         "helper_restart", "start the new version", Error::win32(193), std::nullopt},
        {"the new version crashes during the watch",
         [](Harness& t) {
             t.system.processEnds = true;
             t.system.endedExitCode = 0xC0000005u; // STATUS_ACCESS_VIOLATION
         },
         "helper_restart", "watch the new version", exitedAtStart, 0xC0000005u},
        {"the new version ends with 0 during the watch",
         [](Harness& t) {
             t.system.processEnds = true;
             t.system.endedExitCode = 0u;
         },
         "helper_restart", "watch the new version", exitedAtStart, 0u},
        {"the new version ends, its exit code unknown",
         [](Harness& t) { t.system.processEnds = true; }, "helper_restart", "watch the new version",
         exitedAtStart, std::nullopt},
        {"the backup cannot be renamed aside",
         [](Harness& t) { t.files.failOn(FsOp::rename, errorAccessDenied, 1, 1, "update-backup"); },
         "helper_cleanup", "remove the backup", Error::win32(errorAccessDenied), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness t;
        c.arrange(t);
        const Status result = t.run();
        EXPECT_EQ(result.has_value(), std::string_view(c.reason).empty());
        EXPECT_EQ(t.report.reason, c.reason);
        EXPECT_EQ(t.report.failedStep, c.step);
        EXPECT_EQ(t.report.error, c.error);
        EXPECT_EQ(t.report.newVersionExitCode, c.exitCode);
        EXPECT_FALSE(t.report.relaunched) << "never without the option";
        EXPECT_EQ(t.countPrefixed("relaunch "), 0u);
        if (!result) {
            EXPECT_EQ(t.files.contentOf(statusPath), failedMarker(c.reason));
        }
    }
}

// The old version starts again only where the application had ended and the install directory
// holds the old version once more: it never moved, or the rollback put it back. Not while the
// application may still run (helper_wait), not beside the new version (helper_cleanup), not when
// the restore failed, and never without the option.
TEST_F(PerformUpdate, theOldVersionIsRelaunchedExactlyWhereTheRollbackLeftItInPlace) {
    const auto refuseMoves = [](std::string from, int allowed) {
        return [from, allowed,
                count = 0](FsOp op, std::string_view path) mutable -> std::optional<std::uint32_t> {
            if (op == FsOp::rename && path == from && ++count > allowed)
                return errorAccessDenied;
            return std::nullopt;
        };
    };
    struct Case {
        const char* what;
        std::function<void(Harness&)> arrange;
        bool relaunched;
    };
    const Case cases[] = {
        {"success", [](Harness&) {}, false},
        {"the application does not end",
         [](Harness& t) { t.system.waitResult = fail("application did not exit in time"); }, false},
        {"something stands at the backup path", [](Harness& t) { t.files.addDirectory(backup); },
         true},
        {"the move aside is refused", [&](Harness& t) { t.failWhen = refuseMoves(current, 0); },
         true},
        {"the copy fails and the restore holds",
         [](Harness& t) { t.files.failOn(FsOp::createNew, errorFileExists, 2); }, true},
        {"the new version cannot start",
         [](Harness& t) { t.system.startError = Error::win32(193); }, true},
        {"the new version ends during the watch", [](Harness& t) { t.system.processEnds = true; },
         true},
        {"the new version ends and the restore never holds",
         [&](Harness& t) {
             t.system.processEnds = true;
             t.failWhen = refuseMoves(backup, 0);
         },
         false},
        {"the clean-up fails",
         [](Harness& t) { t.files.failOn(FsOp::rename, errorAccessDenied, 1, 1, "update-backup"); },
         false},
    };
    const std::string relaunch =
        R"(relaunch C:\Apps\Tool\Tool.exe in C:\Apps\Tool with [--after-rollback "x y"])";
    for (const Case& c : cases) {
        for (const bool asked : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.what << (asked ? "" : ", not asked for"));
            Harness t;
            if (asked)
                t.plan.relaunchArgument = R"(--after-rollback "x y")";
            c.arrange(t);
            (void)t.run();
            const bool expected = asked && c.relaunched;
            EXPECT_EQ(t.countPrefixed("relaunch "), expected ? 1u : 0u);
            EXPECT_EQ(t.report.relaunched, expected);
            if (!expected)
                continue;
            EXPECT_EQ(t.countEvents(relaunch), 1u);
            t.expectOldVersionAtCurrent();
            // After the failed marker, which the old version may read as it starts, and before
            // the rollback's pause.
            EXPECT_GT(t.firstEvent(relaunch), t.lastEvent("fs rename " + statusPath + ".tmp-812"));
            EXPECT_EQ(t.events[t.firstEvent(relaunch) + 1], "sleep 1200ms");
            const auto& lines = t.system.logged.lines;
            EXPECT_NE(
                std::ranges::find(lines, R"(relaunched C:\Apps\Tool\Tool.exe as process 6262)"),
                lines.end());
        }
    }
}

TEST_F(PerformUpdate, anEmptyRelaunchArgumentIsPassedAsNoneAndARefusedRelaunchIsLogged) {
    struct Case {
        const char* what;
        std::optional<Error> refusal;
        const char* line;
    };
    const Case cases[] = {
        {"started", std::nullopt, R"(relaunched C:\Apps\Tool\Tool.exe as process 6262)"},
        {"refused", Error::message("the helper runs elevated without the application's rights"),
         R"(did not relaunch C:\Apps\Tool\Tool.exe: the helper runs elevated without the )"
         "application's rights"},
        {"failed", Error::win32(errorFileNotFound),
         R"(did not relaunch C:\Apps\Tool\Tool.exe: win32 error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness t;
        t.plan.relaunchArgument = "";
        t.system.startError = Error::win32(193);
        t.system.relaunchError = c.refusal;
        const Status result = t.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(193)) << "the relaunch never changes the result";
        EXPECT_EQ(t.countEvents(R"(relaunch C:\Apps\Tool\Tool.exe in C:\Apps\Tool with [])"), 1u);
        EXPECT_EQ(t.report.relaunched, !c.refusal.has_value());
        const auto& lines = t.system.logged.lines;
        EXPECT_NE(std::ranges::find(lines, c.line), lines.end());
    }
}

} // namespace
} // namespace updater::testing::perform_update_cases

namespace updater::testing::perform_update_cases {
namespace {

const std::string newTree = current + ".update-new-2.0";

// --copy-before-swap: the copy comes first, beside the install directory, while the application
// still runs; after its end the install path goes from the old whole tree to the new whole tree
// in two renames.
struct PreparedSwap : Harness {
    PreparedSwap() { plan.copyBeforeSwap = true; }
    Status runWithNotice() {
        return performUpdate(
            plan,
            [this](std::string_view text) {
                texts.emplace_back(text);
                events.push_back("progress " + std::string(text));
            },
            files, system, withNotice());
    }
    UpdateContext withNotice() {
        UpdateContext given = context();
        given.prepared = [this] { events.emplace_back("prepared"); };
        return given;
    }
};

TEST(preparedSwap, copiesBeforeTheWaitThenSwapsInTwoRenamesWithTheInstallPathNeverPartial) {
    PreparedSwap t;
    std::vector<std::string> installPathHeld;
    t.files.hook = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        t.events.push_back("fs " + std::string(fsOpName(op)) + " " + std::string(path));
        if (t.files.exists(current))
            installPathHeld.push_back(t.files.contentOf(current + R"(\Tool.exe)") +
                                      (t.files.exists(current + R"(\lib\new.dll)") ? "+dll" : ""));
        return std::nullopt;
    };
    ASSERT_TRUE(t.runWithNotice());
    t.expectNewVersionAtCurrent();
    EXPECT_FALSE(t.files.exists(newTree));
    EXPECT_FALSE(t.files.exists(backup));
    EXPECT_EQ(t.texts, (std::vector<std::string>{closingText, updatingText, startingText}));
    const std::size_t copied = t.firstEvent("fs createNew " + newTree + R"(\Tool.exe)");
    const std::size_t prepared = t.firstEvent("prepared");
    const std::size_t waited = t.firstPrefixed("wait 4242");
    const std::size_t aside = t.firstEvent("fs rename " + current);
    const std::size_t in = t.firstEvent("fs rename " + newTree);
    ASSERT_LT(in, t.events.size());
    EXPECT_LT(copied, prepared);
    EXPECT_LT(prepared, waited) << "the application may exit once the new tree stands";
    EXPECT_LT(waited, aside);
    EXPECT_LT(aside, in);
    EXPECT_EQ(t.countPrefixed("fs createNew " + current + "\\"), 0u)
        << "nothing is copied in place";
    for (const std::string& held : installPathHeld)
        EXPECT_TRUE(held == "old exe" || held == "new exe+dll") << held;
}

TEST(preparedSwap, aCopyThatFailsFailsTheReplaceStageWithNothingMovedAndNoRelaunch) {
    PreparedSwap t;
    t.plan.relaunchArgument = "--after-failure";
    t.files.failOn(FsOp::createNew, 112, 2); // the second file of the copy: ERROR_DISK_FULL
    const Status result = t.runWithNotice();
    EXPECT_EQ(result, failWin32(112));
    t.expectOldVersionAtCurrent();
    t.expectStagedUntouched();
    EXPECT_FALSE(t.files.exists(newTree)) << "the part copied goes";
    EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_replace"));
    EXPECT_EQ(t.texts, (std::vector<std::string>{closingText, updatingText, rollbackText}));
    EXPECT_EQ(t.countEvents("prepared"), 0u);
    EXPECT_EQ(t.countPrefixed("wait "), 0u) << "the application, still running, stays";
    EXPECT_EQ(t.countPrefixed("relaunch "), 0u) << "never beside the application that runs";
    EXPECT_EQ(t.countPrefixed("fs rename " + current), 0u);
}

TEST(preparedSwap, aNewTreeThatCannotGoInPutsTheBackupBackAndGoes) {
    PreparedSwap t;
    t.failWhen = [](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        return op == FsOp::rename && path == newTree ? std::optional(errorAccessDenied)
                                                     : std::nullopt;
    };
    const Status result = t.runWithNotice();
    EXPECT_EQ(result, failWin32(errorAccessDenied));
    t.expectOldVersionAtCurrent();
    EXPECT_FALSE(t.files.exists(backup));
    EXPECT_FALSE(t.files.exists(newTree));
    EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_replace"));
}

TEST(preparedSwap, anApplicationThatNeverEndsLeavesNoPreparedTree) {
    PreparedSwap t;
    t.system.waitResult = fail("application did not exit in time");
    EXPECT_FALSE(t.runWithNotice());
    t.expectOldVersionAtCurrent();
    EXPECT_FALSE(t.files.exists(newTree));
    EXPECT_EQ(t.files.contentOf(statusPath), failedMarker("helper_wait"));
}

TEST(preparedSwap, aLeftoverAtTheNewTreesPathGoesBeforeTheCopy) {
    PreparedSwap t;
    t.files.addFile(newTree + R"(\stale.dll)", "an earlier run's");
    ASSERT_TRUE(t.runWithNotice());
    t.expectNewVersionAtCurrent();
}

} // namespace
} // namespace updater::testing::perform_update_cases

namespace updater::testing::perform_update_cases {
namespace {

// Shutdown and log-off are held off while the install path changes hands: from the first rename
// to the end of the watch, or, when the run fails, to the end of its restore; not while the run
// waits for the application or copies beside it.
TEST(sessionEnd, isHeldFromTheFirstRenameToTheEndOfTheWatchOrOfTheRestore) {
    for (const bool copyBeforeSwap : {false, true}) {
        for (const bool newVersionEnds : {false, true}) {
            SCOPED_TRACE(std::string(copyBeforeSwap ? "copy before the swap" : "copy after") +
                         (newVersionEnds ? ", the new version ends" : ""));
            PreparedSwap t;
            t.plan.copyBeforeSwap = copyBeforeSwap;
            t.system.processEnds = newVersionEnds;
            EXPECT_EQ(t.run().has_value(), !newVersionEnds);
            const std::size_t held = t.firstPrefixed("hold session end: ");
            const std::size_t released = t.firstEvent("release session end");
            ASSERT_LT(released, t.events.size());
            EXPECT_EQ(t.events[held], "hold session end: 正在更新，请稍后再关机");
            EXPECT_EQ(t.countPrefixed("hold session end"), 1u);
            EXPECT_EQ(t.countEvents("release session end"), 1u);
            EXPECT_LT(t.firstPrefixed("wait 4242"), held);
            EXPECT_LT(held, t.firstEvent("fs rename " + current));
            if (newVersionEnds) {
                EXPECT_LT(t.lastEvent("fs rename " + backup), released) << "after the restore";
            } else {
                EXPECT_LT(t.firstPrefixed("watch "), released);
                EXPECT_LT(released, t.firstEvent("fs rename " + backup)) << "before the clean-up";
            }
        }
    }
}

TEST(sessionEnd, givesTheApplicationsOwnTextAndASystemThatCannotHoldItOffChangesNothing) {
    PreparedSwap t;
    t.plan.window.sessionEnd = "Updating Acme Notes, please wait";
    t.system.sessionHoldError = Error::win32(120);
    ASSERT_TRUE(t.run());
    t.expectNewVersionAtCurrent();
    EXPECT_EQ(t.countEvents("hold session end: Updating Acme Notes, please wait"), 1u);
    EXPECT_EQ(t.countEvents("release session end"), 0u) << "nothing was held";
}

// --arm-repair: armed before anything moves, with the plan; taken back once the installation
// holds a runnable version, and kept when a restore failed and left it between two versions.
TEST(repairAtSignIn, isArmedBeforeAnythingMovesAndTakenBackOnceTheRunHasSettled) {
    const struct {
        const char* what;
        bool newVersionEnds;
        bool restoreFails;
        bool disarmed;
    } cases[] = {
        {"success", false, false, true},
        {"rolled back", true, false, true},
        {"the restore fails", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedSwap t;
        t.plan.copyBeforeSwap = false;
        t.plan.armRepair = true;
        t.system.processEnds = c.newVersionEnds;
        if (c.restoreFails)
            t.failWhen = [](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
                return op == FsOp::rename && path == backup ? std::optional(errorAccessDenied)
                                                            : std::nullopt;
            };
        (void)t.run();
        const std::size_t armed = t.firstEvent("arm repair");
        ASSERT_LT(armed, t.events.size());
        EXPECT_LT(armed, t.firstPrefixed("wait 4242"));
        EXPECT_NE(t.system.repairRecord.find(R"("installDirectory":"C:\\Apps\\Tool")"),
                  std::string::npos)
            << t.system.repairRecord;
        EXPECT_EQ(t.countEvents("disarm repairs " + current), c.disarmed ? 1u : 0u);
    }
    PreparedSwap plain;
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(plain.countEvents("arm repair") + plain.countPrefixed("disarm "), 0u)
        << "nothing without the option";
}

} // namespace
} // namespace updater::testing::perform_update_cases

namespace updater::testing::perform_update_cases {
namespace {

// --confirmable-start: the new version that says it started well ends its watch there, and its
// exit after that is no failed start; one that ends before it says so is rolled back as ever,
// and without the option nothing is offered.
TEST(confirmedStart, endsTheWatchEarlyAndOnlyAnEndBeforeItFailsTheStart) {
    const struct {
        const char* what;
        bool option;
        bool processEnds;
        std::optional<std::chrono::nanoseconds> confirmsAfter;
        bool succeeds;
        bool confirmed;
    } cases[] = {
        {"confirmed at once, then closed by the user", true, true, 100ms, true, true},
        {"never confirmed, stays up", true, false, std::nullopt, true, false},
        {"ends before it confirms", true, true, 4s, false, false},
        {"without the option a confirmation means nothing", false, true, 100ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedSwap t;
        t.plan.copyBeforeSwap = false;
        t.plan.confirmableStart = c.option;
        t.system.processEnds = c.processEnds;
        t.system.confirmsAfter = c.confirmsAfter;
        EXPECT_EQ(t.run().has_value(), c.succeeds);
        EXPECT_EQ(t.countEvents("offer start confirmation"), c.option ? 1u : 0u);
        if (c.option) {
            EXPECT_LT(t.firstEvent("offer start confirmation"), t.firstPrefixed("start "));
        }
        if (c.succeeds) {
            t.expectNewVersionAtCurrent();
        } else {
            t.expectOldVersionAtCurrent();
        }
        const std::vector<std::string>& lines = t.system.logged.lines;
        EXPECT_EQ(std::ranges::count(lines, "process 5151 confirmed its start"),
                  c.confirmed ? 1 : 0);
    }
}

} // namespace
} // namespace updater::testing::perform_update_cases
