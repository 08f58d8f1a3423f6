// A tree against its manifest over the in-memory file system: the first difference in walk
// order for each way a tree can differ, the errors and where they came, and the description of
// a tree the publisher's tool signs. Links, junctions and names no real listing gives exist only
// here: Wine can make none of them.

#include "manifest/tree.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_cryptography.h"
#include "support/fake_file_system.h"
#include "update/staged_entry.h"

namespace updater::tree_cases {
namespace {

using testing::FakeCryptography;
using testing::FakeFileSystem;
using testing::FsOp;
using Kind = TreeDifferenceKind;

// Tests hand the fake full paths with backslashes, but results name entries relative to this root
// with forward slashes: C:\tree\bin\a.dll comes back as bin/a.dll, and the root itself as an empty
// path.
constexpr std::string_view root = R"(C:\tree)";
constexpr EntryAttributes symbolicLink{fileAttributeReparsePoint, reparseTagSymlink};
// Carries the directory bit as well as the reparse bit, so code that looked only at the directory
// bit would take it for a plain directory and walk into it. The cases below expect it to be
// refused or reported instead.
constexpr EntryAttributes junction{fileAttributeReparsePoint | fileAttributeDirectory,
                                   reparseTagMountPoint};

// The fake holds one name per place, ignoring case, as Windows does; this one can also list
// what no real listing gives: names in two cases, names with separators.
class TreeFileSystem : public FakeFileSystem {
  public:
    // The lookup is an exact string match, unlike the fake's own names, so a key must be spelt
    // just as the walk passes the directory, for example C:\tree\bin. An entry here shows up in
    // the listing only; nothing is added to the fake's files.
    std::map<std::string, std::vector<DirectoryEntry>> extraEntries; // by listed path

    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override {
        Result<std::vector<DirectoryEntry>> listing = FakeFileSystem::listDirectory(path);
        // A failed listing is returned unchanged, so an extra entry cannot hide an error. Extra
        // entries go after the fake's own whatever their names, so a listing changed this way need
        // not be in name order.
        if (const auto it = extraEntries.find(std::string(path));
            listing && it != extraEntries.end())
            listing->insert(listing->end(), it->second.begin(), it->second.end());
        return listing;
    }
};

// A version as the publisher stages it, with a manifest file at its root.
void stage(FakeFileSystem& files) {
    // The names fix the walk order the tests rely on: capitals sort before small letters, so
    // Tool.exe precedes bin, then come bin/a.dll, bin/sub and readme.txt. bin/sub is left empty so
    // that a case can swap it for something else with a single removePath.
    files.addFile(R"(C:\tree\Tool.exe)", "hello");
    files.addFile(R"(C:\tree\bin\a.dll)", "x");
    files.addDirectory(R"(C:\tree\bin\sub)");
    files.addFile(R"(C:\tree\readme.txt)", "r");
    files.addFile(R"(C:\tree\updater-manifest.json)", "the manifest itself");
}

// Describes the tree as it stands at the call, so a test must call this before it changes the
// files. It hashes with its own FakeCryptography, which keeps the caller's byte count and injected
// hash failure out of it.
Manifest manifestOf(FakeFileSystem& files) {
    FakeCryptography crypto;
    TreeResult<std::vector<ManifestEntry>> entries = describeTree(files, root, crypto);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so cannot be used
    // in a function that returns one. After a failure the manifest simply has no entries.
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().path);
    return Manifest{"Tool", "1.2.3", "Tool.exe", entries.value_or(std::vector<ManifestEntry>{})};
}

TEST(treeDescription, listsEveryEntryInWalkOrderWithItsSizeAndDigestButNotTheManifest) {
    FakeFileSystem files;
    stage(files);
    // Shares the manifest's file name but lies below the root, so it must be listed like any other
    // file. Only the one directly under the root is left out.
    files.addFile(R"(C:\tree\bin\sub\updater-manifest.json)", "an ordinary file here");
    FakeCryptography crypto;
    const TreeResult<std::vector<ManifestEntry>> entries = describeTree(files, root, crypto);
    ASSERT_TRUE(entries);
    // A directory stands before its contents, with size 0 and an empty digest. The 21 is the
    // length of "an ordinary file here".
    const std::vector<ManifestEntry> expected{
        {"Tool.exe", false, 5, FakeCryptography::digestOf("hello")},
        {"bin", true, 0, {}},
        {"bin/a.dll", false, 1, FakeCryptography::digestOf("x")},
        {"bin/sub", true, 0, {}},
        {"bin/sub/updater-manifest.json", false, 21,
         FakeCryptography::digestOf("an ordinary file here")},
        {"readme.txt", false, 1, FakeCryptography::digestOf("r")},
    };
    EXPECT_EQ(*entries, expected);
}

// Each case spoils a fresh staged tree in one way and expects both the message and the relative
// path of the entry where the description stopped. A symbolic link has its own message, while a
// junction and a socket share another.
TEST(treeDescription, refusesAtTheEntryWhatAManifestCannotNameOrTheCopyWouldRefuse) {
    struct Case {
        std::string label;
        std::function<void(TreeFileSystem&)> change;
        const char* message;
        std::string path;
    };
    const Case cases[] = {
        {"a symbolic link",
         [](TreeFileSystem& f) {
             f.addEntry(R"(C:\tree\bin\link)", symbolicLink, FileKind::regular);
         },
         stagedLinksMessage, "bin/link"},
        {"a junction",
         [](TreeFileSystem& f) { f.addEntry(R"(C:\tree\bin\j)", junction, FileKind::directory); },
         unsupportedStagedFileMessage, "bin/j"},
        {"a socket",
         [](TreeFileSystem& f) {
             f.addEntry(R"(C:\tree\s)", {fileAttributeReparsePoint, reparseTagAfUnix},
                        FileKind::socket);
         },
         unsupportedStagedFileMessage, "s"},
        {"a control character", [](TreeFileSystem& f) { f.addFile("C:\\tree\\bin\\a\x01", ""); },
         unsignableNameMessage, "bin/a\x01"},
        {"a name of two cases",
         [](TreeFileSystem& f) {
             // The fake cannot hold both spellings, so the second exists in the listing alone. In
             // byte order A.DLL precedes a.dll, so the clash comes to light at a.dll, which is the
             // path expected, although A.DLL was appended last.
             f.extraEntries[R"(C:\tree\bin)"].push_back(
                 DirectoryEntry{"A.DLL", {fileAttributeArchive, 0}});
         },
         caseTwinNameMessage, "bin/a.dll"},
        {"a name of two cases before a link",
         [](TreeFileSystem& f) {
             f.extraEntries[R"(C:\tree\bin)"].push_back(
                 DirectoryEntry{"A.DLL", {fileAttributeArchive, 0}});
             // The link sorts after both spellings of a.dll, so the clash of names must be the
             // error given. A walk that looked for links in the whole directory before comparing
             // names would answer bin/z instead.
             f.addEntry(R"(C:\tree\bin\z)", symbolicLink, FileKind::regular);
         },
         caseTwinNameMessage, "bin/a.dll"},
        {"a name with a separator",
         [](TreeFileSystem& f) {
             // The backslash is part of the entry's name here. The expected path bin/..\x keeps it
             // as it was listed, joined to its parent with a forward slash.
             f.extraEntries[R"(C:\tree\bin)"].push_back(
                 DirectoryEntry{"..\\x", {fileAttributeArchive, 0}});
         },
         unsafeStagedPathMessage, "bin/..\\x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TreeFileSystem files;
        stage(files);
        c.change(files);
        FakeCryptography crypto;
        const TreeResult<std::vector<ManifestEntry>> entries = describeTree(files, root, crypto);
        // ASSERT, since error() may be read only when there is no value. A failure here ends the
        // whole test, so later cases do not run.
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().error, Error::message(c.message));
        EXPECT_EQ(entries.error().path, c.path);
    }
}

TEST(treeCheck, findsTheFirstDifferenceInWalkOrder) {
    // Every change has two expected answers, one for each ContentCheck. They part only where a
    // file's bytes change and its length does not, which a check of sizes cannot see.
    struct Case {
        std::string label;
        std::function<void(TreeFileSystem&)> change;
        std::optional<TreeDifference> sha256;
        std::optional<TreeDifference> sizesOnly;
    };
    // "hello" and "hellp" are both 5 bytes long, so only the digest tells them apart. The two
    // numbers stay 0 for every kind of difference but size.
    const TreeDifference otherBytes{Kind::contents, "Tool.exe", 0, 0};
    // The manifest's size comes first and the tree's second: 5 for "hello", 6 for "hello!".
    const TreeDifference longer{Kind::size, "Tool.exe", 5, 6};
    const TreeDifference added{Kind::notInManifest, "bin/sub/new", 0, 0};
    const TreeDifference gone{Kind::missing, "bin/a.dll", 0, 0};
    const Case cases[] = {
        {"nothing", [](TreeFileSystem&) {}, std::nullopt, std::nullopt},
        {"the manifest's name in another case",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\updater-manifest.json)");
             // The old spelling goes first because both name the same place in the fake. The new
             // file is empty, so this also shows that the manifest file's contents play no part in
             // the comparison.
             f.addFile(R"(C:\tree\UPDATER-MANIFEST.JSON)", "");
         },
         std::nullopt, std::nullopt},
        {"no manifest file at all",
         [](TreeFileSystem& f) { (void)f.removePath(R"(C:\tree\updater-manifest.json)"); },
         std::nullopt, std::nullopt},
        {"one byte changed", [](TreeFileSystem& f) { f.addFile(R"(C:\tree\Tool.exe)", "hellp"); },
         otherBytes, std::nullopt},
        {"one byte more", [](TreeFileSystem& f) { f.addFile(R"(C:\tree\Tool.exe)", "hello!"); },
         longer, longer},
        {"a file added", [](TreeFileSystem& f) { f.addFile(R"(C:\tree\bin\sub\new)", ""); }, added,
         added},
        {"a directory added at the end", [](TreeFileSystem& f) { f.addDirectory(R"(C:\tree\zz)"); },
         TreeDifference{Kind::notInManifest, "zz", 0, 0},
         TreeDifference{Kind::notInManifest, "zz", 0, 0}},
        {"a file removed", [](TreeFileSystem& f) { (void)f.removePath(R"(C:\tree\bin\a.dll)"); },
         gone, gone},
        {"the last entries removed",
         [](TreeFileSystem& f) { (void)f.removePath(R"(C:\tree\readme.txt)"); },
         TreeDifference{Kind::missing, "readme.txt", 0, 0},
         TreeDifference{Kind::missing, "readme.txt", 0, 0}},
        {"a directory removed with its files",
         [](TreeFileSystem& f) { (void)f.removeTree(R"(C:\tree\bin)"); },
         TreeDifference{Kind::missing, "bin", 0, 0}, TreeDifference{Kind::missing, "bin", 0, 0}},
        {"a file for a directory",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\bin\sub)");
             f.addFile(R"(C:\tree\bin\sub)", "");
         },
         TreeDifference{Kind::fileForDirectory, "bin/sub", 0, 0},
         TreeDifference{Kind::fileForDirectory, "bin/sub", 0, 0}},
        {"a directory for a file",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\readme.txt)");
             f.addDirectory(R"(C:\tree\readme.txt)");
         },
         TreeDifference{Kind::directoryForFile, "readme.txt", 0, 0},
         TreeDifference{Kind::directoryForFile, "readme.txt", 0, 0}},
        {"a symbolic link for a file",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\bin\a.dll)");
             // The link keeps the file's name and is added as a regular kind, so only its reparse
             // data sets it apart. The answer must be link, not a difference in size or contents
             // found by following it.
             f.addEntry(R"(C:\tree\bin\a.dll)", symbolicLink, FileKind::regular);
         },
         TreeDifference{Kind::link, "bin/a.dll", 0, 0},
         TreeDifference{Kind::link, "bin/a.dll", 0, 0}},
        {"a junction for a directory",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\bin\sub)");
             f.addEntry(R"(C:\tree\bin\sub)", junction, FileKind::directory);
         },
         TreeDifference{Kind::special, "bin/sub", 0, 0},
         TreeDifference{Kind::special, "bin/sub", 0, 0}},
        {"a name in another case",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\readme.txt)");
             // In byte order README.txt comes before Tool.exe ('R' is 0x52, 'T' is 0x54), so the
             // walk meets the unknown name at once. That is why the answer is notInManifest for
             // README.txt and not missing for readme.txt, which comes last.
             f.addFile(R"(C:\tree\README.txt)", "r");
         },
         TreeDifference{Kind::notInManifest, "README.txt", 0, 0},
         TreeDifference{Kind::notInManifest, "README.txt", 0, 0}},
        // What is missing comes before what differs later in the walk.
        {"a file missing before one changed",
         [](TreeFileSystem& f) {
             (void)f.removePath(R"(C:\tree\bin\a.dll)");
             f.addFile(R"(C:\tree\readme.txt)", "R");
         },
         gone, gone},
        {"a file changed before one added",
         [](TreeFileSystem& f) {
             f.addFile(R"(C:\tree\Tool.exe)", "hellp");
             // With digests the walk stops at Tool.exe. With sizes only, "hellp" still has 5
             // bytes, so the walk goes on and the first difference is the added file.
             f.addFile(R"(C:\tree\bin\sub\new)", "");
         },
         otherBytes, added},
    };
    for (const ContentCheck check : {ContentCheck::sha256, ContentCheck::sizes}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label + (check == ContentCheck::sizes ? ", sizes only" : ""));
            TreeFileSystem files;
            stage(files);
            // The manifest must be taken before the change. Taken after it, it would describe the
            // changed tree and no case would find a difference.
            const Manifest manifest = manifestOf(files);
            c.change(files);
            FakeCryptography crypto;
            const TreeResult<std::optional<TreeDifference>> found =
                checkTree(files, root, manifest, crypto, check);
            ASSERT_TRUE(found) << found.error().path;
            EXPECT_EQ(*found, check == ContentCheck::sha256 ? c.sha256 : c.sizesOnly);
            if (check == ContentCheck::sizes) {
                // Shows that the sizes check does no hashing at all, even for files whose lengths
                // match. The count is this loop's own, as manifestOf hashes with another object.
                EXPECT_EQ(crypto.bytesHashed, 0u);
            }
        }
    }
}

