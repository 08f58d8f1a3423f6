// The tree-removal walk over the in-memory file system's handles: entries Wine cannot make
// (junctions, links, other reparse points), the order of the walk's calls, and junctions or links
// swapped in between any two of its calls. Wine makes no junctions and shows a Linux link as its
// target (deleting one there deletes the target), so none of this can be shown on disk.
#include "platform/tree_removal.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32_numbers.h"
#include "support/fake_file_system.h"

namespace updater::tree_removal_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;
using LinkKind = FakeFileSystem::LinkKind;
using Lines = std::vector<std::string>;

constexpr std::uint32_t reparseTagCloud1 = 0x9000101A; // IO_REPARSE_TAG_CLOUD_1

// A place outside every tree removed here, which links and junctions point at.
void addOutside(FakeFileSystem& files) {
    files.addFile(R"(C:\outside\secret.txt)", "secret");
    files.addFile(R"(C:\outside\inner\more.txt)", "more");
}

// Nothing of the outside place was listed, read, changed or removed.
::testing::AssertionResult outsideUntouched(const FakeFileSystem& files) {
    const std::vector<std::string> expected = {"inner\\", R"(inner\more.txt)", "secret.txt"};
    if (files.treeBelow(R"(C:\outside)") != expected)
        return ::testing::AssertionFailure() << "the outside tree changed";
    for (const char* path : {R"(C:\outside)", R"(C:\outside\secret.txt)", R"(C:\outside\inner)",
                             R"(C:\outside\inner\more.txt)"}) {
        const FakeFileSystem::Node* node = files.find(path);
        if (node == nullptr || node->timesRead != 0)
            return ::testing::AssertionFailure() << path << " was read";
    }
    if (files.contentOf(R"(C:\outside\secret.txt)") != "secret")
        return ::testing::AssertionFailure() << "secret.txt was written";
    return ::testing::AssertionSuccess();
}

// The walk's calls, without the journal's reads of information.
Lines walkCalls(const FakeFileSystem& files) {
    Lines out;
    for (const std::string& line : files.journal)
        if (!line.starts_with("information("))
            out.push_back(line);
    return out;
}

Status removeWithTheWalk(FakeFileSystem& files, std::string_view root) {
    Result<std::unique_ptr<DirectoryHandle>> opened =
        files.openDirectory(root, DirectoryAccess::remove);
    if (!opened)
        return std::unexpected(opened.error());
    return removeTreeWalk(std::move(*opened));
}

TEST(removeTreeWalk, linksAndJunctionsAreRemovedAsThemselvesAndNeverEntered) {
    FakeFileSystem files;
    addOutside(files);
    files.addDirectory(R"(C:\t)");
    ASSERT_TRUE(files.addLink(R"(C:\t\junction)", R"(C:\outside)", LinkKind::junction));
    ASSERT_TRUE(files.addLink(R"(C:\t\dirlink)", R"(C:\outside)", LinkKind::directorySymlink));
    ASSERT_TRUE(
        files.addLink(R"(C:\t\filelink)", R"(C:\outside\secret.txt)", LinkKind::fileSymlink));
    files.addFile(R"(C:\t\sub\g)", "g");
    files.addFile(R"(C:\t\f)", "f", fileAttributeReadOnly);

    ASSERT_TRUE(removeWithTheWalk(files, R"(C:\t)"));
    // clang-format off
    const Lines expected = {
        R"(openDirectory(C:\t))",
        R"(list(C:\t))",
        R"(removeChild(C:\t\junction))",
        R"(removeChild(C:\t\dirlink))",
        R"(removeChild(C:\t\filelink))",
        R"(openChildDirectory(C:\t\sub))",
        R"(list(C:\t\sub))",
        R"(removeChild(C:\t\sub\g))",
        R"(removeSelf(C:\t\sub))",
        R"(removeChild(C:\t\f))",
        R"(removeSelf(C:\t))",
    };
    // clang-format on
    EXPECT_EQ(walkCalls(files), expected);
    EXPECT_FALSE(files.exists(R"(C:\t)"));
    EXPECT_TRUE(outsideUntouched(files));
}

TEST(removeTreeWalk, directoryWithAReparsePointThatIsNoLinkIsEnteredAsTheCopyDoes) {
    // A cloud-files placeholder is an ordinary directory to the staged copy; removing it as an
    // entry would fail on its contents and fail a completed update in its clean-up.
    FakeFileSystem files;
    files.addEntry(R"(C:\t\cloud)",
                   {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagCloud1},
                   FileKind::directory);
    files.addFile(R"(C:\t\cloud\f)", "f");
    ASSERT_TRUE(removeWithTheWalk(files, R"(C:\t)"));
    EXPECT_TRUE(std::ranges::find(files.journal, R"(list(C:\t\cloud))") != files.journal.end());
    EXPECT_FALSE(files.exists(R"(C:\t)"));
}

