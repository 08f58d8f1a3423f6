/*
 * Defines a type-parameterized GoogleTest suite that pins down what a FileSystem must answer, down
 * to the exact Win32 error code where callers can tell failures apart. A case builds its own
 * scratch as a local, arranges a small tree, acts through scratch.files() or a handle got from it,
 * then checks the outcome with the scratch's own helpers, so that a wrong answer cannot vouch for
 * itself. No state passes between cases. Handles are declared after the scratch and so are
 * destroyed before it. The registration list at the end must name the cases, and an including
 * source file has to instantiate the suite with a scratch type.
 */
#pragma once
// The file-system contract: every case here runs over the in-memory fake
// (tests/platform/file_system_contract_test.cpp, natively under the sanitizers and under Wine)
// and over the Win32 file system on disk under Wine
// (tests/platform/win32/file_system_contract_test.cpp), so each one also proves that the fake the
// core's tests stand on behaves like the platform. The type parameter is a scratch: a fresh
// directory, the FileSystem under test and helpers that build and read trees around it
// (support/fake_scratch.h, support/disk_scratch.h).
//
// What only one side can show stays with it: failure injection, the journal and the Windows
// behaviour Wine lacks (a rename onto a read-only file) in tests/update/fake_file_system_test.cpp;
// devices, pipes, GetFullPathNameW's own rules and the volume root in
// tests/platform/win32/file_system_test.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan/utf.h"
#include "plan/windows_path.h"
#include "platform/file_system.h"
#include "platform/win32_numbers.h"
#include "support/fake_file_system.h"
#include "support/tree.h"

namespace updater::testing {

namespace contract {

// Used on the error of a result already known to have failed. It checks with EXPECT because a
// fatal ASSERT needs a void function; an error of another kind is therefore recorded as a failure,
// with its text, and the code is still asked for.
inline std::uint32_t win32CodeOf(const Error& error) {
    EXPECT_TRUE(error.isWin32()) << error.text();
    return error.win32Code();
}

// A name of non-ASCII characters, repeated into a path past 260 UTF-16 units.
inline std::string longNonAsciiPath(const std::string& base) {
    // One element is a separator, 22 fixed UTF-16 units and the index, so 24 or 25 units in all.
    // The 14 elements add 14 * 23 + 10 + 2 * 4 = 340 units to the base, past 260 whatever the base
    // is, while a single name stays short enough for a file system's own limit on one element.
    std::string path = base;
    for (int i = 0; i < 14; ++i)
        path += "\\\xE6\x9B\xB4\xE6\x96\xB0-\xC3\xA9l\xC3\xA9ment-0123456789-" + std::to_string(i);
    return path;
}

// Path limits on Windows count UTF-16 units, not bytes. The strings here are UTF-8, where the same
// text is longer: an element of longNonAsciiPath takes six more bytes than units, so size() would
// overstate how far past the limit a path reaches.
inline std::size_t utf16Length(std::string_view text) {
    return utf8ToUtf16(text).size();
}

// Reads until a read gives zero bytes, which is how the end of a file is told. A failed read is
// recorded and ends the loop too, with the part read so far returned, so that a broken reader
// cannot loop for ever on an error.
inline std::string readAll(ReadableFile& file) {
    std::string out;
    std::byte buffer[7]; // small on purpose: several reads per file
    for (;;) {
        const Result<std::size_t> got = file.read(buffer);
        EXPECT_TRUE(got);
        if (!got || *got == 0)
            return out;
        // Just the bytes the read reported are taken. The last piece is usually shorter than the
        // buffer: 12 bytes can arrive as 7 and then 5, and the two bytes left over in the buffer
        // belong to the piece before.
        out.append(reinterpret_cast<const char*>(buffer), *got);
    }
}

// Passes the characters as raw bytes, with no terminator and no newline translation, so the
// content read back can be compared with the same text byte for byte.
inline Status writeText(WritableFile& file, std::string_view text) {
    return file.write(std::as_bytes(std::span(text.data(), text.size())));
}

// Takes the optional that a scratch's attributesOf gives. An empty optional counts as "not a
// directory", so one check covers both an entry that is absent and one that is a file.
inline bool isDirectory(std::optional<std::uint32_t> attributes) {
    return attributes && (*attributes & fileAttributeDirectory);
}

} // namespace contract

// The fixture is empty on purpose of its use: the scratch type reaches a case as TypeParam, and
// the case makes the scratch itself. Anything added here would have to suit both kinds of scratch.
template <typename Scratch> class fileSystemContract : public ::testing::Test {};
// Declares the suite without binding it to a type. A case added below runs only once it is also
// named in the registration at the end of this header.
TYPED_TEST_SUITE_P(fileSystemContract);

// --- fullPath -------------------------------------------------------------------------------

TYPED_TEST_P(fileSystemContract, fullPathResolvesDotsAndSeparatorsLexically) {
    // None of the paths below is created first. The answers must come from the text alone, so a
    // ".." removes the element before it whether or not that element exists.
    TypeParam scratch;
    // The second path has more ".." than elements: both are dropped at the root, giving C:\x. In
    // the last one "." vanishes and ".." takes b away, leaving C:\a\c.
    struct Case {
        std::string_view path;
        std::string_view expected;
    } cases[] = {
        {R"(C:\a\..\b)", R"(C:\b)"},
        {R"(C:\..\..\x)", R"(C:\x)"},
        {R"(C:/a//b)", R"(C:\a\b)"},
        {R"(C:\a\.\b\..\c)", R"(C:\a\c)"},
    };
    for (const Case& c : cases) {
        // Adds the path to the message of a failure inside the loop; without it, a failing row of
        // the table could not be told from the others.
        SCOPED_TRACE(c.path);
        const Result<std::string> full = scratch.files().fullPath(c.path);
        // A fatal check comes before the result is dereferenced, because a failed result holds no
        // value. It ends the whole case, so later rows are not tried after it.
        ASSERT_TRUE(full);
        EXPECT_EQ(*full, c.expected);
    }
}

TYPED_TEST_P(fileSystemContract, fullPathLongerThan260CharactersComesBackWhole) {
    TypeParam scratch;
    // The base has 7 units and the 14 elements 340. With "\x\.." resolved away and "\end" added,
    // the answer has 351 units, so an implementation that answers from a fixed 260-unit buffer
    // would cut it or fail.
    const std::string path = contract::longNonAsciiPath(R"(C:\base)") + R"(\x\..\end)";
    const Result<std::string> full = scratch.files().fullPath(path);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, contract::longNonAsciiPath(R"(C:\base)") + R"(\end)");
    // Guards the premise of the case: if the helper were shortened, the equality above could still
    // hold without a long path having been tried.
    EXPECT_GT(contract::utf16Length(*full), 300u);
}

TYPED_TEST_P(fileSystemContract, fullPathResolvesARelativePathAgainstTheWorkingDirectory) {
    TypeParam scratch;
    std::string expected = scratch.workingDirectory();
    // A working directory that is a volume root already ends in its separator, while another one
    // does not. Adding one blindly would make the expected text hold a doubled separator in the
    // first situation.
    if (!expected.ends_with('\\'))
        expected += '\\';
    const Result<std::string> full = scratch.files().fullPath(R"(sub\file.txt)");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, expected + R"(sub\file.txt)");
}

TYPED_TEST_P(fileSystemContract, fullPathOfTheEmptyTextIsAnErrorEvenThoughItsCodeIsZero) {
    TypeParam scratch;
    const Result<std::string> full = scratch.files().fullPath("");
    // The failure has to be carried by the result itself. A result that judged success by a zero
    // code would take this answer for a path. The value of the code is left unchecked; what is
    // asked is that the error is a Win32 one.
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().isWin32());
}

// --- statusFollowingLinks and attributesOf ----------------------------------------------------

