// Recovery after a helper that died part way, in virtual time over the in-memory file system.
#include "update/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"
#include "support/fake_update_system.h"
#include "support/signed_tree.h"
#include "support/update_scene.h"

namespace updater::testing::recover_cases {
namespace {

using namespace std::chrono_literals;

using scene::backup;
using scene::current;
using scene::readyMarker;
using scene::removing;
using scene::setAside;
using scene::staged;
using scene::statusPath;
const std::string failedMarker = scene::failedMarker("helper_replace");
const std::string cleanupMarker = scene::failedMarker("helper_cleanup");

// The scene as a helper that died after the move aside left it: nothing installed at first.
struct Harness : UpdateScene {
    Harness() : UpdateScene(false) {}
    void stageOldVersionAt(const std::string& directory) { layOldVersionAt(directory); }
    Result<Recovery> recover() {
        return recoverInterruptedUpdate(plan, files, system, &relaunched);
    }
    bool relaunched = false;
};

class Recover : public ::testing::Test, public Harness {};

// Wherever the helper died after the move aside, the backup is whole: it goes back, whatever
// (a partial copy, a complete new version, nothing) stands at the install path.
TEST_F(Recover, aBackupGoesBackOverWhateverStandsAtTheInstallPath) {
    struct Case {
        const char* name;
        std::vector<std::string> installFiles;
    };
    const Case cases[] = {
        {"nothing: died right after the move", {}},
        {"a partial copy", {R"(Tool.exe)"}},
        {"the whole new version: died during the watch or the clean-up",
         {R"(Tool.exe)", R"(lib\new.dll)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.stageOldVersionAt(backup);
        for (const std::string& file : c.installFiles)
            t.files.addFile(current + "\\" + file, "new");
        ASSERT_EQ(t.recover(), Recovery::restored);
        t.expectOldVersionAt(current);
        EXPECT_FALSE(t.files.exists(backup));
        EXPECT_EQ(t.files.contentOf(statusPath), failedMarker);
        EXPECT_EQ(t.files.contentOf(staged + R"(\Tool.exe)"), "new exe") << "never touched";
        EXPECT_FALSE(t.files.exists(setAside));
    }
}

// A restore cut short between its two renames left what stood at the install path set aside and
// nothing there: it goes back first, then the restore runs as it would have.
TEST_F(Recover, aSetAsideTreeOfARestoreCutShortGoesBackBeforeTheBackupMovesIn) {
    stageOldVersionAt(backup);
    files.addFile(setAside + R"(\Tool.exe)", "new");
    ASSERT_EQ(recover(), Recovery::restored);
    expectOldVersionAt(current);
    EXPECT_FALSE(files.exists(backup));
    EXPECT_FALSE(files.exists(setAside));

    // Nothing to restore from: the set-aside tree may be all there is, and stays.
    Harness alone;
    alone.files.addFile(setAside + R"(\Tool.exe)", "new");
    ASSERT_EQ(alone.recover(), Recovery::leftAlone);
    EXPECT_EQ(alone.files.contentOf(setAside + R"(\Tool.exe)"), "new");
    EXPECT_FALSE(alone.files.exists(current));
}

// A backup that cannot be moved for the whole window (a process working inside it: Wine cannot
// hold a directory that way, so this is shown over the fake): the install path keeps what it
// held, the backup stands whole, and nothing is written.
TEST_F(Recover, aBackupThatNeverMovesLeavesTheInstallPathAsItWas) {
    struct Case {
        const char* name;
        int refusedMoveBack; // the set-aside tree's move back that is refused first (0: none)
        long pauses;         // 250 ms pauses in all
    };
    // 122 attempts in the window, each setting aside, failing to move the backup in, and moving
    // the set-aside tree back; when the last move back is refused, it is tried again after it.
    const Case cases[] = {
        {"every move back succeeds", 0, 121},
        {"the last attempt's move back is refused twice", 122, 122},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.stageOldVersionAt(backup);
        t.files.addFile(current + R"(\Tool.exe)", "new");
        t.files.addFile(current + R"(\lib\new.dll)", "new dll");
        t.files.failOn(FsOp::rename, errorSharingViolation, 1, -1, "update-backup");
        if (c.refusedMoveBack > 0)
            t.files.failOn(FsOp::rename, errorSharingViolation, c.refusedMoveBack, 2,
                           "update-restore");
        const Result<Recovery> outcome = t.recover();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::win32(errorSharingViolation));
        EXPECT_EQ(t.files.treeBelow(current),
                  (std::vector<std::string>{"Tool.exe", "lib\\", R"(lib\new.dll)"}));
        EXPECT_EQ(t.files.contentOf(current + R"(\Tool.exe)"), "new");
        t.expectOldVersionAt(backup);
        EXPECT_FALSE(t.files.exists(setAside));
        EXPECT_EQ(t.files.contentOf(statusPath), readyMarker) << "nothing written";
        EXPECT_EQ(std::count(t.events.begin(), t.events.end(), "sleep 250ms"), c.pauses);
    }
}

TEST_F(Recover, aProgramRunningFromTheInstallDirectoryIsWaitedForFirst) {
    stageOldVersionAt(backup);
    files.addFile(current + R"(\Tool.exe)", "new");
    system.programRunsUntil = system.start + 2s;
    ASSERT_EQ(recover(), Recovery::restored);
    expectOldVersionAt(current);
    EXPECT_EQ(std::count(events.begin(), events.end(), "sleep 250ms"), 8);

    Harness stuck;
    stuck.stageOldVersionAt(backup);
    stuck.files.addFile(current + R"(\Tool.exe)", "new");
    stuck.system.programRunsUntil = stuck.system.start + 1h;
    const Result<Recovery> outcome = stuck.recover();
    ASSERT_FALSE(outcome);
    stuck.expectOldVersionAt(backup);
    EXPECT_EQ(stuck.files.contentOf(current + R"(\Tool.exe)"), "new") << "nothing moved";
    EXPECT_EQ(stuck.files.contentOf(statusPath), readyMarker) << "nothing written";
}

TEST_F(Recover, withoutABackupLeftoversAndAStaleReadyMarkerGo) {
    files.addFile(current + R"(\Tool.exe)", "installed");
    files.addFile(removing + R"(\partial\old.dll)", "left by a removal cut short");
    files.addFile(setAside + R"(\Tool.exe)", "left by a restore cut short");
    const std::string prepared = current + ".update-new-2.0";
    files.addFile(prepared + R"(\Tool.exe)", "left by a copy before the swap cut short");
    files.addFile(statusPath + ".tmp-812", "{\"status\":");
    files.addFile(statusPath + ".tmp-77", "");
    files.addFile(statusPath + ".tmp-77-3", "");
    files.addFile(statusPath + ".old-77", "{}");
    files.addFile(R"(C:\Data\update-result.json.tmp-x)", "not ours");
    files.addFile(R"(C:\Data\update-result.json.old-77-3)", "not ours");
    files.addFile(R"(C:\Data\other.txt)", "not ours");
    ASSERT_EQ(recover(), Recovery::nothingToRestore);
    for (const std::string& gone :
         {removing, setAside, prepared, statusPath + ".tmp-812", statusPath + ".tmp-77",
          statusPath + ".tmp-77-3", statusPath + ".old-77", statusPath}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(files.exists(gone));
    }
    EXPECT_TRUE(files.exists(R"(C:\Data\update-result.json.tmp-x)"));
    EXPECT_TRUE(files.exists(R"(C:\Data\update-result.json.old-77-3)"));
    EXPECT_TRUE(files.exists(R"(C:\Data\other.txt)"));
    EXPECT_EQ(files.contentOf(current + R"(\Tool.exe)"), "installed");
    EXPECT_TRUE(files.exists(staged + R"(\Tool.exe)"));

    // A failed marker tells of the last update, and stays.
    Harness failed;
    failed.files.addFile(current + R"(\Tool.exe)", "installed");
    failed.files.addFile(statusPath, failedMarker);
    ASSERT_EQ(failed.recover(), Recovery::nothingToRestore);
    EXPECT_EQ(failed.files.contentOf(statusPath), failedMarker);
}

// Only a plain directory holding the executable as a regular file is a version: anything else
// at the backup path is left alone, and so is the installation, which may be the only copy.
TEST_F(Recover, somethingAtTheBackupPathThatIsNotAWholeVersionTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeFileSystem&)> make;
    };
    const Case cases[] = {
        {"a file", [](FakeFileSystem& f) { f.addFile(backup, "a file"); }},
        {"an empty directory", [](FakeFileSystem& f) { f.addDirectory(backup); }},
        {"a directory without the executable",
         [](FakeFileSystem& f) { f.addFile(backup + R"(\data\settings.ini)", "old"); }},
        {"the executable's name on a directory",
         [](FakeFileSystem& f) { f.addDirectory(backup + R"(\Tool.exe)"); }},
        {"the executable's name on a link",
         [](FakeFileSystem& f) {
             f.addEntry(backup + R"(\Tool.exe)", {fileAttributeReparsePoint, reparseTagSymlink},
                        FileKind::regular);
         }},
        {"a junction",
         [](FakeFileSystem& f) {
             f.addEntry(backup,
                        {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagMountPoint},
                        FileKind::directory);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.files.addFile(current + R"(\Tool.exe)", "installed");
        t.files.addFile(removing + R"(\old.dll)", "left by a removal cut short");
        c.make(t.files);
        const std::vector<std::string> before = t.files.treeBelow(R"(C:\)");
        ASSERT_EQ(t.recover(), Recovery::leftAlone);
        EXPECT_EQ(t.files.treeBelow(R"(C:\)"), before) << "nothing touched";
        EXPECT_EQ(t.files.contentOf(statusPath), readyMarker);
    }
}

TEST_F(Recover, neitherAnInstallDirectoryNorABackupIsLeftAlone) {
    files.addFile(removing + R"(\old.dll)", "left by a removal cut short");
    const std::vector<std::string> before = files.treeBelow(R"(C:\)");
    ASSERT_EQ(recover(), Recovery::leftAlone);
    EXPECT_EQ(files.treeBelow(R"(C:\)"), before);

    Harness empty;
    empty.files.addDirectory(current);
    ASSERT_EQ(empty.recover(), Recovery::leftAlone)
        << "an install directory without the executable";
    EXPECT_EQ(empty.files.contentOf(statusPath), readyMarker);
}

// A failure in "helper_cleanup" means the new version ran through its watch and is installed: it
// stays, and the old version goes (through its removal path) only while the install directory
// holds a version.
TEST_F(Recover, afterACleanUpFailureTheNewVersionStays) {
    struct Case {
        const char* name;
        bool installed;
        bool backupWhole;
        Recovery expected;
    };
    const Case cases[] = {
        {"the backup could not be renamed", true, true, Recovery::nothingToRestore},
        {"its removal was cut short", true, false, Recovery::nothingToRestore},
        {"the install directory holds no version", false, true, Recovery::leftAlone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness t;
        t.files.addFile(statusPath, cleanupMarker);
        if (c.installed)
            t.files.addFile(current + R"(\Tool.exe)", "new");
        if (c.backupWhole)
            t.stageOldVersionAt(backup);
        else
            t.files.addFile(removing + R"(\data\settings.ini)", "part of the old version");
        ASSERT_EQ(t.recover(), c.expected);
        EXPECT_EQ(t.files.contentOf(statusPath), cleanupMarker);
        if (c.installed) {
            EXPECT_EQ(t.files.treeBelow(current), std::vector<std::string>{"Tool.exe"});
            EXPECT_EQ(t.files.contentOf(current + R"(\Tool.exe)"), "new");
            EXPECT_FALSE(t.files.exists(backup));
            EXPECT_FALSE(t.files.exists(removing));
            EXPECT_EQ(std::count(t.files.journal.begin(), t.files.journal.end(),
                                 "removeTree(" + backup + ")"),
                      0)
                << "never removed where it stands";
        } else {
            t.expectOldVersionAt(backup);
            EXPECT_FALSE(t.files.exists(current));
        }
    }
}

// Once the backup is renamed to its removal path the clean-up has touched it: what stays of it
// there is a leftover, and the new version stays as the installation (exit 0, not "touched
// nothing").
TEST_F(Recover, afterACleanUpFailureABackupWhoseRemovalFailsIsALeftoverBesideTheNewVersion) {
    files.addFile(statusPath, cleanupMarker);
    files.addFile(current + R"(\Tool.exe)", "new");
    stageOldVersionAt(backup);
    files.failOn(FsOp::removeTree, errorSharingViolation, 1, -1, ".removing");
    ASSERT_EQ(recover(), Recovery::nothingToRestore);
    EXPECT_FALSE(files.exists(backup));
    EXPECT_TRUE(files.exists(removing + R"(\Tool.exe)"));
    EXPECT_EQ(files.contentOf(current + R"(\Tool.exe)"), "new");
}

// A marker the status writer set aside and could not move back is the last record when the
// status path is empty: recovery puts it back rather than removing it with the writer's other
// leftovers. And a tree a restore set aside stays unless a whole version stands at the install
// path, since it may be all there is of one.
TEST_F(Recover, theWritersSetAsideMarkerGoesBackAndASetAsideTreeStaysBesideNoVersion) {
    files.addFile(current + R"(\Tool.exe)", "installed");
    (void)files.removePath(statusPath);
    files.addFile(statusPath + ".old-77", failedMarker);
    ASSERT_EQ(recover(), Recovery::nothingToRestore);
    EXPECT_EQ(files.contentOf(statusPath), failedMarker);
    EXPECT_FALSE(files.exists(statusPath + ".old-77"));

    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "a whole version at the install path" : "an empty install directory");
        Harness t;
        t.files.addDirectory(current);
        if (whole)
            t.files.addFile(current + R"(\Tool.exe)", "old");
        t.files.addFile(setAside + R"(\Tool.exe)", "new");
        removeRunLeftovers(t.plan, t.files, t.system.log());
        EXPECT_EQ(t.files.exists(setAside), !whole);
    }
}

TEST_F(Recover, anAnswerOtherThanNotFoundAboutTheBackupPathTouchesNothing) {
    stageOldVersionAt(backup);
    files.addFile(current + R"(\Tool.exe)", "new");
    files.failOn(FsOp::attributesOf, errorAccessDenied, 1, 1, "update-backup");
    const Result<Recovery> outcome = recover();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::win32(errorAccessDenied));
    expectOldVersionAt(backup);
    EXPECT_EQ(files.contentOf(current + R"(\Tool.exe)"), "new");
    EXPECT_EQ(files.contentOf(statusPath), readyMarker);
}

// Only a restore puts the old version back: only then is it started again, after the failed
// marker, with the argument. A recovery that found a version in place (exit 0) or left things
// alone (exit 3) starts nothing, and nothing starts without the option.
// The outcome record's writer leaves at most its temporary file; the record itself is the last
// run's and stays.
TEST_F(Recover, theOutcomeRecordsTemporaryFilesGoAndTheRecordStays) {
    const std::string outcome = R"(C:\Data\update-outcome.json)";
    files.addFile(current + R"(\Tool.exe)", "installed");
    files.addFile(outcome, R"({"state":"ended"})");
    files.addFile(outcome + ".tmp-812", "{\"run\":");
    files.addFile(outcome + ".tmp-x", "not ours");
    files.addFile(outcome + ".old-77", "not the writer's");
    ASSERT_EQ(recover(), Recovery::nothingToRestore);
    EXPECT_FALSE(files.exists(outcome + ".tmp-812"));
    EXPECT_EQ(files.contentOf(outcome), R"({"state":"ended"})");
    EXPECT_TRUE(files.exists(outcome + ".tmp-x"));
    EXPECT_TRUE(files.exists(outcome + ".old-77"));
}

TEST_F(Recover, theOldVersionIsRelaunchedOnlyAfterARestore) {
    struct Case {
        const char* what;
        std::function<void(Harness&)> arrange;
        Recovery result;
    };
    const Case cases[] = {
        {"a backup goes back", [](Harness& t) { t.stageOldVersionAt(backup); }, Recovery::restored},
        {"a version in place, no backup", [](Harness& t) { t.stageOldVersionAt(current); },
         Recovery::nothingToRestore},
        {"the new version stays after a failed clean-up",
         [](Harness& t) {
             t.files.addFile(current + R"(\Tool.exe)", "new exe");
             t.stageOldVersionAt(backup);
             t.files.addFile(statusPath, cleanupMarker);
         },
         Recovery::nothingToRestore},
        {"nothing anywhere", [](Harness&) {}, Recovery::leftAlone},
    };
    const std::string relaunch =
        R"(relaunch C:\Apps\Tool\Tool.exe in C:\Apps\Tool with [--rolled-back])";
    for (const Case& c : cases) {
        for (const bool asked : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.what << (asked ? "" : ", not asked for"));
            Harness t;
            if (asked)
                t.plan.relaunchArgument = "--rolled-back";
            c.arrange(t);
            ASSERT_EQ(t.recover(), c.result);
            const bool expected = asked && c.result == Recovery::restored;
            EXPECT_EQ(t.countPrefixed("relaunch "), expected ? 1u : 0u);
            EXPECT_EQ(t.relaunched, expected);
            if (expected) {
                EXPECT_EQ(t.countEvents(relaunch), 1u);
                EXPECT_GT(t.firstEvent(relaunch),
                          t.lastEvent("fs rename " + statusPath + ".tmp-812"))
                    << "after the failed marker";
            }
        }
    }
    Harness refused;
    refused.plan.relaunchArgument = "--rolled-back";
    refused.stageOldVersionAt(backup);
    refused.system.relaunchError =
        Error::message("the helper runs elevated without the application's rights");
    ASSERT_EQ(refused.recover(), Recovery::restored) << "the relaunch never changes the result";
    EXPECT_FALSE(refused.relaunched);
}

} // namespace
} // namespace updater::testing::recover_cases