TEST(removeTreeWalk, rootThatIsAJunctionOrALinkGoesAsItselfAndAFileRootToo) {
    for (const LinkKind kind : {LinkKind::junction, LinkKind::directorySymlink}) {
        SCOPED_TRACE(kind == LinkKind::junction ? "junction" : "directory link");
        FakeFileSystem files;
        addOutside(files);
        ASSERT_TRUE(files.addLink(R"(C:\j)", R"(C:\outside)", kind));
        ASSERT_TRUE(removeWithTheWalk(files, R"(C:\j)"));
        EXPECT_FALSE(files.exists(R"(C:\j)"));
        EXPECT_TRUE(outsideUntouched(files));
        // The whole removal takes a root that is no directory as itself as well.
        ASSERT_TRUE(files.addLink(R"(C:\l)", R"(C:\outside\secret.txt)", LinkKind::fileSymlink));
        files.addFile(R"(C:\ro)", "ro", fileAttributeReadOnly);
        EXPECT_TRUE(files.removeTree(R"(C:\l)"));
        EXPECT_TRUE(files.removeTree(R"(C:\ro)"));
        EXPECT_FALSE(files.exists(R"(C:\l)"));
        EXPECT_FALSE(files.exists(R"(C:\ro)"));
        EXPECT_TRUE(outsideUntouched(files));
    }
}

TEST(removeTreeWalk, goesOnPastFailuresAndReturnsTheFirst) {
    FakeFileSystem files;
    // Listed in creation order: c, then a, then b.
    files.addFile(R"(C:\t\c)", "c");
    files.addFile(R"(C:\t\a\x)", "x");
    files.addFile(R"(C:\t\b\y)", "y");
    // C:\t\c cannot be removed, and is met first; C:\t\a cannot be listed.
    files.failOn(FsOp::removeChild, errorSharingViolation, 1, 1, R"(C:\t\c)");
    files.failOn(FsOp::list, errorAccessDenied, 1, 1, R"(C:\t\a)");
    const Status removed = removeWithTheWalk(files, R"(C:\t)");
    EXPECT_EQ(removed, failWin32(errorSharingViolation));
    EXPECT_EQ(files.treeBelow(R"(C:\t)"), (Lines{"a\\", R"(a\x)", "c"}));
    EXPECT_EQ(walkCalls(files).back(), R"(removeSelf(C:\t))");
}

TEST(removeTreeWalk, whatTookADirectorysPlaceAfterTheListingGoesAsItself) {
    // Listed as a directory, a file by the time it is opened: it is removed as itself.
    FakeFileSystem files;
    files.addFile(R"(C:\t\d\x)", "x");
    files.beforeCall(3, [&files] { // before the open of C:\t\d
        ASSERT_TRUE(files.moveEntry(R"(C:\t\d)", R"(C:\aside)"));
        files.addFile(R"(C:\t\d)", "a file now");
    });
    ASSERT_TRUE(removeWithTheWalk(files, R"(C:\t)"));
    EXPECT_FALSE(files.exists(R"(C:\t)"));
    EXPECT_EQ(files.contentOf(R"(C:\aside\x)"), "x") << "never opened, so never removed";
}

// For every call of a removal, the same swap just before it: a folder of the tree moved out and a
// junction or link to the outside place put where it stood. The removal never lists, reads or
// removes anything of the outside place, and what it removes is what it opened: where the swap
// came before the folder was opened, the link goes as itself and the moved folder stays; after
// it, the moved folder goes through its handle and the link stays, which the removal reports
// (unless the folder was the root, which has no parent left to remove).
TEST(removeTree, aFolderSwappedForAJunctionOrALinkAtAnyCallNeverLeadsOutsideTheTree) {
    const auto build = [](FakeFileSystem& files) {
        addOutside(files);
        files.addFile(R"(C:\t\a.txt)", "a");
        files.addFile(R"(C:\t\sub\b.txt)", "b");
        files.addFile(R"(C:\t\sub\deeper\c.txt)", "c");
        files.addFile(R"(C:\t\z\d.txt)", "d");
    };
    std::size_t calls = 0;
    {
        FakeFileSystem files;
        build(files);
        ASSERT_TRUE(files.removeTree(R"(C:\t)"));
        calls = files.journal.size();
    }
    ASSERT_GT(calls, 10u);
    for (const char* folder : {R"(C:\t\sub)", R"(C:\t\sub\deeper)", R"(C:\t\z)", R"(C:\t)"}) {
        for (const LinkKind kind : {LinkKind::junction, LinkKind::directorySymlink}) {
            for (std::size_t call = 1; call <= calls + 1; ++call) {
                SCOPED_TRACE(std::string(folder) +
                             (kind == LinkKind::junction ? " junction" : " link") +
                             " before call " + std::to_string(call));
                FakeFileSystem files;
                build(files);
                bool swapped = false;
                files.beforeCall(call, [&] {
                    if (!files.exists(folder) || !files.moveEntry(folder, R"(C:\aside)"))
                        return;
                    swapped = files.addLink(folder, R"(C:\outside)", kind);
                });
                const Status removed = files.removeTree(R"(C:\t)");
                EXPECT_TRUE(outsideUntouched(files));
                if (!swapped) {
                    EXPECT_TRUE(removed);
                    EXPECT_FALSE(files.exists(R"(C:\t)"));
                    continue;
                }
                const bool linkStays = files.exists(folder);
                const bool asideStays = files.exists(R"(C:\aside)");
                EXPECT_NE(linkStays, asideStays) << "exactly one of the two is what was opened";
                if (linkStays) {
                    EXPECT_NE(files.find(folder)->linkTarget, "");
                    // Its parent cannot go with the link in it; the root has no parent to go.
                    if (std::string_view(folder) == R"(C:\t)")
                        EXPECT_TRUE(removed);
                    else
                        EXPECT_EQ(removed, failWin32(errorDirNotEmpty));
                } else {
                    EXPECT_TRUE(removed);
                    EXPECT_FALSE(files.exists(R"(C:\t)"));
                }
            }
        }
    }
}

} // namespace
} // namespace updater::tree_removal_cases