TYPED_TEST_P(fileSystemContract, statusFollowingLinksTellsDirectoriesAndFilesApart) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file.txt", "x");
    scratch.makeDirectories(scratch / "dir");
    // The scratch's own root is among the rows, so a directory that the case did not create is
    // covered as well as a fresh one.
    struct Case {
        std::string path;
        FileKind kind;
    } cases[] = {
        {scratch / "file.txt", FileKind::regular},
        {scratch / "dir", FileKind::directory},
        {scratch.path(), FileKind::directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<FileKind> kind = scratch.files().statusFollowingLinks(c.path);
        ASSERT_TRUE(kind) << contract::win32CodeOf(kind.error());
        EXPECT_EQ(*kind, c.kind);
    }
}

TYPED_TEST_P(fileSystemContract, statusFollowingLinksOfAMissingEntryGivesFileOrPathNotFound) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file.txt", "x");
    // The code depends on which element is wrong. If the parent exists and the last name does not,
    // it is file-not-found; if an element above the last is missing, or is a file as in
    // file.txt\x.txt, it is path-not-found.
    struct Case {
        std::string path;
        std::uint32_t code;
    } cases[] = {
        {scratch / "absent.txt", errorFileNotFound},
        {scratch / R"(absent\x.txt)", errorPathNotFound},
        {scratch / R"(file.txt\x.txt)", errorPathNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<FileKind> kind = scratch.files().statusFollowingLinks(c.path);
        ASSERT_FALSE(kind);
        EXPECT_EQ(contract::win32CodeOf(kind.error()), c.code);
    }
}

TYPED_TEST_P(fileSystemContract, attributesOfReportsTheEntrysOwnAttributes) {
    TypeParam scratch;
    scratch.makeFile(scratch / "plain.txt", "x");
    scratch.makeFile(scratch / "ro.txt", "x");
    scratch.setAttributes(scratch / "ro.txt", fileAttributeReadOnly);
    scratch.makeDirectories(scratch / "dir");

    // Two bits are masked out and compared, not the whole value, because other bits such as the
    // archive one may be set on a plain file. A reparse tag of zero says the entry is no link.
    const Result<EntryAttributes> plain = scratch.files().attributesOf(scratch / "plain.txt");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->attributes & (fileAttributeDirectory | fileAttributeReadOnly), 0u);
    EXPECT_EQ(plain->reparseTag, 0u);
    const Result<EntryAttributes> readOnly = scratch.files().attributesOf(scratch / "ro.txt");
    ASSERT_TRUE(readOnly);
    // Comparing the masked value with the flag itself tests that the bit is set and lets the
    // remaining attributes be whatever they are.
    EXPECT_EQ(readOnly->attributes & fileAttributeReadOnly, fileAttributeReadOnly);
    const Result<EntryAttributes> directory = scratch.files().attributesOf(scratch / "dir");
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->attributes & fileAttributeDirectory, fileAttributeDirectory);

    // The missing entry must fail with a code rather than come back as an entry without
    // attributes, which would look just like the plain file above.
    const Result<EntryAttributes> missing = scratch.files().attributesOf(scratch / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(contract::win32CodeOf(missing.error()), errorFileNotFound);
}

// --- listDirectory --------------------------------------------------------------------------

TYPED_TEST_P(fileSystemContract, listDirectoryListsEveryEntryWithItsAttributesAndNoDotEntries) {
    TypeParam scratch;
    scratch.makeFile(scratch / "b.txt", "b");
    scratch.makeFile(scratch / "A.dll", "a");
    scratch.makeFile(scratch / "\xE4\xB8\xAD\xE6\x96\x87.txt", "z");
    scratch.makeFile(scratch / "ro.txt", "r");
    scratch.setAttributes(scratch / "ro.txt", fileAttributeReadOnly);
    // Two levels are made so that the listing can be shown to stop at the first: "sub" is expected
    // below and "inner" is not.
    scratch.makeDirectories(scratch / R"(sub\inner)");

    const Result<std::vector<DirectoryEntry>> entries =
        scratch.files().listDirectory(scratch.path());
    ASSERT_TRUE(entries) << contract::win32CodeOf(entries.error());
    // The bits that count here. The archive bit, which files get when they are created, is masked
    // away; otherwise the plain files would not compare equal to 0.
    const std::uint32_t kept = fileAttributeDirectory | fileAttributeReadOnly;
    // A map makes the comparison independent of the order in which entries are listed. That order
    // is not part of the contract.
    std::map<std::string, std::uint32_t> found;
    for (const DirectoryEntry& entry : *entries) {
        EXPECT_EQ(entry.attributes.reparseTag, 0u) << entry.name;
        // emplace reports false when the name is already there. A plain assignment would hide an
        // entry listed twice, since the map would look right in the end.
        EXPECT_TRUE(found.emplace(entry.name, entry.attributes.attributes & kept).second)
            << entry.name << " listed twice";
    }
    const std::map<std::string, std::uint32_t> expected = {
        {"A.dll", 0},
        {"b.txt", 0},
        {"ro.txt", fileAttributeReadOnly},
        {"sub", fileAttributeDirectory},
        {"\xE4\xB8\xAD\xE6\x96\x87.txt", 0},
    };
    // Equality of the whole map also catches extra entries: a "." or ".." in the listing would be
    // one more key and fail here.
    EXPECT_EQ(found, expected);
}

TYPED_TEST_P(fileSystemContract, listDirectoryOfAnEmptyDirectoryGivesNoEntries) {
    TypeParam scratch;
    const Result<std::vector<DirectoryEntry>> entries =
        scratch.files().listDirectory(scratch.path());
    ASSERT_TRUE(entries) << contract::win32CodeOf(entries.error());
    // A directory that holds nothing is a success with an empty vector. Callers can tell it from a
    // missing directory, which is an error.
    EXPECT_TRUE(entries->empty());
}

TYPED_TEST_P(fileSystemContract, listDirectoryOfAMissingDirectoryIsAnError) {
    TypeParam scratch;
    const Result<std::vector<DirectoryEntry>> entries =
        scratch.files().listDirectory(scratch / "absent");
    ASSERT_FALSE(entries);
    // Either not-found code is accepted. The caller can rely on the failure and on its being one
    // of the two, not on which of them it is.
    const std::uint32_t code = contract::win32CodeOf(entries.error());
    EXPECT_TRUE(code == errorFileNotFound || code == errorPathNotFound) << code;
}

TYPED_TEST_P(fileSystemContract, listDirectoryTakesATrailingSeparatorAndLongNonAsciiPaths) {
    TypeParam scratch;
    const std::string deep = contract::longNonAsciiPath(scratch.path());
    // Made through the file system under test, so a failure to create long paths stops the case
    // here instead of showing up as a listing problem.
    ASSERT_TRUE(scratch.files().createDirectories(deep));
    scratch.makeFile(deep + "\\\xC3\xA9.txt", "e");
    // The same directory with and without the trailing separator. Both spellings must give the one
    // file, so neither a doubled separator nor the length may change the search.
    for (const std::string& path : {deep, deep + "\\"}) {
        SCOPED_TRACE(path);
        const Result<std::vector<DirectoryEntry>> entries = scratch.files().listDirectory(path);
        ASSERT_TRUE(entries) << contract::win32CodeOf(entries.error());
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0].name, "\xC3\xA9.txt");
    }
}

// --- createDirectories ----------------------------------------------------------------------

TYPED_TEST_P(fileSystemContract, createDirectoriesCreatesEveryMissingLevelAndAcceptsExistingOnes) {
    TypeParam scratch;
    const std::string deep = scratch / R"(a\b\c)";
    ASSERT_TRUE(scratch.files().createDirectories(deep));
    // The levels are checked one by one with the scratch's helper, so success alone is not taken
    // as proof that the parents were made.
    for (const char* level : {"a", R"(a\b)", R"(a\b\c)"})
        EXPECT_TRUE(contract::isDirectory(scratch.attributesOf(scratch / level))) << level;
    EXPECT_TRUE(scratch.files().createDirectories(deep)); // all there already
    // Forward slashes and a trailing separator at once. The levels a and b exist from the first
    // call and are passed over; d alone is new.
    EXPECT_TRUE(scratch.files().createDirectories(scratch / R"(a/b/d/)"));
    EXPECT_TRUE(contract::isDirectory(scratch.attributesOf(scratch / R"(a\b\d)")));
}

