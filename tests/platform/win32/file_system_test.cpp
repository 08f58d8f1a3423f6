// The Win32 file system under Wine, for what only the platform can show: devices, pipes,
// GetFullPathNameW's own rules, the volume root and the process id. Everything the in-memory fake
// can show as well is in the contract suite (platform/file_system_contract.h), which runs over
// both. Reparse points cannot be made under Wine; their handling is driven through the rules of
// platform/entry_kind.h and platform/tree_removal.h with chosen attributes and tags instead.

#include "platform/file_system.h"
#include "platform/win32/system.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace updater {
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

TEST(currentProcessId, isTheRunningProcess) {
    EXPECT_EQ(files().currentProcessId(), ::GetCurrentProcessId());
}

} // namespace
} // namespace updater
