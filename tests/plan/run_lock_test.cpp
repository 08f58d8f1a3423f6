#include "plan/run_lock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "plan/unicode_case.h"
#include "plan/windows_path.h"
#include "support/fake_file_system.h"

namespace updater::run_lock_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;

TEST(runLockName, isAFunctionOfTheParentsIdentityAndTheFoldedLastElement) {
    const FileIdentity parent{0x5A000000u, 0x1234};
    const std::string name = runLockName(parent, "Tool");
    EXPECT_TRUE(name.starts_with("Global\\updater-run-"));
    EXPECT_EQ(name.size(), std::string("Global\\updater-run-").size() + 16);
    EXPECT_EQ(runLockName(parent, "tOOL"), name);
    // Folding, not only ASCII: Σ and σ are one letter to the file system.
    EXPECT_EQ(runLockName(parent, "\xCE\xA3"), runLockName(parent, "\xCF\x83"));
    EXPECT_NE(runLockName(parent, "Tool2"), name);
    EXPECT_NE(runLockName({0x5A000000u, 0x1235}, "Tool"), name) << "another parent folder";
    EXPECT_NE(runLockName({0, 0x1234}, "Tool"), name) << "another volume";
    EXPECT_NE(statusLockName(parent, "Tool"), name);
    EXPECT_TRUE(statusLockName(parent, "Tool").starts_with("Global\\updater-status-"));
}

// One folder reached by a second drive letter (subst, or a drive link of Wine's prefix), by
// \\localhost\C$, by a junction above it and by its 8.3 name: Wine makes neither junctions nor
// \\localhost shares, so the fake's aliases stand for them here.
class lockOfAPlace : public ::testing::Test {
  protected:
    void SetUp() override {
        files.addFile(R"(C:\Program Files\Tool\Tool.exe)", "v1");
        files.addDirectory(R"(C:\Program Files\Other)");
        files.addDirectory(R"(D:\Program Files\Tool)");
        files.shortNames[R"(C:\PROGRA~1)"] = R"(C:\Program Files)";
        files.shortNames[R"(C:\Program Files\TOOL~1)"] = R"(C:\Program Files\Tool)";
        files.aliases[R"(Y:\)"] = R"(C:\Program Files)";
        files.aliases[R"(\\localhost\C$)"] = R"(C:\)";
        files.aliases[R"(C:\Link)"] = R"(C:\Program Files)";
    }
    FakeFileSystem files;
};

// Whether two runs, with these lock names each, meet: one name in common is enough.
bool meet(const Result<std::vector<std::string>>& a, const Result<std::vector<std::string>>& b) {
    if (!a || !b)
        return false;
    return std::any_of(a->begin(), a->end(), [&](const std::string& name) {
        return std::find(b->begin(), b->end(), name) != b->end();
    });
}

TEST_F(lockOfAPlace, everySpellingThatReachesOneFolderMeetsOneLock) {
    const Result<std::vector<std::string>> names =
        runLockNamesOf(R"(C:\Program Files\Tool)", files);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->front(), runLockName(files.identityOf(R"(C:\Program Files)").value(), "tool"))
        << "the parent's identity and the folded last element";
    for (const char* same : {R"(c:\program files\TOOL)", R"(\\?\C:\Program Files\Tool)",
                             R"(Y:\Tool)", R"(y:\tool)", R"(C:\PROGRA~1\TOOL~1)", R"(Y:\TOOL~1)",
                             R"(\\localhost\C$\Program Files\Tool)", R"(C:\Link\Tool)"}) {
        SCOPED_TRACE(same);
        const Result<std::vector<std::string>> other = runLockNamesOf(same, files);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->front(), names->front());
    }
    for (const char* other : {R"(C:\Program Files\Other)", R"(D:\Program Files\Tool)",
                              R"(C:\Program Files\Tool.update-backup-1.2.3)", R"(Y:\Tool2)"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(meet(runLockNamesOf(other, files), names));
    }
}

