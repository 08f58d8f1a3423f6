// writeMarker on real files under Wine, through the Win32 file system.

#include "marker/marker_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "support/win_test_support.h"

namespace updater {
namespace {

using testing::ScratchDirectory;

constexpr std::string_view readyBytes = R"({"status":"ready","version":"1.2.3"})";
constexpr std::string_view failedBytes =
    R"({"status":"failed","version":"1.2.3","reason":"helper_wait"})";

std::string temporaryOf(const std::string& statusPath) {
    return temporaryMarkerPath(statusPath, ::GetCurrentProcessId());
}

bool setReadOnly(const std::string& path) {
    return ::SetFileAttributesW(platform::extendedPath(path).c_str(), FILE_ATTRIBUTE_READONLY);
}

std::size_t entriesIn(const std::string& directory) {
    const Result<std::vector<DirectoryEntry>> entries = systemFileSystem().listDirectory(directory);
    EXPECT_TRUE(entries);
    return entries ? entries->size() : 0;
}

TEST(writeMarkerOnDisk, readyAndFailedMarkersAreTheExactBytes) {
    ScratchDirectory scratch("marker-bytes");
    const std::string status = scratch / "update-result.json";
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "ready", "1.2.3", ""));
    EXPECT_EQ(testing::readWholeFile(status), readyBytes);
    EXPECT_EQ(testing::attributesOfPath(status) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "failed", "1.2.3", "helper_wait"));
    EXPECT_EQ(testing::readWholeFile(status), failedBytes);
    EXPECT_FALSE(testing::pathExists(temporaryOf(status)));
    EXPECT_EQ(entriesIn(scratch.path()), 1u);
}

TEST(writeMarkerOnDisk, missingDirectoriesAreCreated) {
    ScratchDirectory scratch("marker-mkdir");
    const std::string status = scratch / R"(a\b\c\update-result.json)";
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "ready", "1.2.3", ""));
    EXPECT_EQ(testing::readWholeFile(status), readyBytes);
}

TEST(writeMarkerOnDisk, fileWhereADirectoryShouldBeIsThePlatformErrorAndNothingIsWritten) {
    ScratchDirectory scratch("marker-file-in-way");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "data", "in the way"));
    const Status written = writeMarker(systemFileSystem(), scratch / R"(data\update-result.json)",
                                       "ready", "1.2.3", "");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().isWin32());
    EXPECT_EQ(written.error().win32Code(), 183u); // ERROR_ALREADY_EXISTS, from the directory step
    EXPECT_EQ(testing::readWholeFile(scratch / "data"), "in the way");
    EXPECT_EQ(entriesIn(scratch.path()), 1u);
}

TEST(writeMarkerOnDisk, unsafeNameCreatesNothing) {
    ScratchDirectory scratch("marker-unsafe");
    EXPECT_EQ(writeMarker(systemFileSystem(), scratch / R"(sub\Update-Result.json)", "ready",
                          "1.2.3", ""),
              fail("unsafe marker"));
    EXPECT_EQ(entriesIn(scratch.path()), 0u);
}

TEST(writeMarkerOnDisk, readOnlyFileAtTheStatusPathIsReplaced) {
    // Windows refuses the first rename onto a read-only file (the removal then clears the
    // attribute); Wine replaces it at once. Either way the new marker stands there.
    ScratchDirectory scratch("marker-readonly");
    const std::string status = scratch / "update-result.json";
    ASSERT_TRUE(testing::writeWholeFile(status, readyBytes));
    ASSERT_TRUE(setReadOnly(status));
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "failed", "1.2.3", "helper_wait"));
    EXPECT_EQ(testing::readWholeFile(status), failedBytes);
    EXPECT_EQ(testing::attributesOfPath(status) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_FALSE(testing::pathExists(temporaryOf(status)));
}

TEST(writeMarkerOnDisk, emptyDirectoryNamedLikeTheStatusFileIsReplaced) {
    ScratchDirectory scratch("marker-empty-dir");
    const std::string status = scratch / "update-result.json";
    ASSERT_TRUE(testing::makeDirectories(status));
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "ready", "1.2.3", ""));
    EXPECT_EQ(testing::attributesOfPath(status) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(testing::readWholeFile(status), readyBytes);
}

TEST(writeMarkerOnDisk, nonEmptyDirectoryMakesTheRenameFailAndTheTemporaryIsRemoved) {
    ScratchDirectory scratch("marker-full-dir");
    const std::string status = scratch / "update-result.json";
    ASSERT_TRUE(testing::makeDirectories(status));
    ASSERT_TRUE(testing::writeWholeFile(status + R"(\kept.txt)", "kept"));
    const Status written = writeMarker(systemFileSystem(), status, "ready", "1.2.3", "");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().isWin32());
    EXPECT_EQ(written.error().win32Code(), errorAccessDenied);
    EXPECT_EQ(testing::readWholeFile(status + R"(\kept.txt)"), "kept");
    EXPECT_FALSE(testing::pathExists(temporaryOf(status)));
}

TEST(writeMarkerOnDisk, staleTemporaryFileOfTheSameNameIsReused) {
    ScratchDirectory scratch("marker-stale");
    const std::string status = scratch / "update-result.json";
    ASSERT_TRUE(testing::writeWholeFile(temporaryOf(status), std::string(4096, 'x')));
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "ready", "1.2.3", ""));
    EXPECT_EQ(testing::readWholeFile(status), readyBytes);
    EXPECT_FALSE(testing::pathExists(temporaryOf(status)));
}

TEST(writeMarkerOnDisk, longPathWithNonAsciiNames) {
    ScratchDirectory scratch("marker-long");
    std::string directory = scratch.path();
    for (int i = 0; i < 10; ++i)
        directory += "\\\xE7\x8A\xB6\xE6\x80\x81-\xC3\xA9tat-0123456789abcdef-" + std::to_string(i);
    const std::string status = directory + R"(\update-result.json)";
    ASSERT_GT(platform::widen(status).size(), 300u);
    ASSERT_TRUE(writeMarker(systemFileSystem(), status, "failed", "\xE7\x89\x88-1", "helper_wait"));
    EXPECT_EQ(testing::readWholeFile(status),
              "{\"status\":\"failed\",\"version\":\"\xE7\x89\x88-1\",\"reason\":\"helper_wait\"}");
    EXPECT_FALSE(testing::pathExists(temporaryOf(status)));
}

} // namespace
} // namespace updater
