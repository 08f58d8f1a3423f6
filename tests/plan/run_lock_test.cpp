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

// The sign of a held lock is named from the lock's identity alone: every spelling of its path
// reaches it, and a lock made anew for a run has a sign of its own.
TEST(lockSignName, isTheLocksVolumeAndIndexInFixedWidthHexadecimal) {
    EXPECT_EQ(lockSignName({0x5A000000u, 0x1234}),
              "Global\\updater-lock-5a000000-0000000000001234");
    EXPECT_EQ(lockSignName({0, 0xFEDCBA9876543210u}),
              "Global\\updater-lock-00000000-fedcba9876543210");
    EXPECT_NE(lockSignName({1, 0x1234}), lockSignName({0, 0x1234}));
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
