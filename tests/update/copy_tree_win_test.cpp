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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/file_system_win32.h"
#include "platform/win32/flush_win32.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/disk_scratch.h"
#include "support/tree.h"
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

// The copy's handles on a real disk. Another program's handle is played by one this process
// opens: sharing binds every handle to the file, whichever process holds it.

std::string staged(const DiskScratch& scratch) {
    return scratch / "staged";
}
std::string app(const DiskScratch& scratch) {
    return scratch / "app";
}

TEST(copyTreeHandles, aStagedFileOpenForWritingElsewhereFailsTheCopyUncopied) {
    DiskScratch scratch;
    scratch.makeFile(staged(scratch) + R"(\a.txt)", "a");
    scratch.makeFile(staged(scratch) + R"(\b.txt)", "still being written");
    const platform::FileHandle writer(
        ::CreateFileW(platform::extendedPath(staged(scratch) + R"(\b.txt)").c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer.valid()) << ::GetLastError();
    EXPECT_EQ(copyTree(scratch.files(), staged(scratch), app(scratch)),
              failWin32(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(scratch.treeOf(app(scratch)), (Tree{{"a.txt", "a"}}));
}

// While its bytes are read, the file cannot be opened for writing, deleted or renamed: what the
// observer is given is what stands on disk, and what is installed.
class TryingToChangeTheSource : public CopyObserver {
  public:
    explicit TryingToChangeTheSource(std::string source) : source_(std::move(source)) {}
    std::vector<DWORD> refusals;

    Status bytes(std::span<const std::byte>) override {
        const std::wstring path = platform::extendedPath(source_);
        const platform::FileHandle writer(::CreateFileW(
            path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        refusals.push_back(writer.valid() ? 0 : ::GetLastError());
        refusals.push_back(::DeleteFileW(path.c_str()) ? 0 : ::GetLastError());
        refusals.push_back(
            ::MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0) ? 0 : ::GetLastError());
        return {};
    }

  private:
    std::string source_;
};

TEST(copyTreeHandles, aFileBeingCopiedCannotBeWrittenDeletedOrRenamed) {
    DiskScratch scratch;
    const std::string content(3 * copyBufferSize, 'c');
    scratch.makeFile(staged(scratch) + R"(\big.bin)", content);
    TryingToChangeTheSource observer(staged(scratch) + R"(\big.bin)");
    ASSERT_TRUE(
        copyTree(scratch.files(), staged(scratch), app(scratch), FlushMethod::eachFile, &observer));
    EXPECT_EQ(observer.refusals, std::vector<DWORD>(9, ERROR_SHARING_VIOLATION));
    EXPECT_EQ(scratch.contentOf(app(scratch) + R"(\big.bin)"), content);
    EXPECT_EQ(scratch.contentOf(staged(scratch) + R"(\big.bin)"), content);
}

// Once its directory is listed, an entry renamed away and another renamed into its place: the
// copy opens the newcomer, sees another identity than the listing gave, and stops.
class SwappingTheNextEntry : public CopyObserver {
  public:
    SwappingTheNextEntry(std::string next, std::string away, std::string newcomer)
        : next_(std::move(next)), away_(std::move(away)), newcomer_(std::move(newcomer)) {}
    bool swapped = false;

    Status entry(std::string_view relativePath, StagedKind, std::uint64_t) override {
        if (relativePath == "a.txt")
            swapped = ::MoveFileExW(platform::extendedPath(next_).c_str(),
                                    platform::extendedPath(away_).c_str(), 0) &&
                      ::MoveFileExW(platform::extendedPath(newcomer_).c_str(),
                                    platform::extendedPath(next_).c_str(), 0);
        return {};
    }

  private:
    std::string next_, away_, newcomer_;
};

TEST(copyTreeHandles, anEntryReplacedAfterTheListingRefusesTheCopy) {
    for (const bool directories : {false, true}) {
        SCOPED_TRACE(directories ? "directories" : "files");
        DiskScratch scratch;
        scratch.makeFile(staged(scratch) + R"(\a.txt)", "a");
        const std::string next = staged(scratch) + R"(\b)";
        const std::string newcomer = scratch / "newcomer";
        if (directories) {
            scratch.makeFile(next + R"(\inside.txt)", "listed");
            scratch.makeFile(newcomer + R"(\inside.txt)", "newcomer");
        } else {
            scratch.makeFile(next, "listed");
            scratch.makeFile(newcomer, "newcomer");
        }
        SwappingTheNextEntry observer(next, scratch / "away", newcomer);
        EXPECT_EQ(copyTree(scratch.files(), staged(scratch), app(scratch), FlushMethod::eachFile,
                           &observer),
                  fail(stagedTreeChangedMessage));
        EXPECT_TRUE(observer.swapped);
        EXPECT_EQ(scratch.treeOf(app(scratch)), (Tree{{"a.txt", "a"}}));
    }
}

TEST(copyTreeHandles, aTreeTwoHundredAndTenLevelsDeepIsCopiedWhole) {
    DiskScratch scratch;
    std::string directory = staged(scratch);
    for (int level = 0; level < 210; ++level) {
        directory += R"(\d)";
        scratch.makeFile(directory + R"(\f.txt)", std::to_string(level));
    }
    ASSERT_TRUE(copyTree(scratch.files(), staged(scratch), app(scratch)));
    const Tree copied = scratch.treeOf(app(scratch));
    EXPECT_EQ(copied.size(), 420u);
    EXPECT_EQ(copied, scratch.treeOf(staged(scratch)));
}

} // namespace
} // namespace updater::testing::copy_tree_win_cases
