// The fake must behave like the Windows calls it stands in for, or tests built on it prove nothing.
#include "support/fake_file_system.h"

#include <gtest/gtest.h>

namespace updater::testing {
namespace {

TEST(fakeFileSystem, renameMovesWholeTreesAndRefusesExistingDirectories) {
    FakeFileSystem fs;
    fs.addFile(R"(C:\Apps\Tool\bin\tool.exe)", "v1");
    fs.addDirectory(R"(C:\Apps\Other)");
    EXPECT_EQ(fs.rename(R"(C:\Apps\Tool)", R"(C:\Apps\Other)", Replace::existingFile).error(),
              Error::win32(errorAccessDenied));
    ASSERT_TRUE(fs.rename(R"(c:\apps\tool)", R"(C:\Apps\Tool.bak)", Replace::existingFile));
    EXPECT_FALSE(fs.exists(R"(C:\Apps\Tool)"));
    EXPECT_EQ(fs.contentOf(R"(C:\Apps\Tool.bak\bin\tool.exe)"), "v1");
    EXPECT_EQ(fs.rename(R"(C:\Apps\Tool)", R"(C:\x)", Replace::existingFile).error(),
              Error::win32(errorFileNotFound));
    EXPECT_EQ(
        fs.rename(R"(C:\Apps\Tool.bak)", R"(C:\Apps\Tool.bak\in)", Replace::existingFile).error(),
        Error::win32(errorInvalidParameter));
}

TEST(fakeFileSystem, missingPathsGiveTheCodesWindowsGives) {
    FakeFileSystem fs;
    fs.addDirectory(R"(C:\Data)");
    EXPECT_EQ(fs.statusFollowingLinks(R"(C:\Data\none)").error(), Error::win32(errorFileNotFound));
    EXPECT_EQ(fs.statusFollowingLinks(R"(C:\Nope\none)").error(), Error::win32(errorPathNotFound));
    EXPECT_EQ(fs.createNew(R"(C:\Nope\f)", false).error(), Error::win32(errorPathNotFound));
    fs.addFile(R"(C:\Data\f)", "x");
    EXPECT_EQ(fs.createNew(R"(C:\Data\F)", false).error(), Error::win32(errorFileExists));
    EXPECT_EQ(fs.createDirectories(R"(C:\Data\f\sub)").error(), Error::win32(errorAlreadyExists));
    ASSERT_TRUE(fs.createDirectories(R"(C:\Data\a\b\c)"));
    EXPECT_TRUE(fs.isDirectory(R"(C:\Data\a\b)"));
}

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

} // namespace
} // namespace updater::testing