TYPED_TEST_P(fileSystemContract, createDirectoriesGivesAlreadyExistsWhereAFileStandsAtALevel) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file", "content");
    // The file stands once at the last level and once two levels above it. Both give the
    // already-exists code, unlike createDirectory and createOrTruncate, where a missing parent is
    // reported as path-not-found.
    for (const std::string& path : {scratch / "file", scratch / R"(file\sub\deeper)"}) {
        SCOPED_TRACE(path);
        const Status made = scratch.files().createDirectories(path);
        ASSERT_FALSE(made);
        EXPECT_EQ(contract::win32CodeOf(made.error()), errorAlreadyExists);
        // Checked in the loop, after the failed call, since a file replaced by a directory on the
        // way would lose its content.
        EXPECT_EQ(scratch.contentOf(scratch / "file"), "content");
    }
}

TYPED_TEST_P(fileSystemContract, createDirectoryMakesOnlyANewOneUnderAnExistingParent) {
    TypeParam scratch;
    ASSERT_TRUE(scratch.files().createDirectory(scratch / "new"));
    EXPECT_TRUE(contract::isDirectory(scratch.attributesOf(scratch / "new")));
    scratch.makeFile(scratch / "file", "content");
    struct Case {
        std::string path;
        std::uint32_t code;
    };
    // Unlike createDirectories, this call makes a single level: an existing directory is an error
    // and not a success, and a missing parent is not filled in. A caller can thus tell that the
    // directory it got is one it made itself.
    for (const Case& c :
         {Case{scratch / "new", errorAlreadyExists}, Case{scratch / "file", errorAlreadyExists},
          Case{scratch / R"(missing\sub)", errorPathNotFound}}) {
        SCOPED_TRACE(c.path);
        const Status made = scratch.files().createDirectory(c.path);
        ASSERT_FALSE(made);
        EXPECT_EQ(contract::win32CodeOf(made.error()), c.code);
    }
    EXPECT_EQ(scratch.contentOf(scratch / "file"), "content");
}

TYPED_TEST_P(fileSystemContract, createDirectoriesPastTheClassicLimitWithNonAsciiNames) {
    TypeParam scratch;
    const std::string deep = contract::longNonAsciiPath(scratch.path());
    // Makes sure the scratch path and the 340 added units really go past the classic limit before
    // the creation is judged.
    ASSERT_GT(contract::utf16Length(deep), 300u);
    ASSERT_TRUE(scratch.files().createDirectories(deep));
    EXPECT_TRUE(contract::isDirectory(scratch.attributesOf(deep)));
}

// --- creating, writing and reading files ----------------------------------------------------

TYPED_TEST_P(fileSystemContract, createOrTruncateCreatesAWritableFileOrCutsAnExistingOne) {
    TypeParam scratch;
    const std::string path = scratch / "file.txt";
    {
        // The file is closed explicitly and the close is asserted, because an error in writing can
        // surface as late as the close, and a destructor has no way to return it.
        Result<std::unique_ptr<WritableFile>> file = scratch.files().createOrTruncate(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(contract::writeText(**file, "a long first content"));
        ASSERT_TRUE((*file)->close());
    }
    // The whole value is compared, so a fresh file must have the archive bit and no other. An
    // absent file fails the comparison too.
    EXPECT_EQ(scratch.attributesOf(path), fileAttributeArchive);
    EXPECT_EQ(scratch.contentOf(path), "a long first content");
    {
        // The second text is shorter than the first on purpose. Five bytes over twenty without
        // cutting would leave "shortg first content", and the check below would show it.
        Result<std::unique_ptr<WritableFile>> file = scratch.files().createOrTruncate(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(contract::writeText(**file, "short"));
        ASSERT_TRUE((*file)->close());
    }
    EXPECT_EQ(scratch.contentOf(path), "short");
}

TYPED_TEST_P(fileSystemContract, creatingAFileWhereItsDirectoryIsMissingGivesPathNotFound) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file", "content");
    // A missing parent and a parent that is a file are treated alike, and both ways of creating a
    // file must agree on the code.
    for (const std::string& path : {scratch / R"(absent\file.txt)", scratch / R"(file\x.txt)"}) {
        SCOPED_TRACE(path);
        const Result<std::unique_ptr<WritableFile>> cut = scratch.files().createOrTruncate(path);
        ASSERT_FALSE(cut);
        EXPECT_EQ(contract::win32CodeOf(cut.error()), errorPathNotFound);
        const Result<std::unique_ptr<WritableFile>> made = scratch.files().createNew(path, false);
        ASSERT_FALSE(made);
        EXPECT_EQ(contract::win32CodeOf(made.error()), errorPathNotFound);
    }
    // Compares the whole tree, so neither call may have created the missing directory or left a
    // stray file behind when it failed.
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"file", "content"}}));
}

TYPED_TEST_P(fileSystemContract, createNewOverAnExistingFileGivesFileExistsAndLeavesItUntouched) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file.txt", "original");
    // Names are compared ignoring case.
    for (const std::string& path : {scratch / "file.txt", scratch / "FILE.Txt"}) {
        SCOPED_TRACE(path);
        const Result<std::unique_ptr<WritableFile>> file = scratch.files().createNew(path, false);
        ASSERT_FALSE(file);
        // This is the file-exists code. createDirectory answers already-exists in the same
        // situation, so code that handles both calls has to know the two values.
        EXPECT_EQ(contract::win32CodeOf(file.error()), errorFileExists);
        EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"file.txt", "original"}}));
    }
}

TYPED_TEST_P(fileSystemContract, createNewOverAnExistingDirectoryGivesFileExists) {
    TypeParam scratch;
    scratch.makeDirectories(scratch / "dir");
    // createNew does not tell a directory from a file in its answer: anything that holds the name
    // gives the same code.
    const Result<std::unique_ptr<WritableFile>> file =
        scratch.files().createNew(scratch / "dir", false);
    ASSERT_FALSE(file);
    EXPECT_EQ(contract::win32CodeOf(file.error()), errorFileExists);
    EXPECT_TRUE(contract::isDirectory(scratch.attributesOf(scratch / "dir")));
}

TYPED_TEST_P(fileSystemContract, createNewGivesAReadOnlyFileItsAttributeAfterTheContentIsWritten) {
    TypeParam scratch;
    const std::string path = scratch / "ro.dll";
    // The flag asks for a read-only file. The handle must still take the content afterwards, so
    // the attribute cannot be something that blocks the creator's own writes.
    Result<std::unique_ptr<WritableFile>> file = scratch.files().createNew(path, true);
    ASSERT_TRUE(file) << contract::win32CodeOf(file.error());
    // The attribute does not bind the handle that creates the file.
    ASSERT_TRUE(contract::writeText(**file, "payload"));
    ASSERT_TRUE((*file)->close());
    // Read after the close, when the attribute must be in place together with the archive bit. The
    // second half of the case shows that false leaves the read-only bit out.
    EXPECT_EQ(scratch.attributesOf(path), fileAttributeReadOnly | fileAttributeArchive);
    EXPECT_EQ(scratch.contentOf(path), "payload");

    Result<std::unique_ptr<WritableFile>> plain =
        scratch.files().createNew(scratch / "plain.dll", false);
    ASSERT_TRUE(plain);
    ASSERT_TRUE((*plain)->close());
    EXPECT_EQ(scratch.attributesOf(scratch / "plain.dll"), fileAttributeArchive);
}