namespace updater::testing::recover_cases {
namespace {

// An installation that opted in (a trust file in its versions) calls a tree a version only when
// it matches its signed manifest: a tree a helper left half copied never does, whatever the
// status file, which anyone who may write the status folder may write, says.
struct SignedRecovery {
    SignedRecovery() {
        system.crypto = &crypto;
        plan.currentDirectory = R"(C:\Apps\Tool)";
        plan.stagedDirectory = R"(C:\Data\staged-2.0.0)";
        plan.backupDirectory = R"(C:\Apps\Tool.update-backup-2.0.0)";
        plan.executableName = "Tool.exe";
        plan.version = "2.0.0";
        plan.statusPath = R"(C:\Data\update-result.json)";
        plan.silent = true;
    }
    void layOldVersionAt(const std::string& directory) {
        files.addFile(directory + R"(\Tool.exe)", "old exe");
        files.addFile(directory + R"(\data\settings.ini)", "old settings");
        trustKeys(files, directory, {1});
        signTree(files, directory, "1.0.0", "Tool.exe");
    }
    void layNewVersionAt(const std::string& directory) {
        files.addFile(directory + R"(\Tool.exe)", "new exe");
        files.addFile(directory + R"(\lib\new.dll)", "new dll");
        trustKeys(files, directory, {1});
        signTree(files, directory, "2.0.0", "Tool.exe");
    }
    Result<Recovery> recover() { return recoverInterruptedUpdate(plan, files, system); }

