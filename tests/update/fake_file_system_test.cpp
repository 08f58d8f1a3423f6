// What only the in-memory file system has or shows: failure injection, the journal, listings in
// creation order, and Windows behaviour that Wine does not have. Everything the real file system
// shows as well is in the contract suite (platform/file_system_contract.h), which runs the same
// cases over this fake and over the disk under Wine.
#include "support/fake_file_system.h"

#include <gtest/gtest.h>

namespace updater::testing::fake_file_system_cases {
namespace {

TEST(fakeFileSystem, failOnCountsMatchingCallsOnly) {
    FakeFileSystem fs;
    fs.addDirectory(R"(C:\Data)");
    fs.failOn(FsOp::createDirectories, errorSharingViolation, 2, 2, "data");
    EXPECT_TRUE(fs.createDirectories(R"(C:\Other)"));
    EXPECT_TRUE(fs.createDirectories(R"(C:\Data\1)"));
    EXPECT_EQ(fs.createDirectories(R"(C:\Data\2)").error(), Error::win32(errorSharingViolation));
    EXPECT_EQ(fs.createDirectories(R"(C:\Data\3)").error(), Error::win32(errorSharingViolation));
    EXPECT_TRUE(fs.createDirectories(R"(C:\Data\4)"));
    EXPECT_EQ(fs.journal.front(), R"(createDirectories(C:\Other))");
}

TEST(fakeFileSystem, listingComesInCreationOrderAndWritesLand) {
    FakeFileSystem fs;
    fs.addFile(R"(C:\S\b.dll)", "b");
    fs.addFile(R"(C:\S\A.dll)", "a");
    const auto listing = fs.listDirectory(R"(C:\S)");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 2u);
    EXPECT_EQ((*listing)[0].name, "b.dll");
    EXPECT_EQ((*listing)[1].name, "A.dll");
    auto file = fs.createOrTruncate(R"(C:\S\b.dll)");
    ASSERT_TRUE(file);
    const std::string text = "new";
    ASSERT_TRUE((*file)->write(std::as_bytes(std::span(text))));
    EXPECT_EQ(fs.contentOf(R"(C:\S\b.dll)"), "new");
    EXPECT_EQ(fs.treeBelow(R"(C:\)"),
              (std::vector<std::string>{R"(S\)", R"(S\A.dll)", R"(S\b.dll)"}));
}

TEST(fakeFileSystem, renameOntoAReadOnlyFileIsRefusedAsOnWindows) {
    // MoveFileExW with MOVEFILE_REPLACE_EXISTING fails with 5 on a read-only target; Wine
    // replaces it, so the contract suite cannot hold the fake to this and it is shown here.
    FakeFileSystem fs;
    fs.addFile(R"(C:\Data\new)", "new");
    fs.addFile(R"(C:\Data\old)", "old", fileAttributeReadOnly);
    EXPECT_EQ(fs.rename(R"(C:\Data\new)", R"(C:\Data\old)", Replace::existingFile).error(),
              Error::win32(errorAccessDenied));
    EXPECT_EQ(fs.contentOf(R"(C:\Data\old)"), "old");
    EXPECT_EQ(fs.contentOf(R"(C:\Data\new)"), "new");
}

} // namespace
} // namespace updater::testing::fake_file_system_cases