TYPED_TEST_P(fileSystemContract, filesTakeEverythingWrittenAndReportASecondClose) {
    TypeParam scratch;
    const std::string path = scratch / "big.bin";
    // 3 MiB and 17 bytes, 3145745 in all: large enough to need care with partial writes, and not a
    // multiple of any usual buffer size, so a last short piece has to be handled.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // Since 251 is prime, the values run through 0 to 250 once in 251 bytes and then repeat. A
    // lost, doubled or swapped block of a power-of-two size shifts the pattern and breaks the
    // comparison, which a constant fill would not show.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    Result<std::unique_ptr<WritableFile>> file = scratch.files().createNew(path, false);
    ASSERT_TRUE(file);
    ASSERT_TRUE(contract::writeText(**file, content));
    ASSERT_TRUE((*file)->close());
    // The second close must be a reported error with no other effect: the content is checked after
    // it. A reader is held to the same rule below.
    const Status writerClosedAgain = (*file)->close();
    ASSERT_FALSE(writerClosedAgain);
    EXPECT_EQ(contract::win32CodeOf(writerClosedAgain.error()), errorInvalidHandle);
    EXPECT_EQ(scratch.contentOf(path), content);

    Result<std::unique_ptr<ReadableFile>> reader = scratch.files().openForReading(path);
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->close());
    const Status readerClosedAgain = (*reader)->close();
    ASSERT_FALSE(readerClosedAgain);
    EXPECT_EQ(contract::win32CodeOf(readerClosedAgain.error()), errorInvalidHandle);
}

TYPED_TEST_P(fileSystemContract,
             openForReadingGivesTheLengthAndReadsTheWholeContentInPiecesEndingWithZero) {
    TypeParam scratch;
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The directories of this path were not made before, so the case leans on makeFile building
    // the missing parents. The long path is thereby tried for opening as well.
    const std::string path = contract::longNonAsciiPath(scratch.path()) + "\\r.txt";
    scratch.makeFile(path, content);
    scratch.makeFile(scratch / "empty", "");
    Result<std::unique_ptr<ReadableFile>> file = scratch.files().openForReading(path);
    ASSERT_TRUE(file) << contract::win32CodeOf(file.error());
    // The size is asked before and after reading. It is the length of the file, 36 here, and not
    // the count of bytes still to be read, so reading must not change it.
    EXPECT_EQ((*file)->size(), content.size());
    EXPECT_EQ(contract::readAll(**file), content);
    EXPECT_EQ((*file)->size(), content.size());
    EXPECT_TRUE((*file)->close());

    Result<std::unique_ptr<ReadableFile>> empty = scratch.files().openForReading(scratch / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->size(), 0u);
    // An empty file opens as usual and gives zero at its first read. Zero is the end and not an
    // error.
    EXPECT_EQ(contract::readAll(**empty), "");
    EXPECT_TRUE((*empty)->close());
}

TYPED_TEST_P(fileSystemContract, openForReadingOfAMissingFileOrADirectoryFails) {
    TypeParam scratch;
    scratch.makeDirectories(scratch / "dir");
    // Opening a directory this way is refused with access-denied. This differs from openFile on a
    // handle or by path, which opens whatever carries the name and leaves the caller to look at
    // its attributes.
    struct Case {
        std::string path;
        std::uint32_t code;
    } cases[] = {
        {scratch / "absent", errorFileNotFound},
        {scratch / R"(absent\x)", errorPathNotFound},
        {scratch / "dir", errorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<std::unique_ptr<ReadableFile>> file = scratch.files().openForReading(c.path);
        ASSERT_FALSE(file);
        EXPECT_EQ(contract::win32CodeOf(file.error()), c.code);
    }
}

// --- removePath -----------------------------------------------------------------------------

TYPED_TEST_P(fileSystemContract, removePathRemovesAFileAnEmptyDirectoryAndAReadOnlyFile) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file", "x");
    scratch.makeDirectories(scratch / "dir");
    scratch.makeFile(scratch / "ro", "x");
    scratch.setAttributes(scratch / "ro", fileAttributeReadOnly);
    // The read-only attribute does not protect a file from removePath. An implementation on Win32
    // has to deal with the attribute itself, because a plain delete of such a file is refused
    // there.
    for (const std::string& path : {scratch / "file", scratch / "dir", scratch / "ro"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(scratch.files().removePath(path));
        EXPECT_FALSE(scratch.exists(path));
    }
}

TYPED_TEST_P(fileSystemContract, removePathLeavesANonEmptyDirectoryAndGivesDirectoryNotEmpty) {
    TypeParam scratch;
    scratch.makeFile(scratch / R"(dir\inside)", "x");
    // One call removes one entry. Content is left alone and reported, and a caller that wants it
    // gone uses removeTree.
    const Status removed = scratch.files().removePath(scratch / "dir");
    ASSERT_FALSE(removed);
    EXPECT_EQ(contract::win32CodeOf(removed.error()), errorDirNotEmpty);
    EXPECT_EQ(scratch.contentOf(scratch / R"(dir\inside)"), "x");
}

TYPED_TEST_P(fileSystemContract, removePathOfAMissingPathGivesFileNotFound) {
    TypeParam scratch;
    // A missing entry is an error here, whereas removeTree counts it as success. The difference
    // matters when one call is exchanged for the other.
    const Status removed = scratch.files().removePath(scratch / "absent");
    ASSERT_FALSE(removed);
    EXPECT_EQ(contract::win32CodeOf(removed.error()), errorFileNotFound);
}

TYPED_TEST_P(fileSystemContract, removePathOfAnEntryHeldOpenGivesSharingViolation) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file", "x");
    scratch.makeDirectories(scratch / "dir");
    for (const std::string& path : {scratch / "file", scratch / "dir"}) {
        SCOPED_TRACE(path);
        // The type of the hold differs between the scratches, hence auto. valid() is asserted
        // because without a real hold the removal would succeed and the failure would point at the
        // wrong place.
        auto held = scratch.holdOpen(path);
        ASSERT_TRUE(held.valid());
        const Status removed = scratch.files().removePath(path);
        ASSERT_FALSE(removed);
        EXPECT_EQ(contract::win32CodeOf(removed.error()), errorSharingViolation);
        EXPECT_TRUE(scratch.exists(path));
        // After the release the same call must succeed, which proves that the hold alone stood in
        // the way and that the refused attempt left nothing behind.
        held.reset();
        EXPECT_TRUE(scratch.files().removePath(path));
    }
}

// --- removeTree -----------------------------------------------------------------------------

template <typename Scratch> void buildTree(Scratch& scratch, const std::string& root) {
    // Shared by the removeTree cases. The tree has nine entries below the root: three directories,
    // one of them empty, and six files at different depths, two of them read-only. Cases that list
    // what is left depend on this shape.
    scratch.makeDirectories(root + R"(\sub\deeper)");
    scratch.makeDirectories(root + R"(\empty)");
    // The content of a file is its own path below the root, leading separator included, so an
    // expected tree can be written down without a separate table of contents.
    for (const char* name : {R"(\a.txt)", R"(\sub\b.txt)", R"(\sub\deeper\c.txt)",
                             "\\sub\\\xE4\xB8\xAD.txt", R"(\ro.txt)", R"(\sub\deeper\ro.dll)"})
        scratch.makeFile(root + name, name);
    // Set after the files have been written, as the attribute would get in the way of writing
    // them. One of the two lies at the deepest level, so the attribute has to be handled there and
    // not just at the top.
    for (const char* name : {R"(\ro.txt)", R"(\sub\deeper\ro.dll)"})
        scratch.setAttributes(root + name, fileAttributeReadOnly);
}

TYPED_TEST_P(fileSystemContract, removeTreeRemovesAWholeTreeWithReadOnlyFiles) {
    TypeParam scratch;
    const std::string root = scratch / "root";
    buildTree(scratch, root);
    ASSERT_TRUE(scratch.files().removeTree(root));
    EXPECT_FALSE(scratch.exists(root));
    // The removal ends at the root it was given: the directory above must still stand.
    EXPECT_TRUE(scratch.exists(scratch.path()));
}

