// The Win32 file system under Wine, on real files in a scratch directory of the build tree.
// Reparse points cannot be made under Wine; their handling is driven through the rules of
// file_system_win32.h with chosen attributes and tags instead.

#include "platform/file_system.h"
#include "platform/win32/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "plan/windows_path.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "support/win_test_support.h"

namespace updater {
namespace {

using testing::ScratchDirectory;

FileSystem& files() {
    return systemFileSystem();
}

std::uint32_t win32CodeOf(const Error& error) {
    EXPECT_TRUE(error.isWin32()) << error.text();
    return error.win32Code();
}

// A name of non-ASCII characters, repeated into a path past 260 UTF-16 units.
std::string longNonAsciiPath(const std::string& base) {
    std::string path = base;
    for (int i = 0; i < 12; ++i)
        path += "\\\xE6\x9B\xB4\xE6\x96\xB0-\xC3\xA9l\xC3\xA9ment-0123456789-" + std::to_string(i);
    return path;
}

std::string readAll(ReadableFile& file) {
    std::string out;
    std::byte buffer[7]; // small on purpose: several reads per file
    for (;;) {
        const Result<std::size_t> got = file.read(buffer);
        EXPECT_TRUE(got);
        if (!got || *got == 0)
            return out;
        out.append(reinterpret_cast<const char*>(buffer), *got);
    }
}

Status writeText(WritableFile& file, std::string_view text) {
    return file.write(std::as_bytes(std::span(text.data(), text.size())));
}

// --- fullPath -----------------------------------------------------------------------------

TEST(fullPath, resolvesDotsAndDeviceNamesLexically) {
    struct Case {
        std::string_view path;
        std::string_view expected;
    } cases[] = {
        {R"(C:\a\..\b)", R"(C:\b)"},   {R"(C:\a\b.)", R"(C:\a\b)"},  {R"(C:/a//b/)", R"(C:\a\b\)"},
        {R"(C:\a\con)", R"(\\.\con)"}, {R"(C:\..\..\x)", R"(C:\x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<std::string> full = files().fullPath(c.path);
        ASSERT_TRUE(full);
        EXPECT_EQ(*full, c.expected);
    }
}

TEST(fullPath, resultLongerThan260CharactersComesBackWhole) {
    const std::string path = longNonAsciiPath(R"(C:\base)") + R"(\x\..\end)";
    const Result<std::string> full = files().fullPath(path);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, longNonAsciiPath(R"(C:\base)") + R"(\end)");
    EXPECT_GT(platform::widen(*full).size(), 300u);
}

TEST(fullPath, relativePathIsResolvedAgainstTheWorkingDirectory) {
    wchar_t directory[32768];
    const DWORD length = ::GetCurrentDirectoryW(32768, directory);
    ASSERT_GT(length, 0u);
    std::string expected = platform::narrow(std::wstring_view(directory, length));
    if (expected.back() != '\\')
        expected += '\\';
    const Result<std::string> full = files().fullPath(R"(sub\file.txt)");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, expected + R"(sub\file.txt)");
}

TEST(fullPath, emptyTextIsAnErrorEvenThoughItsCodeIsZero) {
    const Result<std::string> full = files().fullPath("");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().isWin32());
}

// --- statusFollowingLinks and attributesOf ------------------------------------------------

TEST(statusFollowingLinks, tellsDirectoriesFilesAndDevicesApart) {
    ScratchDirectory scratch("status");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "file.txt", "x"));
    ASSERT_TRUE(testing::makeDirectories(scratch / "dir"));
    struct Case {
        std::string path;
        FileKind kind;
    } cases[] = {
        {scratch / "file.txt", FileKind::regular}, {scratch / "dir", FileKind::directory},
        {scratch.path(), FileKind::directory},     {R"(\\.\nul)", FileKind::characterDevice},
        {"NUL", FileKind::characterDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result<FileKind> kind = files().statusFollowingLinks(c.path);
        ASSERT_TRUE(kind) << win32CodeOf(kind.error());
        EXPECT_EQ(*kind, c.kind);
    }
}

