#include "plan/run_lock.h"

#include <gtest/gtest.h>

#include "support/fake_file_system.h"

namespace updater {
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

TEST_F(lockOfAPlace, everySpellingThatReachesOneFolderMeetsOneLock) {
    const Result<std::string> name = runLockNameOf(R"(C:\Program Files\Tool)", files);
    ASSERT_TRUE(name);
    for (const char* same : {R"(c:\program files\TOOL)", R"(\\?\C:\Program Files\Tool)",
                             R"(Y:\Tool)", R"(y:\tool)", R"(C:\PROGRA~1\TOOL~1)", R"(Y:\TOOL~1)",
                             R"(\\localhost\C$\Program Files\Tool)", R"(C:\Link\Tool)"}) {
        SCOPED_TRACE(same);
        EXPECT_EQ(runLockNameOf(same, files), name);
    }
    for (const char* other : {R"(C:\Program Files\Other)", R"(D:\Program Files\Tool)",
                              R"(C:\Program Files\Tool.update-backup-1.2.3)", R"(Y:\Tool2)"}) {
        SCOPED_TRACE(other);
        EXPECT_NE(runLockNameOf(other, files), name);
    }
}

TEST_F(lockOfAPlace, theNameStaysWhileTheFolderIsAwayAndComesBackAnew) {
    // The update moves the install directory aside and makes a new one: the parent stays.
    const Result<std::string> name = runLockNameOf(R"(Y:\Tool)", files);
    ASSERT_TRUE(
        files.rename(R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool.bak)", Replace::nothing));
    EXPECT_EQ(runLockNameOf(R"(C:\Program Files\Tool)", files), name);
    files.addDirectory(R"(C:\Program Files\Tool)");
    EXPECT_EQ(runLockNameOf(R"(Y:\Tool)", files), name);
}

TEST_F(lockOfAPlace, aStatusFileWhoseFolderIsNotYetMadeMeetsOneLockByAnySpelling) {
    const Result<std::string> name =
        statusLockNameOf(R"(C:\Program Files\Data\Sub\update-result.json)", files);
    ASSERT_TRUE(name);
    EXPECT_EQ(statusLockNameOf(R"(Y:\DATA\sub\update-result.json)", files), name);
    EXPECT_NE(statusLockNameOf(R"(Y:\Data\update-result.json)", files), name);
    EXPECT_NE(runLockNameOf(R"(C:\Program Files\Data\Sub\update-result.json)", files), name);
}

TEST_F(lockOfAPlace, aParentWhoseIdentityCannotBeReadGivesTheError) {
    // ERROR_ACCESS_DENIED from the open of the parent: no lock by text instead.
    files.failOn(FsOp::identityOf, 5, 1, -1, "Program Files");
    const Result<std::string> name = runLockNameOf(R"(C:\Program Files\Tool)", files);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), Error::win32(5));
}

} // namespace
} // namespace updater