TYPED_TEST_P(fileSystemContract, removeTreeRemovesALongNonAsciiTree) {
    TypeParam scratch;
    const std::string root = scratch / "root";
    const std::string deep = contract::longNonAsciiPath(root);
    ASSERT_TRUE(scratch.files().createDirectories(deep));
    scratch.makeFile(deep + R"(\f.txt)", "x");
    // The root's own path may be short; it is the descent that goes past 260 units. Paths built on
    // the way down have to stay usable at that length.
    ASSERT_TRUE(scratch.files().removeTree(root));
    EXPECT_FALSE(scratch.exists(root));
}

TYPED_TEST_P(fileSystemContract, removeTreeCountsAMissingPathAsRemovedAndRemovesAFileRoot) {
    TypeParam scratch;
    // The goal "nothing is there" is already met, so this is a success, also when the parent is
    // missing and the underlying code would be path-not-found. Removing twice is therefore
    // harmless.
    EXPECT_TRUE(scratch.files().removeTree(scratch / "absent"));
    EXPECT_TRUE(scratch.files().removeTree(scratch / R"(absent\deeper)"));
    scratch.makeFile(scratch / "ro", "x");
    scratch.setAttributes(scratch / "ro", fileAttributeReadOnly);
    // The root may be a file, even a read-only one. A caller need not find out what the path is
    // before asking for its removal.
    EXPECT_TRUE(scratch.files().removeTree(scratch / "ro"));
    EXPECT_FALSE(scratch.exists(scratch / "ro"));
}

TYPED_TEST_P(fileSystemContract, removeTreeGoesOnPastAFileHeldOpenAndReportsTheFailure) {
    TypeParam scratch;
    const std::string root = scratch / "root";
    buildTree(scratch, root);
    // The held file sits in the middle of the tree, with siblings and a deeper directory beside
    // it, so stopping at the first failure would leave more than the tree expected below.
    auto held = scratch.holdOpen(root + R"(\sub\b.txt)");
    ASSERT_TRUE(held.valid());
    const Status removed = scratch.files().removeTree(root);
    ASSERT_FALSE(removed);
    // The held file is the cause and its code is what comes back, not the directory-not-empty that
    // "sub" and the root would give in consequence.
    EXPECT_EQ(contract::win32CodeOf(removed.error()), errorSharingViolation);
    // Only the held file and the directories above it are left.
    EXPECT_EQ(scratch.treeOf(root),
              (Tree{{"sub", directoryInTree}, {R"(sub\b.txt)", R"(\sub\b.txt)"}}));
    held.reset();
    // A second attempt starts from the half-removed tree and finishes it, so a caller can simply
    // try again once the holder has let go.
    EXPECT_TRUE(scratch.files().removeTree(root));
    EXPECT_FALSE(scratch.exists(root));
}

// --- handles ---------------------------------------------------------------------------------

namespace contract {

// Opens a directory and gives ownership of the handle to the caller. On failure it records the
// path and code and returns null, so the cases assert the pointer before using it; the helper
// cannot end the case itself, as it returns a value.
inline std::unique_ptr<DirectoryHandle> held(FileSystem& files, std::string_view path,
                                             DirectoryAccess access = DirectoryAccess::list) {
    Result<std::unique_ptr<DirectoryHandle>> directory = files.openDirectory(path, access);
    EXPECT_TRUE(directory) << path << " " << (directory ? 0 : win32CodeOf(directory.error()));
    return directory ? std::move(*directory) : nullptr;
}

// Asks the open handle and not a path, so the answer is about the object held, whatever its name
// has become. On failure it records the error and gives a value-initialized identity, which keeps
// the caller running.
inline FileIdentity identityThrough(DirectoryHandle& directory) {
    const Result<EntryInformation> information = directory.information();
    EXPECT_TRUE(information);
    return information ? information->identity : FileIdentity{};
}

} // namespace contract

