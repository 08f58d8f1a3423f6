// copyTree against real trees on disk under Wine, through systemFileSystem().
//
// Links, junctions, deduplicated files and other reparse points cannot be made under Wine
// (CreateSymbolicLinkW does nothing, FSCTL_SET_REPARSE_POINT fails, and a Linux symbolic link is
// shown as its target without a tag); copy_tree_test.cpp covers them through the fake file
// system. DANGER: never put a Linux symbolic link into a tree a test lets anything remove. Under
// Wine, deleting or renaming a Linux link acts on its target, so removing the scratch tree would
// reach outside it.

#include "update/copy_tree.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater {
namespace {

using testing::ScratchDirectory;

// Every path below `root`, relative to it and sorted; directories end in '\'.
std::vector<std::string> treeBelow(const std::string& root, const std::string& relative = {}) {
    std::vector<std::string> out;
    const std::string directory = relative.empty() ? root : root + "\\" + relative;
    const Result<std::vector<DirectoryEntry>> listing = systemFileSystem().listDirectory(directory);
    EXPECT_TRUE(listing) << directory;
    if (!listing)
        return out;
    for (const DirectoryEntry& entry : *listing) {
        const std::string path = relative.empty() ? entry.name : relative + "\\" + entry.name;
        if (entry.attributes.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.push_back(path + "\\");
            for (std::string& below : treeBelow(root, path))
                out.push_back(std::move(below));
        } else {
            out.push_back(path);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void expectSameTrees(const std::string& source, const std::string& target) {
    const std::vector<std::string> paths = treeBelow(source);
    ASSERT_EQ(treeBelow(target), paths);
    for (const std::string& relative : paths) {
        SCOPED_TRACE(relative);
        if (relative.ends_with('\\'))
            continue;
        const std::optional<std::string> original =
            testing::readWholeFile(source + "\\" + relative);
        ASSERT_TRUE(original);
        EXPECT_EQ(testing::readWholeFile(target + "\\" + relative), original);
    }
}

std::string patternOf(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

void writeFile(const std::string& path, std::string_view bytes) {
    const std::size_t separator = path.rfind('\\');
    ASSERT_TRUE(testing::makeDirectories(path.substr(0, separator))) << path;
    ASSERT_TRUE(testing::writeWholeFile(path, bytes)) << path;
}

void setAttributes(const std::string& path, DWORD attributes) {
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(path).c_str(), attributes)) << path;
}

class copyTreeWin : public ::testing::Test {
  protected:
    ScratchDirectory scratch{"copy-tree"};
    const std::string staged = scratch / "staged";
    const std::string app = scratch / "app";

    void SetUp() override { ASSERT_TRUE(testing::makeDirectories(staged)); }
};

TEST_F(copyTreeWin, emptyTreeGivesEmptyDirectory) {
    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    EXPECT_EQ(testing::attributesOfPath(app) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(treeBelow(app).empty());
}

TEST_F(copyTreeWin, nestedTreeIsCopiedByteForByte) {
    writeFile(staged + R"(\app.exe)", patternOf(70'000, 1));
    writeFile(staged + R"(\lib\core.dll)", patternOf(3 * copyBufferSize + 17, 2));
    writeFile(staged + R"(\lib\exact.bin)", patternOf(copyBufferSize, 3));
    writeFile(staged + R"(\lib\empty.dat)", "");
    writeFile(staged + R"(\res\a\b\c\deep.txt)", "deep");
    ASSERT_TRUE(testing::makeDirectories(staged + R"(\plugins\none)"));

    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    expectSameTrees(staged, app);
}

TEST_F(copyTreeWin, readOnlyFileGivesReadOnlyCopy) {
    writeFile(staged + R"(\ro.txt)", "read only");
    setAttributes(staged + R"(\ro.txt)", FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    EXPECT_EQ(testing::attributesOfPath(app + R"(\ro.txt)"),
              DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE});
    EXPECT_EQ(testing::readWholeFile(app + R"(\ro.txt)"), "read only");
}

TEST_F(copyTreeWin, readOnlyDirectoryGivesOrdinaryDirectory) {
    writeFile(staged + R"(\locked\inside.txt)", "inside");
    setAttributes(staged + R"(\locked)", FILE_ATTRIBUTE_READONLY);
    if (!(testing::attributesOfPath(staged + R"(\locked)") & FILE_ATTRIBUTE_READONLY))
        GTEST_SKIP() << "this platform does not keep the read-only attribute of a directory "
                        "(Wine); copyTree.onlyTheReadOnlyAttributeOfFilesIsCarried covers it";
    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    EXPECT_EQ(testing::attributesOfPath(app + R"(\locked)"), DWORD{FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_EQ(testing::readWholeFile(app + R"(\locked\inside.txt)"), "inside");
    setAttributes(staged + R"(\locked)", FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(copyTreeWin, hiddenAndSystemFilesAreCopiedAsOrdinaryFiles) {
    struct Case {
        const char* name;
        DWORD attributes;
    };
    const Case cases[] = {
        {"hidden.txt", FILE_ATTRIBUTE_HIDDEN},
        {"system.txt", FILE_ATTRIBUTE_SYSTEM},
        {"both.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
    };
    for (const Case& c : cases) {
        writeFile(staged + "\\" + c.name, c.name);
        setAttributes(staged + "\\" + c.name, c.attributes);
        ASSERT_EQ(testing::attributesOfPath(staged + "\\" + c.name) & c.attributes, c.attributes)
            << c.name;
    }
    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::attributesOfPath(app + "\\" + c.name), DWORD{FILE_ATTRIBUTE_ARCHIVE});
        EXPECT_EQ(testing::readWholeFile(app + "\\" + c.name), c.name);
    }
}

TEST_F(copyTreeWin, existingFileAtATargetPathIsLeftUntouched) {
    writeFile(staged + R"(\a.txt)", "new");
    writeFile(app + R"(\a.txt)", "old");
    const Status result = copyTree(systemFileSystem(), staged, app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::win32(errorFileExists));
    EXPECT_EQ(testing::readWholeFile(app + R"(\a.txt)"), "old");
}

TEST_F(copyTreeWin, upperCaseNamesComeFirst) {
    // Where the copy stops on a file already at the target shows the order: whatever comes
    // before the blocked name is copied, whatever comes after is not.
    writeFile(staged + R"(\B.dll)", "B");
    writeFile(staged + R"(\a.dll)", "a");
    struct Case {
        const char* blocked;
        const char* other;
        bool otherCopied;
    };
    for (const Case c : {Case{"a.dll", "B.dll", true}, Case{"B.dll", "a.dll", false}}) {
        SCOPED_TRACE(c.blocked);
        testing::removeEverything(app);
        writeFile(app + "\\" + c.blocked, "blocked");
        const Status result = copyTree(systemFileSystem(), staged, app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(errorFileExists));
        EXPECT_EQ(testing::pathExists(app + "\\" + c.other), c.otherCopied);
    }
}

TEST_F(copyTreeWin, pathsBeyondTheClassicLimitAreCopied) {
    std::string relative;
    while (staged.size() + relative.size() < 300)
        relative += "\\" + std::string(40, static_cast<char>('a' + relative.size() % 26));
    writeFile(staged + relative + R"(\deep.bin)", patternOf(100'000, 4));
    ASSERT_GT(app.size() + relative.size(), 260u);

    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    expectSameTrees(staged, app);
    EXPECT_TRUE(testing::pathExists(app + relative + R"(\deep.bin)"));
}

TEST_F(copyTreeWin, nonAsciiNamesAreCopied) {
    writeFile(staged + R"(\数据\文件ä.txt)", "中文");
    writeFile(staged + R"(\Ünïcödé\😀.bin)", patternOf(5000, 5));
    writeFile(staged + R"(\Ελληνικά.dll)", "greek");
    ASSERT_TRUE(copyTree(systemFileSystem(), staged, app));
    expectSameTrees(staged, app);
    EXPECT_EQ(testing::readWholeFile(app + R"(\数据\文件ä.txt)"), "中文");
}

} // namespace
} // namespace updater