TEST(treeCheck, readsNoFileWhoseLengthDiffersAndHashesEveryByteOfTheOthers) {
    FakeFileSystem files;
    stage(files);
    const Manifest manifest = manifestOf(files);
    FakeCryptography crypto;
    const TreeResult<std::optional<TreeDifference>> matched =
        checkTree(files, root, manifest, crypto);
    ASSERT_TRUE(matched);
    EXPECT_EQ(*matched, std::nullopt);
    // Tool.exe, bin/a.dll and readme.txt give 7 bytes. The 19 bytes of the manifest file are not
    // among them, and leaving out the last argument of checkTree gives the check with digests.
    EXPECT_EQ(crypto.bytesHashed, 5u + 1u + 1u);

    // Tool.exe is first in the walk, so the check ends there and no other file should be read
    // either. The journal and the byte count are cleared next because the matching check above has
    // already filled both.
    files.addFile(R"(C:\tree\Tool.exe)", std::string(1 << 20, 'x'));
    files.journal.clear();
    crypto.bytesHashed = 0;
    const TreeResult<std::optional<TreeDifference>> found =
        checkTree(files, root, manifest, crypto);
    ASSERT_TRUE(found);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(*found, (TreeDifference{Kind::size, "Tool.exe", 5, 1 << 20}));
    EXPECT_EQ(crypto.bytesHashed, 0u);
    EXPECT_EQ(std::ranges::count_if(
                  files.journal, [](const std::string& line) { return line.starts_with("read("); }),
              0);
}