TEST(statusFollowingLinks, consoleDeviceIsNeverOpenedForData) {
    // Only attributes are asked for, so a console answers (or refuses: Wine without a console
    // gives 6) at once instead of waiting for input.
    for (const char* path : {R"(\\.\con)", R"(\\.\CONIN$)"}) {
        SCOPED_TRACE(path);
        const Result<FileKind> kind = files().statusFollowingLinks(path);
        if (kind) {
            EXPECT_EQ(*kind, FileKind::characterDevice);
        }
    }
}

TEST(statusFollowingLinks, namedPipeIsReportedAsSuch) {
    const std::wstring name =
        L"\\\\.\\pipe\\updater-status-test-" + std::to_wstring(::GetCurrentProcessId());
    platform::FileHandle server(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                                   PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
    ASSERT_TRUE(server.valid()) << ::GetLastError();
    const Result<FileKind> kind = files().statusFollowingLinks(platform::narrow(name));
    ASSERT_TRUE(kind) << win32CodeOf(kind.error());
    EXPECT_EQ(*kind, FileKind::namedPipe);
}

TEST(statusFollowingLinks, missingEntryGivesFileNotFoundAndMissingParentPathNotFound) {
    ScratchDirectory scratch("status-missing");
    const Result<FileKind> file = files().statusFollowingLinks(scratch / "absent.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(win32CodeOf(file.error()), errorFileNotFound);
    const Result<FileKind> parent = files().statusFollowingLinks(scratch / R"(absent\x.txt)");
    ASSERT_FALSE(parent);
    EXPECT_EQ(win32CodeOf(parent.error()), errorPathNotFound);
}

TEST(attributesOf, reportsTheEntrysOwnAttributes) {
    ScratchDirectory scratch("attributes");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "plain.txt", "x"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "ro.txt", "x"));
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(scratch / "ro.txt").c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(testing::makeDirectories(scratch / "dir"));

    const Result<EntryAttributes> plain = files().attributesOf(scratch / "plain.txt");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY), 0u);
    EXPECT_EQ(plain->reparseTag, 0u);
    const Result<EntryAttributes> readOnly = files().attributesOf(scratch / "ro.txt");
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(readOnly->attributes & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY});
    const Result<EntryAttributes> directory = files().attributesOf(scratch / "dir");
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->attributes & FILE_ATTRIBUTE_DIRECTORY, DWORD{FILE_ATTRIBUTE_DIRECTORY});

    const Result<EntryAttributes> missing = files().attributesOf(scratch / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(win32CodeOf(missing.error()), errorFileNotFound);
}

// --- listDirectory --------------------------------------------------------------------------

TEST(listDirectory, listsEveryEntryWithItsAttributesAndNeverDotEntries) {
    ScratchDirectory scratch("list");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "b.txt", "b"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "A.dll", "a"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "\xE4\xB8\xAD\xE6\x96\x87.txt", "z"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "ro.txt", "r"));
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(scratch / "ro.txt").c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(testing::makeDirectories(scratch / R"(sub\inner)"));

    const Result<std::vector<DirectoryEntry>> entries = files().listDirectory(scratch.path());
    ASSERT_TRUE(entries) << win32CodeOf(entries.error());
    std::map<std::string, std::uint32_t> found;
    for (const DirectoryEntry& entry : *entries) {
        EXPECT_EQ(entry.attributes.reparseTag, 0u) << entry.name;
        found[entry.name] = entry.attributes.attributes;
    }
    const std::uint32_t kept = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
    const std::map<std::string, std::uint32_t> expected = {
        {"A.dll", 0},
        {"b.txt", 0},
        {"ro.txt", FILE_ATTRIBUTE_READONLY},
        {"sub", FILE_ATTRIBUTE_DIRECTORY},
        {"\xE4\xB8\xAD\xE6\x96\x87.txt", 0},
    };
    std::map<std::string, std::uint32_t> foundKept;
    for (const auto& [name, attributes] : found)
        foundKept[name] = attributes & kept;
    EXPECT_EQ(foundKept, expected);
}