TYPED_TEST_P(fileSystemContract, openDirectoryOpensOnlyADirectoryAndTellsWhatItHolds) {
    TypeParam scratch;
    scratch.makeDirectories(scratch / "dir");
    scratch.makeFile(scratch / "file", "x");
    const auto directory = contract::held(scratch.files(), scratch / "dir");
    ASSERT_TRUE(directory);
    const Result<EntryInformation> information = directory->information();
    ASSERT_TRUE(information);
    EXPECT_EQ(information->attributes.attributes & fileAttributeDirectory, fileAttributeDirectory);
    EXPECT_EQ(information->attributes.reparseTag, 0u);
    // The identity by path and the one from the handle must be the same value, since code may
    // record one and compare it with the other later.
    EXPECT_EQ(scratch.files().identityOf(scratch / "dir"), information->identity);
    // A file gives the code for "not a directory", which stays apart from the two not-found codes.
    // A caller can thus tell a wrong kind of entry from an absent one.
    struct Case {
        std::string path;
        std::uint32_t code;
    } cases[] = {
        {scratch / "file", errorDirectory},
        {scratch / "absent", errorFileNotFound},
        {scratch / R"(absent\deeper)", errorPathNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<std::unique_ptr<DirectoryHandle>> opened =
            scratch.files().openDirectory(c.path, DirectoryAccess::list);
        ASSERT_FALSE(opened);
        EXPECT_EQ(contract::win32CodeOf(opened.error()), c.code);
    }
}

TYPED_TEST_P(fileSystemContract, aHeldDirectoryListsEachEntryWithTheIdentityItsOwnHandleGives) {
    TypeParam scratch;
    const std::string root = contract::longNonAsciiPath(scratch / "root");
    scratch.makeFile(root + "\\b.txt", "b");
    scratch.makeFile(root + "\\ro.txt", "r");
    scratch.setAttributes(root + "\\ro.txt", fileAttributeReadOnly);
    scratch.makeFile(root + "\\\xE4\xB8\xAD\\inner.txt", "i");
    const auto directory = contract::held(scratch.files(), root);
    ASSERT_TRUE(directory);
    const Result<std::vector<DirectoryEntry>> entries = directory->list();
    ASSERT_TRUE(entries) << contract::win32CodeOf(entries.error());
    // A listed entry carries a file index but no volume serial. The serial is taken from the
    // directory's own handle, and the two together form the identity that can be compared with
    // what identityOf gives.
    const std::uint32_t serial = contract::identityThrough(*directory).volumeSerial;
    std::map<std::string, std::uint32_t> found;
    for (const DirectoryEntry& entry : *entries) {
        SCOPED_TRACE(entry.name);
        found[entry.name] =
            entry.attributes.attributes & (fileAttributeDirectory | fileAttributeReadOnly);
        const FileIdentity listed{serial, entry.fileIndex};
        // Three sources have to agree for one entry: the listing, the lookup by path, and the
        // handle opened on the child below.
        EXPECT_EQ(scratch.files().identityOf(root + "\\" + entry.name), listed);
        // What each child's own handle says: the entry the listing named.
        if (entry.attributes.attributes & fileAttributeDirectory) {
            Result<std::unique_ptr<DirectoryHandle>> child =
                directory->openDirectory(entry.name, DirectoryAccess::list);
            ASSERT_TRUE(child);
            EXPECT_EQ(contract::identityThrough(**child), listed);
        } else {
            Result<std::unique_ptr<ReadableFile>> child = directory->openFile(entry.name);
            ASSERT_TRUE(child);
            const Result<EntryInformation> information = (*child)->information();
            ASSERT_TRUE(information);
            EXPECT_EQ(information->identity, listed);
            // The read-only bit in the listing has to match what the open file reports, so a
            // decision taken from the listing holds for the file itself.
            EXPECT_EQ(information->attributes.attributes & fileAttributeReadOnly,
                      entry.attributes.attributes & fileAttributeReadOnly);
            EXPECT_TRUE((*child)->close());
        }
    }
    // Proves that the loop did meet the three expected entries. If the listing came back empty,
    // the checks inside the loop would not have run at all.
    EXPECT_EQ(found,
              (std::map<std::string, std::uint32_t>{{"b.txt", 0},
                                                    {"ro.txt", fileAttributeReadOnly},
                                                    {"\xE4\xB8\xAD", fileAttributeDirectory}}));
}

TYPED_TEST_P(fileSystemContract, childrenAreOpenedByTheirNameAloneAndAsWhatTheyAre) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file.txt", "file content");
    scratch.makeDirectories(scratch / R"(dir\inner)");
    const auto directory = contract::held(scratch.files(), scratch.path());
    ASSERT_TRUE(directory);

    // The name is looked up ignoring case, as paths are: the file was made as file.txt. Its 12
    // bytes are the length of "file content".
    Result<std::unique_ptr<ReadableFile>> file = directory->openFile("FILE.TXT");
    ASSERT_TRUE(file) << contract::win32CodeOf(file.error());
    EXPECT_EQ((*file)->size(), 12u);
    EXPECT_EQ(contract::readAll(**file), "file content");
    EXPECT_TRUE((*file)->close());
    // A directory opened for reading says what it is; its bytes are nobody's to copy.
    Result<std::unique_ptr<ReadableFile>> notAFile = directory->openFile("dir");
    ASSERT_TRUE(notAFile) << contract::win32CodeOf(notAFile.error());
    const Result<EntryInformation> what = (*notAFile)->information();
    ASSERT_TRUE(what);
    EXPECT_EQ(what->attributes.attributes & fileAttributeDirectory, fileAttributeDirectory);
    EXPECT_TRUE((*notAFile)->close());
    // The same by path, for a root that is a file.
    Result<std::unique_ptr<ReadableFile>> byPath = scratch.files().openFile(scratch / "file.txt");
    ASSERT_TRUE(byPath);
    EXPECT_EQ(contract::readAll(**byPath), "file content");
    EXPECT_TRUE((*byPath)->close());

    // Expected codes for opening one name in both ways. A zero in fileCode marks a name that does
    // open as a file, so there is no error to compare.
    struct Case {
        std::string name;
        std::uint32_t directoryCode;
        std::uint32_t fileCode;
    } cases[] = {
        {"absent", errorFileNotFound, errorFileNotFound},
        {"file.txt", errorDirectory, 0},
        {"", errorInvalidName, errorInvalidName},
        {".", errorInvalidName, errorInvalidName},
        {"..", errorInvalidName, errorInvalidName},
        {R"(dir\inner)", errorInvalidName, errorInvalidName},
        {"dir/inner", errorInvalidName, errorInvalidName},
        {"file.txt:stream", errorInvalidName, errorInvalidName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::unique_ptr<DirectoryHandle>> asDirectory =
            directory->openDirectory(c.name, DirectoryAccess::list);
        ASSERT_FALSE(asDirectory);
        EXPECT_EQ(contract::win32CodeOf(asDirectory.error()), c.directoryCode);
        // file.txt is a real file and its opening was covered above, so this row checks the
        // directory side alone.
        if (c.fileCode == 0)
            continue;
        const Result<std::unique_ptr<ReadableFile>> asFile = directory->openFile(c.name);
        ASSERT_FALSE(asFile);
        EXPECT_EQ(contract::win32CodeOf(asFile.error()), c.fileCode);
    }
}

TYPED_TEST_P(fileSystemContract, aHandleReachesWhatItOpenedWhateverIsRenamedOrPutInItsPlace) {
    TypeParam scratch;
    scratch.makeFile(scratch / R"(dir\original.txt)", "original");
    const auto directory = contract::held(scratch.files(), scratch / "dir");
    ASSERT_TRUE(directory);
    const FileIdentity opened = contract::identityThrough(*directory);
    // The rename succeeds while the handle is open, so a directory held for listing does not pin
    // its name. Afterwards a new directory takes over the old name with different content.
    ASSERT_TRUE(scratch.files().rename(scratch / "dir", scratch / "moved", Replace::nothing));
    scratch.makeFile(scratch / R"(dir\impostor.txt)", "impostor");

    // Identity, listing and opening of children must all follow the directory that was opened, now
    // called "moved", and not the one standing at the old path.
    EXPECT_EQ(contract::identityThrough(*directory), opened);
    const Result<std::vector<DirectoryEntry>> entries = directory->list();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "original.txt");
    Result<std::unique_ptr<ReadableFile>> file = directory->openFile("original.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(contract::readAll(**file), "original");
    EXPECT_TRUE((*file)->close());
    // The new file is visible by path but not through the handle. Resolving children by joining
    // the remembered path with the name would find it and fail this check.
    const Result<std::unique_ptr<ReadableFile>> impostor = directory->openFile("impostor.txt");
    ASSERT_FALSE(impostor);
    EXPECT_EQ(contract::win32CodeOf(impostor.error()), errorFileNotFound);
}

TYPED_TEST_P(fileSystemContract, aFileOpenedAsItselfSharesReadingAlone) {
    TypeParam scratch;
    const std::string path = scratch / "file.txt";
    scratch.makeFile(path, "bytes");
    const auto directory = contract::held(scratch.files(), scratch.path());
    ASSERT_TRUE(directory);
    {
        Result<std::unique_ptr<ReadableFile>> file = directory->openFile("file.txt");
        ASSERT_TRUE(file);
        // Nobody may write, cut, rename or delete it meanwhile; reading it stays possible.
        const Result<std::unique_ptr<WritableFile>> cut = scratch.files().createOrTruncate(path);
        ASSERT_FALSE(cut);
        EXPECT_EQ(contract::win32CodeOf(cut.error()), errorSharingViolation);
        const Status removed = scratch.files().removePath(path);
        ASSERT_FALSE(removed);
        EXPECT_EQ(contract::win32CodeOf(removed.error()), errorSharingViolation);
        const Status moved = scratch.files().rename(path, scratch / "moved", Replace::nothing);
        ASSERT_FALSE(moved);
        EXPECT_EQ(contract::win32CodeOf(moved.error()), errorSharingViolation);
        // A second reader is let in, and closing it must not disturb the first, whose content is
        // read in full afterwards.
        Result<std::unique_ptr<ReadableFile>> reader = scratch.files().openForReading(path);
        ASSERT_TRUE(reader);
        EXPECT_TRUE((*reader)->close());
        EXPECT_EQ(contract::readAll(**file), "bytes");
        EXPECT_TRUE((*file)->close());
    }
    // A file open for writing cannot be opened so.
    Result<std::unique_ptr<WritableFile>> writer = scratch.files().createOrTruncate(path);
    ASSERT_TRUE(writer);
    const Result<std::unique_ptr<ReadableFile>> refused = directory->openFile("file.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(contract::win32CodeOf(refused.error()), errorSharingViolation);
    ASSERT_TRUE((*writer)->close());
    // Works again once the writer is closed. The handle belongs to a temporary and is released at
    // the end of the statement.
    EXPECT_TRUE(directory->openFile("file.txt"));
}

TYPED_TEST_P(fileSystemContract, removeTakesAChildAsItselfAndRemoveSelfTheDirectoryHeld) {
    TypeParam scratch;
    scratch.makeFile(scratch / "file", "x");
    scratch.makeFile(scratch / "ro", "x");
    scratch.setAttributes(scratch / "ro", fileAttributeReadOnly);
    scratch.makeDirectories(scratch / "empty");
    scratch.makeFile(scratch / R"(full\inside)", "x");
    scratch.makeFile(scratch / "held", "x");
    const auto directory = contract::held(scratch.files(), scratch.path());
    ASSERT_TRUE(directory);
    // A file, a read-only file and an empty directory go through the same call by name; the caller
    // does not have to say which kind it means.
    for (const char* name : {"file", "ro", "empty"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(directory->remove(name));
        EXPECT_FALSE(scratch.exists(scratch / name));
    }
    // Stays held to the end of the case, so the "held" row and the existence check after the loop
    // both see it in use.
    auto holding = scratch.holdOpen(scratch / "held");
    ASSERT_TRUE(holding.valid());
    struct Case {
        const char* name;
        std::uint32_t code;
    } cases[] = {
        {"full", errorDirNotEmpty},
        {"absent", errorFileNotFound},
        {"held", errorSharingViolation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status removed = directory->remove(c.name);
        ASSERT_FALSE(removed);
        EXPECT_EQ(contract::win32CodeOf(removed.error()), c.code);
    }
    // Refused removals must leave the entries as they were, including the content of the directory
    // that was not empty.
    EXPECT_TRUE(scratch.exists(scratch / R"(full\inside)"));
    EXPECT_TRUE(scratch.exists(scratch / "held"));

    // Only a handle opened for removal removes the directory it holds, and only once it is empty.
    auto listing = contract::held(scratch.files(), scratch / "full");
    ASSERT_TRUE(listing);
    // Tried while "full" still has a file in it. The answer is access-denied and not
    // directory-not-empty, so the right to remove is judged before the content.
    const Status refused = listing->removeSelf();
    ASSERT_FALSE(refused);
    EXPECT_EQ(contract::win32CodeOf(refused.error()), errorAccessDenied);
    // Released before the directory is opened again for removal, so that no other handle of this
    // case on "full" is left when it is taken away.
    listing.reset();
    auto removing = contract::held(scratch.files(), scratch / "full", DirectoryAccess::remove);
    ASSERT_TRUE(removing);
    const Status notEmpty = removing->removeSelf();
    ASSERT_FALSE(notEmpty);
    EXPECT_EQ(contract::win32CodeOf(notEmpty.error()), errorDirNotEmpty);
    // A handle opened for removal also serves to remove children, so a directory can be emptied
    // and then removed through one handle, without going back to its path.
    EXPECT_TRUE(removing->remove("inside"));
    EXPECT_TRUE(removing->removeSelf());
    // On Windows an entry marked for deletion can keep its name until the last handle to it is
    // closed. The handle is let go first, so the check below sees the final state.
    removing.reset();
    EXPECT_FALSE(scratch.exists(scratch / "full"));
}

// --- rename ---------------------------------------------------------------------------------

TYPED_TEST_P(fileSystemContract, renameMovesADirectoryWithItsContent) {
    TypeParam scratch;
    scratch.makeFile(scratch / R"(from\sub\f.txt)", "x");
    // The source named in another case: names are compared ignoring case.
    ASSERT_TRUE(
        scratch.files().rename(scratch / "FROM", scratch / "\xE6\x96\xB0", Replace::nothing));
    // The new name is stored as given, while the directories and files below keep theirs. The old
    // name must be gone, as the tree is compared whole.
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"\xE6\x96\xB0", directoryInTree},
                                                    {"\xE6\x96\xB0\\sub", directoryInTree},
                                                    {"\xE6\x96\xB0\\sub\\f.txt", "x"}}));
}