// A failure of the platform is an error, kept apart from a difference between tree and manifest.
// Trouble with the root itself carries an empty path; anything below it carries the entry's
// relative path.
TEST(treeCheck, givesThePlatformsErrorWithTheEntryWhereItCame) {
    struct Case {
        std::string label;
        std::function<void(FakeFileSystem&, FakeCryptography&)> change;
        Error error;
        std::string path;
    };
    const Case cases[] = {
        {"no tree", [](FakeFileSystem& f, FakeCryptography&) { (void)f.removeTree(root); },
         Error::win32(errorFileNotFound), ""},
        {"a file for the tree",
         [](FakeFileSystem& f, FakeCryptography&) {
             (void)f.removeTree(root);
             f.addFile(root, "");
         },
         Error::message(rootNotDirectoryMessage), ""},
        {"a link for the tree",
         [](FakeFileSystem& f, FakeCryptography&) {
             (void)f.removeTree(root);
             // Even with the directory bit set, a reparse point is not accepted as the root, and
             // the answer is the same as for a plain file there.
             f.addEntry(root,
                        {fileAttributeReparsePoint | fileAttributeDirectory, reparseTagSymlink},
                        FileKind::directory);
         },
         Error::message(rootNotDirectoryMessage), ""},
        {"a directory that cannot be listed",
         [](FakeFileSystem& f, FakeCryptography&) {
             f.failOn(FsOp::listDirectory, errorAccessDenied, 1, 1, "bin");
         },
         Error::win32(errorAccessDenied), "bin"},
        {"a file that cannot be opened",
         [](FakeFileSystem& f, FakeCryptography&) {
             // Tool.exe is opened before this file and must not trip the failure, so the injection
             // is tied to the name a.dll.
             f.failOn(FsOp::openForReading, errorSharingViolation, 1, 1, "a.dll");
         },
         Error::win32(errorSharingViolation), "bin/a.dll"},
        {"a read that fails",
         [](FakeFileSystem& f, FakeCryptography&) { f.failOn(FsOp::read, 23, 1, 1, "readme"); },
         Error::win32(23), "readme.txt"},
        {"a hash that cannot be made",
         [](FakeFileSystem&, FakeCryptography& c) { c.failSha256 = 0xC0000017; },
         Error::win32(0xC0000017), "Tool.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeFileSystem files;
        stage(files);
        const Manifest manifest = manifestOf(files);
        FakeCryptography crypto;
        // Failures are set up only after manifestOf has run; otherwise describing the tree would
        // use them up or fail on them. The hash failure goes into the same object that checkTree
        // receives, and shows at Tool.exe, the first file hashed.
        c.change(files, crypto);
        const TreeResult<std::optional<TreeDifference>> found =
            checkTree(files, root, manifest, crypto);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().error, c.error);
        EXPECT_EQ(found.error().path, c.path);
    }
}

TEST(treeCheck, describesEachDifferenceForAPerson) {
    // The text puts the tree's size first, the reverse of the order of the fields: {13, 12} reads
    // as 12 bytes where 13 were named. The path "a" is not part of the text, so a caller has to
    // show it separately.
    EXPECT_EQ(describeTreeDifference({Kind::size, "a", 13, 12}),
              "12 bytes, where the manifest names 13");
    EXPECT_EQ(describeTreeDifference({Kind::missing, "a", 0, 0}), "missing");
    EXPECT_EQ(describeTreeDifference({Kind::notInManifest, "a", 0, 0}), "not in the manifest");
}

} // namespace
} // namespace updater::tree_cases