TEST(listDirectory, emptyDirectoryGivesNoEntries) {
    ScratchDirectory scratch("list-empty");
    const Result<std::vector<DirectoryEntry>> entries = files().listDirectory(scratch.path());
    ASSERT_TRUE(entries) << win32CodeOf(entries.error());
    EXPECT_TRUE(entries->empty());
}

TEST(listDirectory, missingDirectoryIsAnError) {
    ScratchDirectory scratch("list-missing");
    const Result<std::vector<DirectoryEntry>> entries = files().listDirectory(scratch / "absent");
    ASSERT_FALSE(entries);
    const std::uint32_t code = win32CodeOf(entries.error());
    EXPECT_TRUE(code == errorFileNotFound || code == errorPathNotFound) << code;
}

TEST(listDirectory, directoryTrailingSeparatorAndLongNonAsciiPathsWork) {
    ScratchDirectory scratch("list-long");
    const std::string deep = longNonAsciiPath(scratch.path());
    ASSERT_TRUE(files().createDirectories(deep));
    ASSERT_TRUE(testing::writeWholeFile(deep + "\\\xC3\xA9.txt", "e"));
    for (const std::string& path : {deep, deep + "\\"}) {
        SCOPED_TRACE(path);
        const Result<std::vector<DirectoryEntry>> entries = files().listDirectory(path);
        ASSERT_TRUE(entries) << win32CodeOf(entries.error());
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0].name, "\xC3\xA9.txt");
    }
}

// --- createDirectories ----------------------------------------------------------------------

