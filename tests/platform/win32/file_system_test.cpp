// The Win32 file system under Wine, for what only the platform can show: devices, pipes,
// GetFullPathNameW's own rules, the volume root and the process id. Everything the in-memory fake
// can show as well is in the contract suite (platform/file_system_contract.h), which runs over
// both. Reparse points cannot be made under Wine; their handling is driven through the rules of
// platform/entry_kind.h and platform/tree_removal.h with chosen attributes and tags instead.

#include "platform/file_system.h"
#include "platform/win32/system.h"

#include <gtest/gtest.h>

#include <string>

#include "plan/places.h"
#include "plan/run_lock.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "support/win_test_support.h"

namespace updater::file_system_cases {
namespace {

FileSystem& files() {
    return systemFileSystem();
}

std::uint32_t win32CodeOf(const Error& error) {
    EXPECT_TRUE(error.isWin32()) << error.text();
    return error.win32Code();
}

// The fake resolves with cleanPath and does not imitate these rules; the core cleans every path
// before it asks, so only trailing dots, blanks and device names could tell the two apart.
TEST(fullPath, dropsTrailingDotsKeepsATrailingSeparatorAndNamesDevices) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    } cases[] = {
        {R"(C:\a\b.)", R"(C:\a\b)"},
        {R"(C:/a//b/)", R"(C:\a\b\)"},
        {R"(C:\a\con)", R"(\\.\con)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<std::string> full = files().fullPath(c.path);
        ASSERT_TRUE(full);
        EXPECT_EQ(*full, c.expected);
    }
}

TEST(statusFollowingLinks, tellsDevicesApart) {
    for (const char* path : {R"(\\.\nul)", "NUL"}) {
        SCOPED_TRACE(path);
        const Result<FileKind> kind = files().statusFollowingLinks(path);
        ASSERT_TRUE(kind) << win32CodeOf(kind.error());
        EXPECT_EQ(*kind, FileKind::characterDevice);
    }
}

TEST(statusFollowingLinks, consoleDeviceIsNeverOpenedForData) {
    // Only attributes are asked for, so a console answers (or refuses: Wine without a console
    // gives 6) at once instead of waiting for input.
    for (const char* path : {R"(\\.\con)", R"(\\.\CONIN$)"}) {
        SCOPED_TRACE(path);
        const Result<FileKind> kind = files().statusFollowingLinks(path);
        if (kind) {
            EXPECT_EQ(*kind, FileKind::characterDevice);
        }
    }
}

TEST(statusFollowingLinks, namedPipeIsReportedAsSuch) {
    const std::wstring name =
        L"\\\\.\\pipe\\updater-status-test-" + std::to_wstring(::GetCurrentProcessId());
    platform::FileHandle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                                   PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
    ASSERT_TRUE(server.valid()) << ::GetLastError();
    const Result<FileKind> kind = files().statusFollowingLinks(platform::narrow(name));
    ASSERT_TRUE(kind) << win32CodeOf(kind.error());
    EXPECT_EQ(*kind, FileKind::namedPipe);
}

TEST(createDirectories, volumeRootAndExistingDriveAreFine) {
    EXPECT_TRUE(files().createDirectories(R"(C:\)"));
    EXPECT_TRUE(files().createDirectories(R"(C:\windows)"));
    EXPECT_TRUE(files().createDirectories("."));
}

// Wine makes 8.3 names and they open the folder, but GetLongPathNameW hands a \\?\ path back
// unexpanded: the long-path query must spell the short name out all the same, past 260
// characters too.
TEST(longPath, spellsOutTheShortNameWineGaveAFolder) {
    testing::ScratchDirectory root("long-path-short-name");
    const std::string folder = root / "ApplicationInstall";
    const std::string deep = folder + "\\" + std::string(240, 'x') + "\\Long Sub Folder";
    ASSERT_TRUE(testing::makeDirectories(deep));
    const std::string shortFolder = testing::shortPathOf(folder);
    ASSERT_NE(shortFolder, folder) << "Wine gives the folder a short name";
    EXPECT_EQ(files().longPath(shortFolder), folder);
    EXPECT_EQ(files().longPath("\\\\?\\" + shortFolder), folder) << "through the long-path form";
    EXPECT_EQ(files().longPath(shortFolder + deep.substr(folder.size())), deep);
    EXPECT_EQ(longForm(shortFolder + "\\not yet", files()), folder + "\\not yet");
}

// One look-up answers the long name and the file index: what the listing gives is what the
// entry's own handle gives, by every spelling of the entry and of its folder.
TEST(longName, isTheListedNameWithTheIndexTheEntrysHandleGives) {
    testing::ScratchDirectory root("long-name-index");
    const std::string folder = root / "ApplicationInstall";
    ASSERT_TRUE(testing::makeDirectories(folder + "\\Sub Folder"));
    ASSERT_TRUE(testing::writeWholeFile(folder + "\\Program.exe", "x"));
    const std::string shortFolder = testing::shortPathOf(folder);
    for (const auto& [path, name] : {
             std::pair{folder, "ApplicationInstall"},
             std::pair{shortFolder, "ApplicationInstall"},
             std::pair{root / "APPLICATIONINSTALL", "ApplicationInstall"},
             std::pair{testing::onSecondDrive(folder), "ApplicationInstall"},
             std::pair{shortFolder + "\\sub folder", "Sub Folder"},
             std::pair{folder + "\\program.EXE", "Program.exe"},
         }) {
        SCOPED_TRACE(path);
        std::optional<std::uint64_t> index;
        EXPECT_EQ(files().longName(path, &index), name);
        EXPECT_EQ(index, files().fileIndexOf(path).value_or(0));
    }
    for (const std::string& missing : {folder + "\\absent", folder + "\\Sub*", folder + "\\Sub<"}) {
        SCOPED_TRACE(missing);
        std::optional<std::uint64_t> index;
        const Result<std::string> none = files().longName(missing, &index);
        ASSERT_FALSE(none);
        EXPECT_TRUE(meansNoSuchPlace(none.error())) << none.error().win32Code();
        EXPECT_FALSE(index);
    }
    const Result<std::string> belowAFile = files().longName(folder + "\\Program.exe\\x", nullptr);
    ASSERT_FALSE(belowAFile);
    EXPECT_TRUE(meansNoSuchPlace(belowAFile.error())) << belowAFile.error().win32Code();
}

// The prefix's Y: is the scratch root (tools/wine-env.sh), two spellings of one place as a subst
// drive gives them on Windows; the short name is a third.
TEST(identityOf, isOneForASecondDriveLetterAndAShortNameAndSoIsTheRunLock) {
    testing::ScratchDirectory root("identity-spellings");
    const std::string folder = root / "ApplicationInstall";
    ASSERT_TRUE(testing::makeDirectories(folder));
    const Result<FileIdentity> identity = files().identityOf(folder);
    ASSERT_TRUE(identity);
    const std::string onY = testing::onSecondDrive(folder);
    EXPECT_EQ(files().identityOf(onY), identity);
    EXPECT_EQ(files().identityOf(testing::shortPathOf(folder)), identity);
    EXPECT_NE(files().identityOf(root.path()), identity);
    EXPECT_EQ(files().longPath(onY), onY) << "the drive stays as given";

    // Every spelling reaches the one run lock, and so its one sign.
    const Result<std::string> lock = runLockFileOf(folder, files());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(testing::writeWholeFile(*lock, ""));
    const Result<FileIdentity> lockIdentity = files().identityOf(*lock);
    ASSERT_TRUE(lockIdentity);
    for (const std::string& spelling : {onY, testing::shortPathOf(folder)}) {
        SCOPED_TRACE(spelling);
        const Result<std::string> other = runLockFileOf(spelling, files());
        ASSERT_TRUE(other);
        EXPECT_EQ(files().identityOf(*other), lockIdentity);
    }
    EXPECT_EQ(isSameOrInside(onY, folder + "\\sub\\file.txt", files()), true);
    EXPECT_EQ(isSameOrInside(folder + "-other", onY, files()), false);
}

TEST(currentProcessId, isTheRunningProcess) {
    EXPECT_EQ(files().currentProcessId(), ::GetCurrentProcessId());
}

} // namespace
} // namespace updater::file_system_cases
