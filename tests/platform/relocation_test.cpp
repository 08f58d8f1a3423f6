#include "platform/relocation.h"
#include "support/fake_file_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace updater::relocation_cases {
namespace {

TEST(relocationFolderName, isRecognisedAndNothingElseIs) {
    EXPECT_TRUE(isRelocationFolderName(relocationFolderName(4242, 123456789012u, 0)));
    EXPECT_TRUE(isRelocationFolderName(relocationFolderName(4294967295u, 0, 99)));
    EXPECT_EQ(relocationFolderName(7, 8, 9), "updater-relocated-7-8-9");
    for (const char* name :
         {"updater-relocated-", "updater-relocated-1-2", "updater-relocated-1-2-3-4",
          "updater-relocated-1--3", "updater-relocated--1-2", "updater-relocated-1-2-",
          "updater-relocated-1-2-3.exe", "updater-relocated-1-2-x", "Updater-relocated-1-2-3",
          "updater-1-2-3", "updater-relocated-1-2-3 ", "x-updater-relocated-1-2-3"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isRelocationFolderName(name));
        EXPECT_FALSE(relocationFolderProcessId(name));
    }
    // The maker's id, which the clean-up asks after before it touches a folder.
    EXPECT_EQ(relocationFolderProcessId(relocationFolderName(4294967295u, 5, 6)), 4294967295u);
    EXPECT_EQ(relocationFolderProcessId("updater-relocated-0042-1-2"), 42u);
    EXPECT_FALSE(relocationFolderProcessId("updater-relocated-4294967296-1-2"));
    EXPECT_FALSE(relocationFolderProcessId("updater-relocated-99999999999999999999999-1-2"));
}

// The first process's exit code is all the caller learns: a handle must come back as itself,
// and no failure code (the helper's 1 and 2, a crash's status) may read as a handle.
TEST(relocatedHandle, travelsThroughTheExitCodeAndNoFailureReadsAsOne) {
    for (const std::uint64_t value :
         {std::uint64_t{4}, std::uint64_t{0x1a4}, std::uint64_t{0xfffffc}}) {
        SCOPED_TRACE(value);
        const std::optional<std::uint32_t> code = exitCodeOfRelocatedHandle(value);
        ASSERT_TRUE(code);
        EXPECT_EQ(relocatedHandleOfExitCode(*code), value);
    }
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{1} << 24, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(exitCodeOfRelocatedHandle(value));
    }
    for (const std::uint32_t code :
         {0u, relocationFailedExitCode, 2u, 3u, 259u /* STILL_ACTIVE */, 0xC0000005u,
          0xC0000374u /* heap corruption: a multiple of 4 */, 0x40010004u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(relocatedHandleOfExitCode(code));
    }
}

} // namespace
} // namespace updater::relocation_cases

namespace updater {
namespace {

// The in-place helper of an elevated start serves its own installation and nothing else, by
// identity: another spelling of its folder is its folder (the fake's alias stands for a second
// drive letter), the backup of its installation is its installation.
TEST(relocationServesItsInstallation, onlyTheFolderItRunsFromOrThatFoldersInstallation) {
    testing::FakeFileSystem files;
    files.addFile(R"(C:\Apps\Tool\updater.exe)", "helper");
    files.addFile(R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", "helper");
    files.addFile(R"(C:\Apps\Other\Other.exe)", "another application");
    files.aliases[R"(Y:\)"] = R"(C:\Apps)";
    const struct {
        const char* executable;
        const char* install;
        const char* version;
        bool serves;
    } cases[] = {
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps\Tool)", "2.0.0", true},
        {R"(C:\Apps\Tool\updater.exe)", R"(y:\TOOL\)", "2.0.0", true},
        {R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", R"(C:\Apps\Tool)", "2.0.0", true},
        {R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", R"(C:\Apps\Tool)", "3.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps\Other)", "2.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps)", "2.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", R"(C:\Apps\Tool\sub)", "2.0.0", false},
        {R"(C:\Apps\Tool\updater.exe)", "relative", "2.0.0", false},
        {R"(C:\Apps\Tool.update-backup-2.0.0\updater.exe)", R"(C:\Apps\Tool)", "v2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.executable) + " for " + c.install);
        options plan;
        plan.currentDirectory = c.install;
        plan.version = c.version;
        EXPECT_EQ(relocationServesItsInstallation(plan, c.executable, files), c.serves);
    }
}

} // namespace
} // namespace updater
