// copyTree against real trees on disk under Wine, through the Win32 file system: the shared cases
// of copy_tree_contract.h.
//
// Links, junctions, deduplicated files and other reparse points cannot be made under Wine
// (CreateSymbolicLinkW does nothing, FSCTL_SET_REPARSE_POINT fails, and a Linux symbolic link is
// shown as its target without a tag); copy_tree_test.cpp covers them through the fake file
// system. DANGER: never put a Linux symbolic link into a tree a test lets anything remove. Under
// Wine, deleting or renaming a Linux link acts on its target, so removing the scratch tree would
// reach outside it.

#include "update/copy_tree_contract.h"

#include "support/disk_scratch.h"

namespace updater::testing {

INSTANTIATE_TYPED_TEST_SUITE_P(copyTree, copyTreeContract, DiskScratch);

} // namespace updater::testing

// How the copy gets its files onto stable storage over the real file system. Wine 8's ntdll has
// no NtFlushBuffersFileEx, so here the system's own answer is the fallback, each file flushed in
// full, and that runs for real in the contract cases above. The batch method's Win32 side runs
// through the seam (platform::FlushSeams), with a stand-in for the data-only write-out that
// records how long each file is when it is written out; what the write-out does to the disk
// cannot be seen from here, on Windows either.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/file_system_win32.h"
#include "platform/win32/flush_win32.h"
#include "platform/win32/win32.h"
#include "update/copy_tree.h"

namespace updater::testing::copy_tree_win_cases {
namespace {

std::vector<std::uint64_t>& writtenOutLengths() {
    static std::vector<std::uint64_t> lengths;
    return lengths;
}

Status recordWriteOut(void* handle) {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(static_cast<HANDLE>(handle), &length))
        return failWin32(::GetLastError());
    writtenOutLengths().push_back(static_cast<std::uint64_t>(length.QuadPart));
    return {};
}
bool writeOutPresent() {
    return true;
}
bool writeOutAbsent() {
    return false;
}

TEST(copyTreeFlushMethod, whereTheDataOnlyWriteOutIsMissingEachFileIsFlushedInFull) {
    DiskScratch scratch;
    Win32FileSystem without(platform::FlushSeams{writeOutAbsent, recordWriteOut});
    EXPECT_EQ(without.flushMethodFor(scratch.path()), FlushMethod::eachFile);
    if (platform::fileDataWriteOutExists())
        GTEST_SKIP() << "this system has NtFlushBuffersFileEx";
    // Under Wine 8, for real: the system's own file system falls back, and the write-out fails
    // as a missing export does.
    EXPECT_EQ(Win32FileSystem().flushMethodFor(scratch.path()), FlushMethod::eachFile);
    EXPECT_EQ(platform::writeOutFileData(nullptr), failWin32(ERROR_PROC_NOT_FOUND));
}

TEST(copyTreeFlushMethod, onlyFileSystemsThatJournalMetadataInOrderTakeTheBatchMethod) {
    for (const std::string_view name : {"NTFS", "ReFS"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::journalsMetadataInOrder(name));
    }
    for (const std::string_view name : {"FAT", "FAT32", "exFAT", "UDF", "ntfs", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::journalsMetadataInOrder(name));
    }
    // And only on a local disk: the scratch root is one (Wine's drives are fixed ones), a share
    // is not, nor a path on no volume at all.
    DiskScratch scratch;
    EXPECT_TRUE(platform::onLocalFixedDrive(scratch.path()));
    EXPECT_FALSE(platform::onLocalFixedDrive(R"(\\server\share\App)"));
    EXPECT_FALSE(platform::onLocalFixedDrive(""));
}

TEST(copyTreeFlushMethod, theBatchMethodWritesOutEachWholeFileAndLeavesNoFlushFileBehind) {
    DiskScratch scratch;
    const std::string staged = scratch / "staged";
    const std::string app = scratch / "app";
    scratch.makeFile(staged + R"(\a.bin)", std::string(100000, 'a'));
    scratch.makeFile(staged + R"(\sub\b.txt)", "b");
    scratch.makeDirectories(staged + R"(\zz\empty)");
    writtenOutLengths().clear();
    Win32FileSystem files(platform::FlushSeams{writeOutPresent, recordWriteOut});

    ASSERT_TRUE(copyTree(files, staged, app, FlushMethod::batch));

    std::vector<std::uint64_t> lengths = writtenOutLengths();
    std::ranges::sort(lengths);
    EXPECT_EQ(lengths, (std::vector<std::uint64_t>{1, 100000}));
    EXPECT_EQ(scratch.treeOf(app), scratch.treeOf(staged)); // no .updater-flush- file left
}

} // namespace
} // namespace updater::testing::copy_tree_win_cases