TYPED_TEST_P(fileSystemContract, renameReplacesAnExistingFile) {
    TypeParam scratch;
    scratch.makeFile(scratch / "new", "new");
    scratch.makeFile(scratch / "old", "old");
    ASSERT_TRUE(scratch.files().rename(scratch / "new", scratch / "old", Replace::existingFile));
    // One entry is left, with the name of the target and the content of the source.
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"old", "new"}}));
}

TYPED_TEST_P(fileSystemContract, renameNeverReplacesADirectory) {
    TypeParam scratch;
    scratch.makeDirectories(scratch / "a");
    scratch.makeDirectories(scratch / "b");
    scratch.makeFile(scratch / "f", "f");
    // Both kinds of source are refused, even though b is empty and replacing is asked for:
    // Replace::existingFile covers files and nothing else.
    for (const std::string& from : {scratch / "a", scratch / "f"}) {
        SCOPED_TRACE(from);
        const Status moved = scratch.files().rename(from, scratch / "b", Replace::existingFile);
        ASSERT_FALSE(moved);
        EXPECT_EQ(contract::win32CodeOf(moved.error()), errorAccessDenied);
        EXPECT_TRUE(scratch.exists(from));
    }
}

TYPED_TEST_P(fileSystemContract, renameWithoutReplacingLeavesWhatStandsAtTheTarget) {
    TypeParam scratch;
    scratch.makeFile(scratch / R"(dir\f)", "old");
    scratch.makeFile(scratch / "file", "file");
    scratch.makeFile(scratch / "other", "other");
    // A directory onto a file, and a file onto a file: both refused, both left as they were.
    for (const std::string& from : {scratch / "dir", scratch / "other"}) {
        SCOPED_TRACE(from);
        const Status moved = scratch.files().rename(from, scratch / "file", Replace::nothing);
        ASSERT_FALSE(moved);
        EXPECT_EQ(contract::win32CodeOf(moved.error()), errorAlreadyExists);
    }
    EXPECT_EQ(
        scratch.treeOf(scratch.path()),
        (Tree{
            {"dir", directoryInTree}, {R"(dir\f)", "old"}, {"file", "file"}, {"other", "other"}}));
}

TYPED_TEST_P(fileSystemContract, longPathSpellsEachElementAsMadeAndFailsForAMissingOne) {
    // Short names are in tests/platform/win32/file_system_test.cpp (a folder Wine gave one) and
    // in the fake's cases (tests/plan/validate_test.cpp).
    TypeParam scratch;
    scratch.makeFile(scratch / R"(Dir\File.txt)", "x");
    // The answer has the spelling given when the entries were made, not the one in the question.
    // The first line asks with the right spelling, the second with a different case in both
    // elements and must get the same text.
    EXPECT_EQ(scratch.files().longPath(scratch / R"(Dir\File.txt)"), scratch / R"(Dir\File.txt)");
    EXPECT_EQ(scratch.files().longPath(scratch / R"(DIR\file.TXT)"), scratch / R"(Dir\File.txt)");
    EXPECT_EQ(scratch.files().longPath(scratch / "Dir"), scratch / "Dir");
    const std::string deep = contract::longNonAsciiPath(scratch / "Dir");
    ASSERT_TRUE(scratch.files().createDirectories(deep));
    // The elements below Dir were created with just this spelling, so the answer must equal the
    // question, at full length and with the non-ASCII names intact.
    EXPECT_EQ(scratch.files().longPath(deep), deep) << "past 260 characters";
    // One path lacks its last element and the other its first. Text that cannot be looked up must
    // not be handed back as if it were the stored spelling; either not-found code will do.
    for (const char* missing : {R"(Dir\none)", R"(none\deeper)"}) {
        SCOPED_TRACE(missing);
        const Result<std::string> answer = scratch.files().longPath(scratch / missing);
        ASSERT_FALSE(answer);
        const std::uint32_t code = contract::win32CodeOf(answer.error());
        EXPECT_TRUE(code == errorFileNotFound || code == errorPathNotFound) << code;
    }
}