TEST(createDirectories, createsEveryMissingLevelAndAcceptsExistingOnes) {
    ScratchDirectory scratch("mkdir");
    const std::string deep = scratch / R"(a\b\c)";
    ASSERT_TRUE(files().createDirectories(deep));
    EXPECT_TRUE(testing::attributesOfPath(deep) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(files().createDirectories(deep)); // all there already
    EXPECT_TRUE(files().createDirectories(scratch / R"(a/b/d/)"));
    EXPECT_TRUE(testing::attributesOfPath(scratch / R"(a\b\d)") & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(createDirectories, fileStandingAtALevelIsThePlatformsError) {
    ScratchDirectory scratch("mkdir-file");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "file", "content"));
    for (const std::string& path : {scratch / "file", scratch / R"(file\sub\deeper)"}) {
        SCOPED_TRACE(path);
        const Status made = files().createDirectories(path);
        ASSERT_FALSE(made);
        EXPECT_EQ(win32CodeOf(made.error()), 183u); // ERROR_ALREADY_EXISTS
        EXPECT_EQ(testing::readWholeFile(scratch / "file"), "content");
    }
}

TEST(createDirectories, pathsPast260CharactersWithNonAsciiNames) {
    ScratchDirectory scratch("mkdir-long");
    const std::string deep = longNonAsciiPath(scratch.path());
    ASSERT_GT(platform::widen(deep).size(), 300u);
    ASSERT_TRUE(files().createDirectories(deep));
    EXPECT_TRUE(testing::attributesOfPath(deep) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(createDirectories, volumeRootAndExistingDriveAreFine) {
    EXPECT_TRUE(files().createDirectories(R"(C:\)"));
    EXPECT_TRUE(files().createDirectories(R"(C:\windows)"));
    EXPECT_TRUE(files().createDirectories("."));
}

// --- creating, writing and reading files ----------------------------------------------------

TEST(createOrTruncate, createsAWritableFileOrCutsAnExistingOne) {
    ScratchDirectory scratch("truncate");
    const std::string path = scratch / "file.txt";
    {
        Result<std::unique_ptr<WritableFile>> file = files().createOrTruncate(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(writeText(**file, "a long first content"));
        ASSERT_TRUE((*file)->close());
    }
    EXPECT_EQ(testing::attributesOfPath(path) & FILE_ATTRIBUTE_READONLY, 0u);
    {
        Result<std::unique_ptr<WritableFile>> file = files().createOrTruncate(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(writeText(**file, "short"));
        ASSERT_TRUE((*file)->close());
    }
    EXPECT_EQ(testing::readWholeFile(path), "short");
}

TEST(createOrTruncate, missingDirectoryIsPathNotFound) {
    ScratchDirectory scratch("truncate-missing");
    const Result<std::unique_ptr<WritableFile>> file =
        files().createOrTruncate(scratch / R"(absent\file.txt)");
    ASSERT_FALSE(file);
    EXPECT_EQ(win32CodeOf(file.error()), errorPathNotFound);
}

TEST(createNew, existingFileGivesFileExistsAndIsLeftUntouched) {
    ScratchDirectory scratch("create-new");
    const std::string path = scratch / "file.txt";
    ASSERT_TRUE(testing::writeWholeFile(path, "original"));
    const Result<std::unique_ptr<WritableFile>> file = files().createNew(path, false);
    ASSERT_FALSE(file);
    EXPECT_EQ(win32CodeOf(file.error()), errorFileExists);
    EXPECT_EQ(testing::readWholeFile(path), "original");
}

TEST(createNew, existingDirectoryIsNotOpened) {
    ScratchDirectory scratch("create-new-dir");
    ASSERT_TRUE(testing::makeDirectories(scratch / "dir"));
    const Result<std::unique_ptr<WritableFile>> file = files().createNew(scratch / "dir", false);
    ASSERT_FALSE(file);
    EXPECT_TRUE(testing::attributesOfPath(scratch / "dir") & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(createNew, readOnlyFileGetsTheAttributeAfterItsContentIsWritten) {
    ScratchDirectory scratch("create-new-ro");
    const std::string path = scratch / "ro.dll";
    Result<std::unique_ptr<WritableFile>> file = files().createNew(path, true);
    ASSERT_TRUE(file) << win32CodeOf(file.error());
    ASSERT_TRUE(writeText(**file, "payload")); // the attribute does not bind the creating handle
    ASSERT_TRUE((*file)->close());
    EXPECT_EQ(testing::attributesOfPath(path), 0x21u); // READONLY | ARCHIVE
    EXPECT_EQ(testing::readWholeFile(path), "payload");

    Result<std::unique_ptr<WritableFile>> plain = files().createNew(scratch / "plain.dll", false);
    ASSERT_TRUE(plain);
    ASSERT_TRUE((*plain)->close());
    EXPECT_EQ(testing::attributesOfPath(scratch / "plain.dll") & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST(writableFile, writesEverythingItIsGivenAndReportsASecondClose) {
    ScratchDirectory scratch("write-big");
    const std::string path = scratch / "big.bin";
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    Result<std::unique_ptr<WritableFile>> file = files().createNew(path, false);
    ASSERT_TRUE(file);
    ASSERT_TRUE(writeText(**file, content));
    ASSERT_TRUE((*file)->close());
    EXPECT_FALSE((*file)->close());
    EXPECT_EQ(testing::readWholeFile(path), content);
}

TEST(openForReading, readsTheWholeContentInPiecesAndEndsWithZero) {
    ScratchDirectory scratch("read");
    const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string path = longNonAsciiPath(scratch.path()) + "\\r.txt";
    ASSERT_TRUE(files().createDirectories(parentPath(path)));
    ASSERT_TRUE(testing::writeWholeFile(path, content));
    Result<std::unique_ptr<ReadableFile>> file = files().openForReading(path);
    ASSERT_TRUE(file) << win32CodeOf(file.error());
    EXPECT_EQ(readAll(**file), content);
    EXPECT_TRUE((*file)->close());
}

TEST(openForReading, missingFileGivesFileNotFound) {
    ScratchDirectory scratch("read-missing");
    const Result<std::unique_ptr<ReadableFile>> file = files().openForReading(scratch / "absent");
    ASSERT_FALSE(file);
    EXPECT_EQ(win32CodeOf(file.error()), errorFileNotFound);
}

// --- removePath -----------------------------------------------------------------------------

TEST(removePath, removesAFileAnEmptyDirectoryAndAReadOnlyFile) {
    ScratchDirectory scratch("remove");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "file", "x"));
    ASSERT_TRUE(testing::makeDirectories(scratch / "dir"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "ro", "x"));
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(scratch / "ro").c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    for (const std::string& path : {scratch / "file", scratch / "dir", scratch / "ro"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(files().removePath(path));
        EXPECT_FALSE(testing::pathExists(path));
    }
}

TEST(removePath, nonEmptyDirectoryStaysAndGivesDirectoryNotEmpty) {
    ScratchDirectory scratch("remove-full");
    ASSERT_TRUE(testing::makeDirectories(scratch / "dir"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / R"(dir\inside)", "x"));
    const Status removed = files().removePath(scratch / "dir");
    ASSERT_FALSE(removed);
    EXPECT_EQ(win32CodeOf(removed.error()), 145u); // ERROR_DIR_NOT_EMPTY
    EXPECT_EQ(testing::readWholeFile(scratch / R"(dir\inside)"), "x");
}

TEST(removePath, missingPathGivesFileNotFound) {
    ScratchDirectory scratch("remove-missing");
    const Status removed = files().removePath(scratch / "absent");
    ASSERT_FALSE(removed);
    EXPECT_EQ(win32CodeOf(removed.error()), errorFileNotFound);
}

// --- removeTree -----------------------------------------------------------------------------

void buildTree(const std::string& root) {
    ASSERT_TRUE(testing::makeDirectories(root + R"(\sub\deeper)"));
    ASSERT_TRUE(testing::makeDirectories(root + R"(\empty)"));
    for (const char* name : {R"(\a.txt)", R"(\sub\b.txt)", R"(\sub\deeper\c.txt)",
                             "\\sub\\\xE4\xB8\xAD.txt", R"(\ro.txt)", R"(\sub\deeper\ro.dll)"})
        ASSERT_TRUE(testing::writeWholeFile(root + name, name));
    for (const char* name : {R"(\ro.txt)", R"(\sub\deeper\ro.dll)"})
        ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(root + name).c_str(),
                                         FILE_ATTRIBUTE_READONLY));
}

TEST(removeTree, removesAWholeTreeWithReadOnlyFiles) {
    ScratchDirectory scratch("tree");
    const std::string root = scratch / "root";
    buildTree(root);
    ASSERT_TRUE(files().removeTree(root));
    EXPECT_FALSE(testing::pathExists(root));
    EXPECT_TRUE(testing::pathExists(scratch.path()));
}

TEST(removeTree, longNonAsciiTree) {
    ScratchDirectory scratch("tree-long");
    const std::string root = scratch / "root";
    const std::string deep = longNonAsciiPath(root);
    ASSERT_TRUE(files().createDirectories(deep));
    ASSERT_TRUE(testing::writeWholeFile(deep + R"(\f.txt)", "x"));
    ASSERT_TRUE(files().removeTree(root));
    EXPECT_FALSE(testing::pathExists(root));
}

TEST(removeTree, missingPathCountsAsRemovedAndAFileRootIsRemoved) {
    ScratchDirectory scratch("tree-missing");
    EXPECT_TRUE(files().removeTree(scratch / "absent"));
    EXPECT_TRUE(files().removeTree(scratch / R"(absent\deeper)"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "ro", "x"));
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(scratch / "ro").c_str(),
                                     FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(files().removeTree(scratch / "ro"));
    EXPECT_FALSE(testing::pathExists(scratch / "ro"));
}

TEST(removeTree, goesOnPastAFileHeldOpenAndReportsTheFailure) {
    ScratchDirectory scratch("tree-busy");
    const std::string root = scratch / "root";
    buildTree(root);
    // Held open without delete sharing: this one file cannot go.
    platform::FileHandle held(::CreateFileW(platform::extendedPath(root + R"(\sub\b.txt)").c_str(),
                                            GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    const Status removed = files().removeTree(root);
    ASSERT_FALSE(removed);
    EXPECT_EQ(win32CodeOf(removed.error()), errorSharingViolation);
    EXPECT_TRUE(testing::pathExists(root + R"(\sub\b.txt)"));
    for (const char* gone :
         {R"(\a.txt)", R"(\ro.txt)", R"(\empty)", R"(\sub\deeper)", "\\sub\\\xE4\xB8\xAD.txt"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(testing::pathExists(root + gone));
    }
    held.reset();
    EXPECT_TRUE(files().removeTree(root));
    EXPECT_FALSE(testing::pathExists(root));
}

// --- rename ---------------------------------------------------------------------------------

TEST(rename, movesADirectoryWithItsContent) {
    ScratchDirectory scratch("rename-dir");
    ASSERT_TRUE(testing::makeDirectories(scratch / R"(from\sub)"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / R"(from\sub\f.txt)", "x"));
    ASSERT_TRUE(files().rename(scratch / "from", scratch / "\xE6\x96\xB0", Replace::nothing));
    EXPECT_FALSE(testing::pathExists(scratch / "from"));
    EXPECT_EQ(testing::readWholeFile(scratch / "\xE6\x96\xB0\\sub\\f.txt"), "x");
}

TEST(rename, replacesAnExistingFile) {
    ScratchDirectory scratch("rename-file");
    ASSERT_TRUE(testing::writeWholeFile(scratch / "new", "new"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "old", "old"));
    ASSERT_TRUE(files().rename(scratch / "new", scratch / "old", Replace::existingFile));
    EXPECT_EQ(testing::readWholeFile(scratch / "old"), "new");
    EXPECT_FALSE(testing::pathExists(scratch / "new"));
}

TEST(rename, neverReplacesADirectory) {
    ScratchDirectory scratch("rename-onto-dir");
    ASSERT_TRUE(testing::makeDirectories(scratch / "a"));
    ASSERT_TRUE(testing::makeDirectories(scratch / "b"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "f", "f"));
    for (const std::string& from : {scratch / "a", scratch / "f"}) {
        SCOPED_TRACE(from);
        const Status moved = files().rename(from, scratch / "b", Replace::existingFile);
        ASSERT_FALSE(moved);
        EXPECT_EQ(win32CodeOf(moved.error()), errorAccessDenied);
        EXPECT_TRUE(testing::pathExists(from));
    }
}

TEST(rename, withoutReplacingNothingStandingAtTheTargetIsTouched) {
    ScratchDirectory scratch("rename-no-replace");
    ASSERT_TRUE(testing::makeDirectories(scratch / "dir"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "dir\\f", "old"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "file", "file"));
    ASSERT_TRUE(testing::writeWholeFile(scratch / "other", "other"));
    // A directory onto a file, and a file onto a file: both refused, both left as they were.
    for (const std::string& from : {scratch / "dir", scratch / "other"}) {
        SCOPED_TRACE(from);
        const Status moved = files().rename(from, scratch / "file", Replace::nothing);
        ASSERT_FALSE(moved);
        EXPECT_EQ(win32CodeOf(moved.error()), errorAlreadyExists);
    }
    EXPECT_EQ(testing::readWholeFile(scratch / "file"), "file");
    EXPECT_EQ(testing::readWholeFile(scratch / "other"), "other");
    EXPECT_EQ(testing::readWholeFile(scratch / "dir\\f"), "old");
}

TEST(rename, missingSourceGivesFileNotFound) {
    ScratchDirectory scratch("rename-missing");
    const Status moved = files().rename(scratch / "absent", scratch / "to", Replace::nothing);
    ASSERT_FALSE(moved);
    EXPECT_EQ(win32CodeOf(moved.error()), errorFileNotFound);
}

TEST(currentProcessId, isTheRunningProcess) {
    EXPECT_EQ(files().currentProcessId(), ::GetCurrentProcessId());
}

} // namespace
} // namespace updater
