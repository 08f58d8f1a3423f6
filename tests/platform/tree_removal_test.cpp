/*
 * Drives removeTreeWalk over a directory tree that exists only in memory. A test fills the maps of
 * FakeTree with listings and failures, hands the callbacks from steps() to the walk and then reads
 * calls, which keeps the requests in order as a verb and a path. The cases cover which entries are
 * entered and which are removed as themselves, the order of removal, how the walk goes on after
 * failures, and how paths are joined.
 */
#include "platform/tree_removal.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32_numbers.h"

namespace updater::tree_removal_cases {
namespace {

// The walk with entries Wine cannot make: what each step was asked to do, in order.
struct FakeTree {
    std::map<std::string, std::vector<DirectoryEntry>> directories;
    std::map<std::string, std::uint32_t> failing; // path -> code its removal fails with
    std::vector<std::string> calls;

    // The callbacks capture this, so the tree must stay in place while they are in use. Each
    // records its request before it works out the result, so failed requests appear in calls too.
    TreeRemovalSteps steps() {
        return {
            [this](std::string_view directory) -> Result<std::vector<DirectoryEntry>> {
                calls.push_back("list " + std::string(directory));
                const auto it = directories.find(std::string(directory));
                // A directory without a listing fails instead of reading as empty, so a test makes
                // a folder unlistable by leaving it out of directories.
                if (it == directories.end())
                    return failWin32(errorAccessDenied);
                return it->second;
            },
            [this](std::string_view directory) -> Status {
                calls.push_back("rmdir " + std::string(directory));
                return outcome(directory);
            },
            [this](std::string_view path, std::uint32_t attributes) -> Status {
                // The verb follows the directory bit alone: a junction gives "unlink-dir", while a
                // link to a file, with only the reparse bit, gives "delete".
                calls.push_back((attributes & fileAttributeDirectory ? "unlink-dir " : "delete ") +
                                std::string(path));
                return outcome(path);
            },
        };
    }
    Status outcome(std::string_view path) {
        const auto it = failing.find(std::string(path));
        if (it == failing.end())
            return {};
        return failWin32(it->second);
    }
    bool called(std::string_view call) const {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

constexpr std::uint32_t reparseDirectory = fileAttributeDirectory | fileAttributeReparsePoint;
constexpr EntryAttributes plainDirectory{fileAttributeDirectory, 0};
constexpr std::uint32_t reparseTagCloud1 = 0x9000101A; // IO_REPARSE_TAG_CLOUD_1

TEST(removeTreeWalk, linksAndJunctionsAreRemovedAsThemselvesAndNeverEntered) {
    FakeTree tree;
    tree.directories[R"(C:\t)"] = {
        {"junction", {reparseDirectory, reparseTagMountPoint}},
        {"dirlink", {reparseDirectory, reparseTagSymlink}},
        {"filelink", {fileAttributeReparsePoint, reparseTagSymlink}},
        {"sub", {fileAttributeDirectory, 0}},
        {"f", {fileAttributeReadOnly, 0}},
    };
    tree.directories[R"(C:\t\sub)"] = {{"g", {fileAttributeNormal, 0}}};
    // Would be listed if the walk entered them: it must not.
    tree.directories[R"(C:\t\junction)"] = {{"outside", {fileAttributeNormal, 0}}};
    tree.directories[R"(C:\t\dirlink)"] = {{"outside", {fileAttributeNormal, 0}}};
    ASSERT_TRUE(removeTreeWalk(R"(C:\t)", plainDirectory, tree.steps()));
    // The listing names sub before f, yet f goes first: entries that are not entered are removed
    // before the walk goes down into a subdirectory. Each rmdir follows the directory's contents,
    // because Windows removes only empty directories.
    const std::vector<std::string> expected = {
        R"(list C:\t)",
        R"(unlink-dir C:\t\junction)",
        R"(unlink-dir C:\t\dirlink)",
        R"(delete C:\t\filelink)",
        R"(delete C:\t\f)",
        R"(list C:\t\sub)",
        R"(delete C:\t\sub\g)",
        R"(rmdir C:\t\sub)",
        R"(rmdir C:\t)",
    };
    EXPECT_EQ(tree.calls, expected);
}

TEST(removeTreeWalk, directoryWithAReparsePointThatIsNoLinkIsEnteredAsTheCopyDoes) {
    // A cloud-files placeholder is an ordinary directory to the staged copy; removing it as an
    // entry would fail on its contents and fail a completed update in its clean-up.
    FakeTree tree;
    // The attributes equal those of the junction in the test above. Only the tag differs, so the
    // tag must decide whether the walk enters.
    tree.directories[R"(C:\t)"] = {{"cloud", {reparseDirectory, reparseTagCloud1}}};
    tree.directories[R"(C:\t\cloud)"] = {{"f", {fileAttributeNormal, 0}}};
    ASSERT_TRUE(removeTreeWalk(R"(C:\t)", plainDirectory, tree.steps()));
    const std::vector<std::string> expected = {
        R"(list C:\t)",        R"(list C:\t\cloud)", R"(delete C:\t\cloud\f)",
        R"(rmdir C:\t\cloud)", R"(rmdir C:\t)",
    };
    EXPECT_EQ(tree.calls, expected);
}

TEST(removeTreeWalk, rootThatIsAJunctionOrAFileIsRemovedAsItself) {
    for (const EntryAttributes root : {EntryAttributes{reparseDirectory, reparseTagMountPoint},
                                       EntryAttributes{fileAttributeReadOnly, 0}}) {
        FakeTree tree;
        // The listing is there for both roots, so a walk that wrongly entered one would succeed
        // and show up as extra calls.
        tree.directories[R"(C:\j)"] = {{"outside", {fileAttributeNormal, 0}}};
        ASSERT_TRUE(removeTreeWalk(R"(C:\j)", root, tree.steps()));
        EXPECT_EQ(tree.calls.size(), 1u);
        EXPECT_FALSE(tree.called(R"(list C:\j)"));
    }
}

TEST(removeTreeWalk, goesOnPastFailuresAndReturnsTheFirst) {
    FakeTree tree;
    tree.directories[R"(C:\t)"] = {
        {"a", {fileAttributeDirectory, 0}},
        {"b", {fileAttributeDirectory, 0}},
        {"c", {fileAttributeNormal, 0}},
    };
    tree.directories[R"(C:\t\b)"] = {{"x", {fileAttributeNormal, 0}}};
    // C:\t\a cannot be listed; C:\t\c cannot be deleted, and is met first.
    tree.failing[R"(C:\t\c)"] = errorSharingViolation;
    tree.failing[R"(C:\t\a)"] = errorDirNotEmpty;
    tree.failing[R"(C:\t)"] = errorDirNotEmpty;
    const Status removed = removeTreeWalk(R"(C:\t)", plainDirectory, tree.steps());
    // The failure of c comes before the failed listing of a, so the sharing violation is kept. The
    // root's rmdir is still tried, and its errorDirNotEmpty does not replace the first error.
    EXPECT_EQ(removed, failWin32(errorSharingViolation));
    EXPECT_TRUE(tree.called(R"(delete C:\t\b\x)"));
    EXPECT_TRUE(tree.called(R"(rmdir C:\t\b)"));
    EXPECT_EQ(tree.calls.back(), R"(rmdir C:\t)");
}

TEST(removeTreeWalk, aRootWithATrailingSeparatorGetsNoDoubledOne) {
    FakeTree tree;
    // The root and f must join as C:\f. Adding a separator without looking at the root's end would
    // give C:\\f.
    tree.directories[R"(C:\)"] = {{"f", {fileAttributeNormal, 0}}};
    ASSERT_TRUE(removeTreeWalk(R"(C:\)", plainDirectory, tree.steps()));
    EXPECT_TRUE(tree.called(R"(delete C:\f)"));
}

} // namespace
} // namespace updater::tree_removal_cases