TYPED_TEST_P(fileSystemContract, identityIsOneForEverySpellingOfAnEntryAndKeptByARename) {
    TypeParam scratch;
    scratch.makeFile(scratch / R"(Dir\File.txt)", "x");
    scratch.makeFile(scratch / R"(Other\File.txt)", "x");
    FileSystem& files = scratch.files();
    // Kept as results taken before the rename. The later lines compare against these, so an
    // identity has to be stable over time and not just equal between two spellings.
    const Result<FileIdentity> directory = files.identityOf(scratch / "Dir");
    const Result<FileIdentity> file = files.identityOf(scratch / R"(Dir\File.txt)");
    ASSERT_TRUE(directory);
    ASSERT_TRUE(file);
    EXPECT_EQ(files.identityOf(scratch / "dIR"), directory);
    EXPECT_EQ(files.identityOf(scratch / R"(Dir\..\Dir)"), directory);
    EXPECT_EQ(files.identityOf(scratch / R"(DIR\FILE.TXT)"), file);
    EXPECT_NE(*file, *directory);
    // Equal names and equal content do not make two files one. An identity derived from either
    // would fail here.
    EXPECT_NE(files.identityOf(scratch / R"(Other\File.txt)"), file) << "same name, another file";
    EXPECT_NE(files.identityOf(scratch / "Other"), directory);
    // Everything in the scratch lies on one volume, so the serial must agree between a file and
    // the root; the index is what sets entries apart.
    EXPECT_EQ(files.identityOf(scratch / R"(Dir\File.txt)").value().volumeSerial,
              files.identityOf(scratch.path()).value().volumeSerial);

    // Moving a directory must change neither its own identity nor that of a file inside it, though
    // both now have another path.
    ASSERT_TRUE(files.rename(scratch / "Dir", scratch / "Moved", Replace::nothing));
    EXPECT_EQ(files.identityOf(scratch / "Moved"), directory) << "the folder, not its name";
    EXPECT_EQ(files.identityOf(scratch / R"(Moved\File.txt)"), file);
    // The old name answers file-not-found for itself and path-not-found for what used to be below
    // it, the same split as with statusFollowingLinks.
    const Result<FileIdentity> gone = files.identityOf(scratch / "Dir");
    ASSERT_FALSE(gone);
    EXPECT_EQ(contract::win32CodeOf(gone.error()), errorFileNotFound);
    const Result<FileIdentity> below = files.identityOf(scratch / R"(Dir\File.txt)");
    ASSERT_FALSE(below);
    EXPECT_EQ(contract::win32CodeOf(below.error()), errorPathNotFound);
}

TYPED_TEST_P(fileSystemContract, renameOfAMissingSourceGivesFileNotFound) {
    TypeParam scratch;
    const Status moved =
        scratch.files().rename(scratch / "absent", scratch / "to", Replace::nothing);
    ASSERT_FALSE(moved);
    EXPECT_EQ(contract::win32CodeOf(moved.error()), errorFileNotFound);
}

TYPED_TEST_P(fileSystemContract, renameIntoItsOwnSubdirectoryGivesInvalidParameter) {
    TypeParam scratch;
    scratch.makeFile(scratch / R"(dir\f.txt)", "x");
    // The target would lie inside the directory being moved, which would cut it off from the tree.
    // The call must refuse this with its own code and leave the content where it was.
    const Status moved =
        scratch.files().rename(scratch / "dir", scratch / R"(dir\in)", Replace::nothing);
    ASSERT_FALSE(moved);
    EXPECT_EQ(contract::win32CodeOf(moved.error()), errorInvalidParameter);
    EXPECT_EQ(scratch.contentOf(scratch / R"(dir\f.txt)"), "x");
}

TYPED_TEST_P(fileSystemContract, renameOfAFileHeldOpenOrOntoOneFails) {
    // A scanner or a reader holds the file open without delete sharing: it cannot be moved away
    // (the source is opened for delete access first), nor replaced.
    TypeParam scratch;
    scratch.makeFile(scratch / "held", "held");
    scratch.makeFile(scratch / "other", "other");
    auto held = scratch.holdOpen(scratch / "held");
    ASSERT_TRUE(held.valid());
    // The code tells which side is in use: a held source gives a sharing violation, a held target
    // access-denied. Replace::existingFile is passed in both rows, so the second failure comes
    // from the hold and not from a ban on replacing.
    struct Case {
        std::string from;
        std::string to;
        std::uint32_t code;
    } cases[] = {
        {scratch / "held", scratch / "moved", errorSharingViolation},
        {scratch / "other", scratch / "held", errorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        const Status moved = scratch.files().rename(c.from, c.to, Replace::existingFile);
        ASSERT_FALSE(moved);
        EXPECT_EQ(contract::win32CodeOf(moved.error()), c.code);
        // Checked after each row: a failed rename changes nothing, and the second row starts from
        // the same two files as the first.
        EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"held", "held"}, {"other", "other"}}));
    }
}

// GoogleTest compares this list with the cases defined above and reports a test that is missing
// from it. A new, renamed or removed case has to be changed here too. The order of the names is
// free.
REGISTER_TYPED_TEST_SUITE_P(
    fileSystemContract, fullPathResolvesDotsAndSeparatorsLexically,
    createDirectoryMakesOnlyANewOneUnderAnExistingParent,
    fullPathLongerThan260CharactersComesBackWhole,
    fullPathResolvesARelativePathAgainstTheWorkingDirectory,
    fullPathOfTheEmptyTextIsAnErrorEvenThoughItsCodeIsZero,
    statusFollowingLinksTellsDirectoriesAndFilesApart,
    statusFollowingLinksOfAMissingEntryGivesFileOrPathNotFound,
    attributesOfReportsTheEntrysOwnAttributes,
    listDirectoryListsEveryEntryWithItsAttributesAndNoDotEntries,
    listDirectoryOfAnEmptyDirectoryGivesNoEntries, listDirectoryOfAMissingDirectoryIsAnError,
    listDirectoryTakesATrailingSeparatorAndLongNonAsciiPaths,
    createDirectoriesCreatesEveryMissingLevelAndAcceptsExistingOnes,
    createDirectoriesGivesAlreadyExistsWhereAFileStandsAtALevel,
    createDirectoriesPastTheClassicLimitWithNonAsciiNames,
    createOrTruncateCreatesAWritableFileOrCutsAnExistingOne,
    creatingAFileWhereItsDirectoryIsMissingGivesPathNotFound,
    createNewOverAnExistingFileGivesFileExistsAndLeavesItUntouched,
    createNewOverAnExistingDirectoryGivesFileExists,
    createNewGivesAReadOnlyFileItsAttributeAfterTheContentIsWritten,
    filesTakeEverythingWrittenAndReportASecondClose,
    openForReadingGivesTheLengthAndReadsTheWholeContentInPiecesEndingWithZero,
    openForReadingOfAMissingFileOrADirectoryFails,
    removePathRemovesAFileAnEmptyDirectoryAndAReadOnlyFile,
    removePathLeavesANonEmptyDirectoryAndGivesDirectoryNotEmpty,
    removePathOfAMissingPathGivesFileNotFound, removePathOfAnEntryHeldOpenGivesSharingViolation,
    removeTreeRemovesAWholeTreeWithReadOnlyFiles, removeTreeRemovesALongNonAsciiTree,
    removeTreeCountsAMissingPathAsRemovedAndRemovesAFileRoot,
    removeTreeGoesOnPastAFileHeldOpenAndReportsTheFailure, renameMovesADirectoryWithItsContent,
    renameReplacesAnExistingFile, renameNeverReplacesADirectory,
    renameWithoutReplacingLeavesWhatStandsAtTheTarget,
    longPathSpellsEachElementAsMadeAndFailsForAMissingOne,
    identityIsOneForEverySpellingOfAnEntryAndKeptByARename, renameOfAMissingSourceGivesFileNotFound,
    renameIntoItsOwnSubdirectoryGivesInvalidParameter, renameOfAFileHeldOpenOrOntoOneFails,
    openDirectoryOpensOnlyADirectoryAndTellsWhatItHolds,
    aHeldDirectoryListsEachEntryWithTheIdentityItsOwnHandleGives,
    childrenAreOpenedByTheirNameAloneAndAsWhatTheyAre,
    aHandleReachesWhatItOpenedWhateverIsRenamedOrPutInItsPlace,
    aFileOpenedAsItselfSharesReadingAlone, removeTakesAChildAsItselfAndRemoveSelfTheDirectoryHeld);

} // namespace updater::testing