    std::vector<std::string> events;
    FakeFileSystem files;
    FakeUpdateSystem system{events};
    FakeCryptography crypto;
    options plan;
};

TEST(signedRecovery, aCleanUpMarkerBesideAHalfCopiedVersionPutsTheOldVersionBack) {
    SignedRecovery t;
    t.layOldVersionAt(t.plan.backupDirectory);
    t.layNewVersionAt(t.plan.currentDirectory);
    ASSERT_TRUE(t.files.removePath(t.plan.currentDirectory + R"(\lib\new.dll)"));
    t.files.addFile(t.plan.statusPath,
                    R"({"status":"failed","version":"2.0.0","reason":"helper_cleanup"})");
    EXPECT_EQ(t.recover(), Recovery::restored);
    EXPECT_EQ(t.files.contentOf(t.plan.currentDirectory + R"(\Tool.exe)"), "old exe");
    EXPECT_EQ(t.files.contentOf(t.plan.currentDirectory + R"(\data\settings.ini)"), "old settings");
    EXPECT_FALSE(t.files.exists(t.plan.backupDirectory));
}

TEST(signedRecovery, aCleanUpMarkerBesideTheWholeNewVersionKeepsItAndRemovesTheBackup) {
    SignedRecovery t;
    t.layOldVersionAt(t.plan.backupDirectory);
    t.layNewVersionAt(t.plan.currentDirectory);
    t.files.addFile(t.plan.statusPath,
                    R"({"status":"failed","version":"2.0.0","reason":"helper_cleanup"})");
    EXPECT_EQ(t.recover(), Recovery::nothingToRestore);
    EXPECT_EQ(t.files.contentOf(t.plan.currentDirectory + R"(\lib\new.dll)"), "new dll");
    EXPECT_FALSE(t.files.exists(t.plan.backupDirectory));
    EXPECT_GT(t.crypto.bytesHashed, 0u) << "every byte read before the backup went";
}

TEST(signedRecovery, aBackupThatNoLongerMatchesItsManifestIsLeftAloneAndSoIsTheInstallation) {
    SignedRecovery t;
    t.layOldVersionAt(t.plan.backupDirectory);
    t.files.addFile(t.plan.backupDirectory + R"(\data\settings.ini)", "old settinGs");
    t.files.addFile(t.plan.currentDirectory + R"(\Tool.exe)", "partial");
    EXPECT_EQ(t.recover(), Recovery::leftAlone);
    EXPECT_EQ(t.files.contentOf(t.plan.currentDirectory + R"(\Tool.exe)"), "partial");
    EXPECT_EQ(t.files.contentOf(t.plan.backupDirectory + R"(\Tool.exe)"), "old exe");
}

// A manifest a scanner holds cannot be read: that says nothing of the tree, so the recovery
// stops with the read's error (and is tried again) rather than calling the backup no version.
TEST(signedRecovery, aManifestThatCannotBeReadIsAnErrorNotAnUntrustedBackup) {
    SignedRecovery t;
    t.layOldVersionAt(t.plan.backupDirectory);
    t.files.addFile(t.plan.currentDirectory + R"(\Tool.exe)", "partial");
    t.files.failOn(FsOp::openForReading, errorSharingViolation, 1, -1,
                   R"(Tool.update-backup-2.0.0\updater-manifest.json)");
    const Result<Recovery> recovered = t.recover();
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error(), Error::win32(errorSharingViolation));
    EXPECT_EQ(t.files.contentOf(t.plan.currentDirectory + R"(\Tool.exe)"), "partial");
    EXPECT_EQ(t.files.contentOf(t.plan.backupDirectory + R"(\Tool.exe)"), "old exe");
}

} // namespace
} // namespace updater::testing::recover_cases
