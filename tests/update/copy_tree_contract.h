/*
 * Each case builds a staged tree in a fresh scratch, runs copyTree on it through Copy::run, then
 * checks both the returned Status and what stands at the destination. The cases are templates over
 * the scratch type, which supplies the file system under test as well as the calls that build and
 * inspect trees. Nothing here runs by itself: the registration at the end names the cases, and a
 * source file that includes this header instantiates them with its scratch type.
 */
#pragma once
// The staged tree copy's cases that both file systems can show, written once and run over the
// in-memory fake (copy_tree_test.cpp) and over real trees on disk under Wine
// (copy_tree_win_test.cpp); the scratch types are support/fake_scratch.h and
// support/disk_scratch.h. Links, junctions, deduplicated files and other reparse points cannot be
// made under Wine, and failure injection and the journal exist only on the fake: those cases stay
// in copy_tree_test.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_numbers.h"
#include "support/fake_file_system.h"
#include "support/tree.h"
#include "update/copy_tree.h"

namespace updater::testing {

namespace copyContract {

// Fills the string from a linear congruential generator whose unsigned arithmetic wraps modulo
// 2^32, so the same size and seed give the same bytes on each run. The top byte is taken because
// the lowest byte repeats every 256 steps, which could hide a chunk written at the wrong offset.
// Different seeds keep the files of one tree distinguishable.
inline std::string patternOf(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A scratch with the staged directory and the place its copy goes.
template <typename Scratch> struct Copy {
    // Must stay the first member: staged and app are initialised from it, and members are
    // initialised in declaration order.
    Scratch scratch;
    const std::string staged = scratch / "staged";
    const std::string app = scratch / "app";

    Status run() { return copyTree(scratch.files(), staged, app); }
};

} // namespace copyContract

template <typename Scratch> class copyTreeContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(copyTreeContract);

TYPED_TEST_P(copyTreeContract, emptyStagedDirectoryGivesEmptyDestination) {
    copyContract::Copy<TypeParam> copy;
    copy.scratch.makeDirectories(copy.staged);
    ASSERT_TRUE(copy.run());
    // The comparison is exact, so a missing destination fails here, as does any attribute beyond
    // the directory one.
    EXPECT_EQ(copy.scratch.attributesOf(copy.app), fileAttributeDirectory);
    EXPECT_EQ(copy.scratch.treeOf(copy.app), Tree{});
}

TYPED_TEST_P(copyTreeContract, nestedTreeIsCopiedByteForByte) {
    using copyContract::patternOf;
    copyContract::Copy<TypeParam> copy;
    auto& scratch = copy.scratch;
    // The explicit length 6 keeps the NUL bytes, at which a plain literal conversion would stop.
    scratch.makeFile(copy.staged + R"(\app.exe)",
                     std::string("MZ\x90\0\x03\0", 6) + patternOf(70'000, 1));
    // Three full buffers and a remainder of 17 bytes; the next two files cover a length of exactly
    // one buffer and a length of zero.
    scratch.makeFile(copy.staged + R"(\lib\core.dll)", patternOf(3 * copyBufferSize + 17, 2));
    scratch.makeFile(copy.staged + R"(\lib\exact.bin)", patternOf(copyBufferSize, 3));
    scratch.makeFile(copy.staged + R"(\lib\empty.dat)", "");
    // With no file below it, this directory reaches the copy only if directories are created in
    // their own right, not just as parents of files.
    scratch.makeDirectories(copy.staged + R"(\lib\plugins\none)");
    scratch.makeFile(copy.staged + R"(\res\a\b\c\deep.txt)", "deep");
    scratch.makeFile(copy.staged + R"(\res\zh\文本.txt)", "你好");

    ASSERT_TRUE(copy.run());
    const Tree staged = scratch.treeOf(copy.staged);
    // Six files and eight directories, counting the intermediate ones. The fixed count keeps the
    // comparison below from passing on two equally incomplete listings.
    ASSERT_EQ(staged.size(), 14u);
    EXPECT_EQ(scratch.treeOf(copy.app), staged);
}

TYPED_TEST_P(copyTreeContract, onlyTheReadOnlyAttributeOfFilesIsCarried) {
    copyContract::Copy<TypeParam> copy;
    struct Case {
        const char* name;
        std::uint32_t staged;
        std::uint32_t copied; // a new file always carries FILE_ATTRIBUTE_ARCHIVE
    };
    const Case cases[] = {
        {"ro.txt", fileAttributeReadOnly, fileAttributeReadOnly | fileAttributeArchive},
        {"hidden.txt", fileAttributeHidden, fileAttributeArchive},
        {"system.txt", fileAttributeSystem, fileAttributeArchive},
        {"hs.txt", fileAttributeHidden | fileAttributeSystem, fileAttributeArchive},
        {"rohs.txt", fileAttributeReadOnly | fileAttributeHidden | fileAttributeSystem,
         fileAttributeReadOnly | fileAttributeArchive},
    };
    for (const Case& c : cases) {
        const std::string path = copy.staged + "\\" + c.name;
        copy.scratch.makeFile(path, c.name);
        copy.scratch.setAttributes(path, c.staged);
        // Checks that the platform really kept the bits just set; otherwise a hidden or system
        // attribute missing from the copy would prove nothing. The mask ignores other bits, such
        // as archive.
        ASSERT_EQ(copy.scratch.attributesOf(path).value_or(0) & c.staged, c.staged) << c.name;
    }
    ASSERT_TRUE(copy.run());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copy.scratch.attributesOf(copy.app + "\\" + c.name), c.copied);
        EXPECT_EQ(copy.scratch.contentOf(copy.app + "\\" + c.name), c.name);
    }
}

TYPED_TEST_P(copyTreeContract, readOnlyDirectoryGivesOrdinaryDirectory) {
    copyContract::Copy<TypeParam> copy;
    const std::string locked = copy.staged + R"(\locked)";
    copy.scratch.makeFile(locked + R"(\inside.txt)", "inside");
    copy.scratch.setAttributes(locked, fileAttributeReadOnly | fileAttributeHidden);
    if (!(copy.scratch.attributesOf(locked).value_or(0) & fileAttributeReadOnly))
        GTEST_SKIP() << "this platform does not keep the read-only attribute of a directory "
                        "(Wine); the fake's run of this case covers it";
    ASSERT_TRUE(copy.run());
    // Exact equality shows that neither read-only nor hidden was carried over.
    EXPECT_EQ(copy.scratch.attributesOf(copy.app + R"(\locked)"), fileAttributeDirectory);
    EXPECT_EQ(copy.scratch.contentOf(copy.app + R"(\locked\inside.txt)"), "inside");
    // Windows refuses to remove a read-only directory, so the attribute is cleared before the
    // scratch is destroyed.
    copy.scratch.setAttributes(locked, fileAttributeDirectory);
}

TYPED_TEST_P(copyTreeContract, existingFileAtATargetPathIsLeftUntouched) {
    copyContract::Copy<TypeParam> copy;
    copy.scratch.makeFile(copy.staged + R"(\a.txt)", "new");
    copy.scratch.makeFile(copy.staged + R"(\b.txt)", "next");
    copy.scratch.makeFile(copy.app + R"(\a.txt)", "old");
    const Status result = copy.run();
    EXPECT_EQ(result, failWin32(errorFileExists));
    // Comparing the whole tree covers both halves: a.txt keeps its old bytes, and b.txt, which
    // comes later, was never copied.
    EXPECT_EQ(copy.scratch.treeOf(copy.app), (Tree{{"a.txt", "old"}}));
    // The block is discarded at compile time for a scratch that is not in memory, so such a type
    // needs no callsTo.
    if constexpr (TypeParam::inMemory) {
        // Nothing was written, and only the source was opened and closed.
        EXPECT_EQ(copy.scratch.callsTo({FsOp::write, FsOp::closeWriter, FsOp::closeReader}),
                  std::vector<std::string>{"closeReader(" + copy.staged + R"(\a.txt))"});
    }
}

TYPED_TEST_P(copyTreeContract, upperCaseNamesComeFirst) {
    // Where the copy stops on a file already at the target shows the order: whatever comes
    // before the blocked name is copied, whatever comes after is not.
    struct Case {
        const char* blocked;
        const char* other;
        bool otherCopied;
    };
    // 'B' is 0x42 and 'a' is 0x61, so byte order visits B.dll first. Blocking a.dll therefore
    // leaves B.dll copied, while blocking B.dll stops the copy before a.dll. An order that ignored
    // case would reverse both results.
    for (const Case c : {Case{"a.dll", "B.dll", true}, Case{"B.dll", "a.dll", false}}) {
        SCOPED_TRACE(c.blocked);
        copyContract::Copy<TypeParam> copy;
        copy.scratch.makeFile(copy.staged + R"(\B.dll)", "B");
        copy.scratch.makeFile(copy.staged + R"(\a.dll)", "a");
        copy.scratch.makeFile(copy.app + "\\" + c.blocked, "blocked");
        EXPECT_EQ(copy.run(), failWin32(errorFileExists));
        EXPECT_EQ(copy.scratch.exists(copy.app + "\\" + c.other), c.otherCopied);
    }
}

TYPED_TEST_P(copyTreeContract, pathsBeyondTheClassicLimitAreCopied) {
    copyContract::Copy<TypeParam> copy;
    std::string relative;
    // Each round adds a separator and a 40-character name, short enough for one path component.
    // With a staged path of 20 characters, seven rounds give 20 + 7 * 41 = 307. The letter follows
    // the current length: 'a' at 0, 'p' at 41.
    while (copy.staged.size() + relative.size() < 300)
        relative += "\\" + std::string(40, static_cast<char>('a' + relative.size() % 26));
    copy.scratch.makeFile(copy.staged + relative + R"(\deep.bin)",
                          copyContract::patternOf(100'000, 4));
    // The destination name is three letters shorter than the staged one, so its path is checked
    // separately against the 260-character limit.
    ASSERT_GT(copy.app.size() + relative.size(), 260u);

    ASSERT_TRUE(copy.run());
    EXPECT_EQ(copy.scratch.treeOf(copy.app), copy.scratch.treeOf(copy.staged));
    // Equal trees alone would also result if neither listing reached the deep file.
    EXPECT_TRUE(copy.scratch.exists(copy.app + relative + R"(\deep.bin)"));
}

TYPED_TEST_P(copyTreeContract, nonAsciiNamesAreCopied) {
    copyContract::Copy<TypeParam> copy;
    copy.scratch.makeFile(copy.staged + R"(\数据\文件ä.txt)", "中文");
    // The emoji lies outside the Basic Multilingual Plane, so its UTF-16 form is a surrogate pair.
    copy.scratch.makeFile(copy.staged + R"(\Ünïcödé\😀.bin)", copyContract::patternOf(5000, 5));
    copy.scratch.makeFile(copy.staged + R"(\Ελληνικά.dll)", "greek");
    ASSERT_TRUE(copy.run());
    EXPECT_EQ(copy.scratch.treeOf(copy.app), copy.scratch.treeOf(copy.staged));
    EXPECT_EQ(copy.scratch.contentOf(copy.app + R"(\数据\文件ä.txt)"), "中文");
}

TYPED_TEST_P(copyTreeContract, fileWhereADirectoryGoesFailsWithTheCreationError) {
    copyContract::Copy<TypeParam> copy;
    copy.scratch.makeFile(copy.staged + R"(\sub\x.txt)", "x");
    copy.scratch.makeFile(copy.app + R"(\sub)", "in the way");
    // Creating a directory over a file reports a different code from creating a file over a file,
    // which gives errorFileExists in the cases above.
    EXPECT_EQ(copy.run(), failWin32(errorAlreadyExists));
    EXPECT_EQ(copy.scratch.treeOf(copy.app), (Tree{{"sub", "in the way"}}));
}

TYPED_TEST_P(copyTreeContract, rootThatIsAFileIsCopiedToTheDestinationRoot) {
    copyContract::Copy<TypeParam> copy;
    // Here the staged path is itself the file, so the copy has no directory to create or list and
    // app becomes a file.
    copy.scratch.makeFile(copy.staged, "single");
    ASSERT_TRUE(copy.run());
    EXPECT_EQ(copy.scratch.contentOf(copy.app), "single");
    EXPECT_EQ(copy.scratch.attributesOf(copy.app), fileAttributeArchive);
}

// A new TYPED_TEST_P must be listed here too, since googletest treats a defined but unregistered
// case as an error.
REGISTER_TYPED_TEST_SUITE_P(copyTreeContract, emptyStagedDirectoryGivesEmptyDestination,
                            nestedTreeIsCopiedByteForByte, onlyTheReadOnlyAttributeOfFilesIsCarried,
                            readOnlyDirectoryGivesOrdinaryDirectory,
                            existingFileAtATargetPathIsLeftUntouched, upperCaseNamesComeFirst,
                            pathsBeyondTheClassicLimitAreCopied, nonAsciiNamesAreCopied,
                            fileWhereADirectoryGoesFailsWithTheCreationError,
                            rootThatIsAFileIsCopiedToTheDestinationRoot);

} // namespace updater::testing
