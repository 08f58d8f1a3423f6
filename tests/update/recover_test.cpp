// Recovery after a helper that died part way, in virtual time over the in-memory file system.
#include "update/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_file_system.h"
#include "support/fake_update_system.h"

namespace updater::testing {
namespace {

using namespace std::chrono_literals;

const std::string current = R"(C:\Apps\Tool)";
const std::string staged = R"(C:\Updates\Tool-2.0)";
const std::string backup = R"(C:\Apps\Tool.update-backup-2.0)";
const std::string removing = backup + ".removing";
const std::string statusPath = R"(C:\Data\update-result.json)";
const std::string readyMarker = R"({"status":"ready","version":"2.0"})";
const std::string failedMarker = R"({"status":"failed","version":"2.0","reason":"helper_replace"})";

struct Harness {
    Harness() {
        files.addFile(staged + R"(\Tool.exe)", "new exe");
        files.addFile(statusPath, readyMarker);
        plan.currentDirectory = current;
        plan.stagedDirectory = staged;
        plan.backupDirectory = backup;
        plan.executableName = "Tool.exe";
        plan.version = "2.0";
        plan.statusPath = statusPath;
    }
    void stageOldVersionAt(const std::string& directory) {
        files.addFile(directory + R"(\Tool.exe)", "old exe");
        files.addFile(directory + R"(\data\settings.ini)", "old settings");
    }
    void expectOldVersionAt(const std::string& directory) const {
        EXPECT_EQ(files.treeBelow(directory),
                  (std::vector<std::string>{"Tool.exe", "data\\", R"(data\settings.ini)"}));
        EXPECT_EQ(files.contentOf(directory + R"(\Tool.exe)"), "old exe");
    }
    Result<Recovery> recover() { return recoverInterruptedUpdate(plan, files, system); }

    std::vector<std::string> events;
    FakeFileSystem files;
    FakeUpdateSystem system{events};
    options plan;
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
    EXPECT_EQ(stuck.files.contentOf(current + R"(\Tool.exe)"), "new") << "nothing removed";
    EXPECT_EQ(stuck.files.contentOf(statusPath), failedMarker);
}

TEST_F(Recover, withoutABackupOnlyLeftoversGoAndTheStatusFileStays) {
    files.addFile(current + R"(\Tool.exe)", "installed");
    files.addFile(removing + R"(\partial\old.dll)", "left by a removal cut short");
    files.addFile(statusPath + ".tmp-812", "{\"status\":");
    files.addFile(statusPath + ".tmp-77", "");
    files.addFile(R"(C:\Data\update-result.json.tmp-x)", "not ours");
    files.addFile(R"(C:\Data\other.txt)", "not ours");
    ASSERT_EQ(recover(), Recovery::nothingToRestore);
    EXPECT_FALSE(files.exists(removing));
    EXPECT_FALSE(files.exists(statusPath + ".tmp-812"));
    EXPECT_FALSE(files.exists(statusPath + ".tmp-77"));
    EXPECT_TRUE(files.exists(R"(C:\Data\update-result.json.tmp-x)"));
    EXPECT_TRUE(files.exists(R"(C:\Data\other.txt)"));
    EXPECT_EQ(files.contentOf(statusPath), readyMarker);
    EXPECT_EQ(files.contentOf(current + R"(\Tool.exe)"), "installed");
    EXPECT_TRUE(files.exists(staged + R"(\Tool.exe)"));
}

TEST_F(Recover, somethingAtTheBackupPathThatNoHelperMakesIsLeftAlone) {
    files.addFile(current + R"(\Tool.exe)", "installed");
    files.addFile(backup, "a file");
    ASSERT_EQ(recover(), Recovery::nothingToRestore);
    EXPECT_EQ(files.contentOf(backup), "a file");
    EXPECT_EQ(files.contentOf(current + R"(\Tool.exe)"), "installed");

    Harness junction;
    junction.files.addFile(current + R"(\Tool.exe)", "installed");
    junction.files.addEntry(
        backup, {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagMountPoint},
        FileKind::directory);
    ASSERT_EQ(junction.recover(), Recovery::nothingToRestore);
    EXPECT_TRUE(junction.files.exists(backup));
    EXPECT_EQ(junction.files.contentOf(current + R"(\Tool.exe)"), "installed");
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

} // namespace
} // namespace updater::testing
