/*
 * Prepares and reads back real files and directories for tests, reporting trouble through
 * non-fatal gtest expectations: a step that fails marks the test failed, yet the method still
 * returns and the test runs on. Setup methods take full paths, which a test builds from the
 * scratch directory the constructor made. The const queries change nothing on disk, and the
 * optional ones give empty where there is nothing to report.
 */
#include "support/disk_scratch.h"

#include <gtest/gtest.h>

#include "plan/windows_path.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"

namespace updater::testing {

namespace disk_scratch_internal {
namespace {

std::string runningTestName() {
    // Null when no test is running, hence the fallback name.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->name() : "scratch";
}

} // namespace
} // namespace disk_scratch_internal

DiskScratch::DiskScratch() : directory_(disk_scratch_internal::runningTestName()) {}

FileSystem& DiskScratch::files() {
    return systemFileSystem();
}

std::string DiskScratch::workingDirectory() const {
    std::wstring directory(32768, L'\0');
    const DWORD length =
        ::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    EXPECT_GT(length, 0u);
    // On success the length leaves out the terminating null, so C:\work gives 7 and the rest of
    // the buffer is cut off; on failure it is 0 and the result is empty.
    directory.resize(length);
    return platform::narrow(directory);
}

void DiskScratch::makeDirectories(std::string_view path) {
    // The qualifier is needed: the member hides the free function of the same name, and an
    // unqualified call would find only the member.
    EXPECT_TRUE(testing::makeDirectories(path)) << path;
}

void DiskScratch::makeFile(std::string_view path, std::string_view content) {
    makeDirectories(parentPath(path));
    EXPECT_TRUE(writeWholeFile(path, content)) << path;
}

void DiskScratch::setAttributes(std::string_view path, std::uint32_t attributes) {
    // Replaces the whole attribute set, so bits to be kept must be passed again.
    EXPECT_TRUE(::SetFileAttributesW(platform::extendedPath(path).c_str(), attributes))
        << path << " error " << ::GetLastError();
}

DiskScratch::Held DiskScratch::holdOpen(std::string_view path) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be held as well.
    Held held(::CreateFileW(platform::extendedPath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_TRUE(held.valid()) << path << " error " << ::GetLastError();
    return held;
}

bool DiskScratch::exists(std::string_view path) const {
    return pathExists(path);
}

std::optional<std::string> DiskScratch::contentOf(std::string_view path) const {
    const std::optional<std::uint32_t> attributes = attributesOf(path);
    // The empty check must come first, since it guards the dereference.
    if (!attributes || (*attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return readWholeFile(path);
}

std::optional<std::uint32_t> DiskScratch::attributesOf(std::string_view path) const {
    const std::uint32_t attributes = attributesOfPath(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, so a caller masking it would see a directory;
    // empty prevents that.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::nullopt;
    return attributes;
}

Tree DiskScratch::treeOf(std::string_view directory) const {
    return testing::treeOf(std::string(directory));
}

} // namespace updater::testing