TEST_F(lockOfAPlace, theNamesStayWhileTheFolderIsAwayAndComesBackAnew) {
    // The update moves the install directory aside and makes a new one: the parent stays.
    const Result<std::vector<std::string>> names = runLockNamesOf(R"(Y:\Tool)", files);
    ASSERT_TRUE(names);
    ASSERT_TRUE(
        files.rename(R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool.bak)", Replace::nothing));
    const Result<std::vector<std::string>> whileAway =
        runLockNamesOf(R"(C:\Program Files\Tool)", files);
    ASSERT_TRUE(whileAway);
    EXPECT_EQ(whileAway->front(), names->front());
    files.addDirectory(R"(C:\Program Files\Tool)");
    EXPECT_EQ(runLockNamesOf(R"(Y:\Tool)", files), names);
}

TEST_F(lockOfAPlace, twoRunsForOneStatusFileMeetAlthoughTheFirstMadeItsFolder) {
    // The first run finds C:\Program Files\Data missing and makes it with its marker; a second
    // run for the same status file, by another spelling, must still meet its lock.
    const Result<std::vector<std::string>> first =
        statusLockNamesOf(R"(C:\Program Files\Data\Sub\update-result.json)", files);
    ASSERT_TRUE(first);
    files.addDirectory(R"(C:\Program Files\Data\Sub)");
    EXPECT_TRUE(meet(statusLockNamesOf(R"(Y:\DATA\sub\update-result.json)", files), first));
    EXPECT_TRUE(meet(
        statusLockNamesOf(R"(\\localhost\C$\Program Files\Data\Sub\update-result.json)", files),
        first));
    EXPECT_FALSE(meet(statusLockNamesOf(R"(Y:\Data\update-result.json)", files), first));
    EXPECT_FALSE(
        meet(runLockNamesOf(R"(C:\Program Files\Data\Sub\update-result.json)", files), first))
        << "a run lock is no status lock";
}

TEST_F(lockOfAPlace, anAncestorWhoseIdentityCannotBeReadGivesTheError) {
    // ERROR_ACCESS_DENIED from the open of the parent: no lock by text instead.
    files.failOn(FsOp::identityOf, 5, 1, -1, "Program Files");
    const Result<std::vector<std::string>> names =
        runLockNamesOf(R"(C:\Program Files\Tool)", files);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), Error::win32(5));
}

// The lock file is found by the file system, not by its text: every spelling of the install
// directory must give a file in the same parent folder with the same name, compared as the file
// system compares names. An 8.3 spelling must give the long name (TOOL~1.update-lock would be
// another file).
TEST_F(lockOfAPlace, theLockFileOfEverySpellingIsOneFileBesideTheFolderUnderItsLongName) {
    const FileIdentity parent = files.identityOf(R"(C:\Program Files)").value();
    for (const char* spelling :
         {R"(C:\Program Files\Tool)", R"(C:\PROGRA~1\TOOL~1)", R"(C:\Program Files\TOOL~1)",
          R"(Y:\Tool)", R"(Y:\tOOL)", R"(\\localhost\C$\Program Files\Tool)", R"(C:\Link\Tool)"}) {
        SCOPED_TRACE(spelling);
        const Result<std::string> lock = runLockFileOf(spelling, files);
        ASSERT_TRUE(lock);
        EXPECT_EQ(files.identityOf(parentPath(*lock)).value(), parent);
        EXPECT_EQ(toCaseFolded(lastElement(*lock)), "tool.update-lock");
    }
    const Result<std::string> other = runLockFileOf(R"(D:\Program Files\Tool)", files);
    ASSERT_TRUE(other);
    EXPECT_NE(files.identityOf(parentPath(*other)).value(), parent) << "another volume";
    // The status file's lock lies beside it, also in a directory still to be made.
    EXPECT_EQ(statusLockFileOf(R"(C:\PROGRA~1\Data\Sub\update-result.json)", files),
              R"(C:\Program Files\Data\Sub\update-result.json.update-lock)");
}

} // namespace
} // namespace updater::run_lock_cases
