// The staged tree copy over the in-memory file system: the shared cases of copy_tree_contract.h,
// and what only the fake can show (the journal, failure injection, links, junctions and other
// reparse points, names no real listing gives).

#include "update/copy_tree.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_file_system.h"
#include "support/fake_scratch.h"
#include "update/copy_tree_contract.h"
#include "update/staged_entry.h"

namespace updater::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(copyTree, copyTreeContract, FakeScratch);
} // namespace updater::testing

namespace updater::copy_tree_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;
using Lines = std::vector<std::string>;

constexpr std::string_view staged = R"(C:\staged)";
constexpr std::string_view app = R"(C:\app)";

// The fake lists what its tree holds. This one can also report names a listing must never give.
class StagedFileSystem : public FakeFileSystem {
  public:
    std::map<std::string, std::vector<DirectoryEntry>> extraEntries; // by listed path

    StagedFileSystem() {
        listed = [this](std::string_view path, std::vector<DirectoryEntry>& entries) {
            if (const auto it = extraEntries.find(std::string(path)); it != extraEntries.end())
                entries.insert(entries.end(), it->second.begin(), it->second.end());
        };
    }
    StagedFileSystem(const StagedFileSystem&) = delete;
    StagedFileSystem& operator=(const StagedFileSystem&) = delete;
};

// The journal lines of the given operations, in order.
Lines callsOf(const FakeFileSystem& files, std::initializer_list<FsOp> ops) {
    Lines out;
    for (const std::string& line : files.journal) {
        for (const FsOp op : ops) {
            if (line.starts_with(std::string(testing::fsOpName(op)) + "("))
                out.push_back(line);
        }
    }
    return out;
}

bool contains(const Lines& lines, std::string_view line) {
    return std::ranges::find(lines, line) != lines.end();
}

Status copyStaged(FakeFileSystem& files) {
    return copyTree(files, staged, app);
}

// Every file created or opened by the copy has been closed, each exactly once. The journal
// lists failed calls too: `failedOpen` names the one whose open failed, if any.
::testing::AssertionResult everyFileClosedOnce(const FakeFileSystem& files,
                                               std::string_view failedOpen = {}) {
    std::map<std::string, int> open;
    for (const std::string& line : files.journal) {
        const std::size_t paren = line.find('(');
        const std::string op = line.substr(0, paren);
        const std::string path = line.substr(paren + 1, line.size() - paren - 2);
        if ((op == "createNew" || op == "openChildFile" || op == "openFile") && path != failedOpen)
            ++open[path];
        else if (op == "closeWriter" || op == "closeReader")
            --open[path];
    }
    for (const auto& [path, count] : open) {
        if (count != 0)
            return ::testing::AssertionFailure() << path << " opened " << count << " more times";
    }
    return ::testing::AssertionSuccess();
}

TEST(copyTree, oneFileTakesTheStepsInOrder) {
    StagedFileSystem files;
    files.addFile(R"(C:\staged\d\f.txt)", "bytes");
    ASSERT_TRUE(copyStaged(files));
    // Each entry opened relative to its directory's handle and checked on its own handle; each
    // directory made once, under its parent.
    // clang-format off
    const Lines expected = {
        R"(openDirectory(C:\staged))",
        R"(information(C:\staged))",
        R"(createDirectories(C:\app))",
        R"(list(C:\staged))",
        R"(openChildDirectory(C:\staged\d))",
        R"(information(C:\staged\d))",
        R"(createDirectory(C:\app\d))",
        R"(list(C:\staged\d))",
        R"(openChildFile(C:\staged\d\f.txt))",
        R"(information(C:\staged\d\f.txt))",
        R"(size(C:\staged\d\f.txt))",
        R"(createNew(C:\app\d\f.txt))",
        R"(read(C:\staged\d\f.txt))",
        R"(write(C:\app\d\f.txt))",
        R"(read(C:\staged\d\f.txt))",
        R"(closeReader(C:\staged\d\f.txt))",
        R"(flush(C:\app\d\f.txt))",
        R"(closeWriter(C:\app\d\f.txt))",
    };
    // clang-format on
    EXPECT_EQ(files.journal, expected);
}

TEST(copyTree, largeFileStreamsThroughTheFixedBuffer) {
    StagedFileSystem files;
    const std::size_t size = 3 * copyBufferSize + 1234;
    files.addFile(R"(C:\staged\big.bin)", std::string(size, 'x'));
    ASSERT_TRUE(copyStaged(files));
    EXPECT_EQ(files.contentOf(R"(C:\app\big.bin)").size(), size);
    const std::size_t chunks = (size + copyBufferSize - 1) / copyBufferSize;
    EXPECT_EQ(callsOf(files, {FsOp::write}).size(), chunks);
    EXPECT_EQ(callsOf(files, {FsOp::read}).size(), chunks + 1); // the last read finds the end
}

TEST(copyTree, entriesAreVisitedInByteOrderDepthFirst) {
    StagedFileSystem files;
    files.addDirectory(staged);
    // Created in an order that is not the walk order: the fake lists in creation order.
    for (const char* path : {R"(C:\staged\é.txt)", R"(C:\staged\a.dll)", R"(C:\staged\b\x.txt)",
                             R"(C:\staged\a\y.txt)", R"(C:\staged\_u)", R"(C:\staged\B.dll)",
                             R"(C:\staged\a\c.txt)", R"(C:\staged\a\Z\deep.txt)"})
        files.addFile(path, path);

    ASSERT_TRUE(copyStaged(files));
    // clang-format off
    const Lines expected = {
        R"(list(C:\staged))",
        R"(openChildFile(C:\staged\B.dll))",
        R"(openChildFile(C:\staged\_u))",
        R"(list(C:\staged\a))",
        R"(list(C:\staged\a\Z))",
        R"(openChildFile(C:\staged\a\Z\deep.txt))",
        R"(openChildFile(C:\staged\a\c.txt))",
        R"(openChildFile(C:\staged\a\y.txt))",
        R"(openChildFile(C:\staged\a.dll))",
        R"(list(C:\staged\b))",
        R"(openChildFile(C:\staged\b\x.txt))",
        R"(openChildFile(C:\staged\é.txt))",
    };
    // clang-format on
    EXPECT_EQ(callsOf(files, {FsOp::list, FsOp::openChildFile}), expected);
}

TEST(copyTree, eachDirectoryIsCreatedBeforeItIsListed) {
    StagedFileSystem files;
    files.addFile(R"(C:\staged\a\b\c\f.txt)", "f");
    ASSERT_TRUE(copyStaged(files));
    const Lines calls =
        callsOf(files, {FsOp::createDirectories, FsOp::createDirectory, FsOp::list});
    for (const char* relative : {"", R"(\a)", R"(\a\b)", R"(\a\b\c)"}) {
        SCOPED_TRACE(relative);
        // The root with its parents, every other directory with one call.
        const std::string creation = *relative == '\0' ? "createDirectories(" : "createDirectory(";
        const auto created = std::ranges::find(calls, creation + std::string(app) + relative + ")");
        const auto listed =
            std::ranges::find(calls, "list(" + std::string(staged) + relative + ")");
        ASSERT_NE(created, calls.end());
        ASSERT_NE(listed, calls.end());
        EXPECT_LT(created, listed);
    }
}

// The walk order of the tree the link tests use; each leaf may be swapped for a link.
const Lines linkTreeWalk = {"a.txt", "m", R"(m\k.txt)", R"(m\l)", R"(m\z.txt)", "z.txt"};

void buildLinkTree(StagedFileSystem& files, std::size_t linkAt, EntryAttributes link) {
    files.addDirectory(staged);
    for (std::size_t i = 0; i < linkTreeWalk.size(); ++i) {
        const std::string path = std::string(staged) + "\\" + linkTreeWalk[i];
        if (i == linkAt)
            files.addEntry(path, link, FileKind::regular);
        else if (linkTreeWalk[i] == "m")
            files.addDirectory(path);
        else
            files.addFile(path, linkTreeWalk[i]);
    }
}

TEST(copyTree, linkAnywhereStopsTheCopyAfterEverythingBeforeIt) {
    const EntryAttributes fileLink{fileAttributeArchive | fileAttributeReparsePoint,
                                   reparseTagSymlink};
    const EntryAttributes directoryLink{fileAttributeDirectory | fileAttributeReparsePoint,
                                        reparseTagSymlink};
    for (const EntryAttributes link : {fileLink, directoryLink}) {
        for (const std::size_t linkAt : {0u, 3u, 4u, 5u}) {
            SCOPED_TRACE(linkTreeWalk[linkAt] + " attributes " + std::to_string(link.attributes));
            StagedFileSystem files;
            buildLinkTree(files, linkAt, link);
            const Status result = copyStaged(files);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), Error::message("staged links are not allowed"));
            for (std::size_t i = 0; i < linkTreeWalk.size(); ++i) {
                SCOPED_TRACE(linkTreeWalk[i]);
                EXPECT_EQ(files.exists(std::string(app) + "\\" + linkTreeWalk[i]), i < linkAt);
            }
        }
    }
}

TEST(copyTree, linkAsTheRootCreatesNothing) {
    StagedFileSystem files;
    files.addEntry(staged, {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagSymlink},
                   FileKind::directory);
    const Status result = copyStaged(files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::message("staged links are not allowed"));
    EXPECT_FALSE(files.exists(app));
    EXPECT_TRUE(callsOf(files, {FsOp::createDirectories, FsOp::createNew}).empty());
}

TEST(copyTree, junctionsAndOtherReparsePointsAreUnsupported) {
    struct Case {
        const char* what;
        EntryAttributes attributes;
    };
    const Case cases[] = {
        {"junction", {fileAttributeDirectory | fileAttributeReparsePoint, reparseTagMountPoint}},
        {"AF_UNIX socket", {fileAttributeArchive | fileAttributeReparsePoint, reparseTagAfUnix}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagedFileSystem files;
        buildLinkTree(files, 3, c.attributes);
        const Status result = copyStaged(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::message("unsupported staged file"));
        EXPECT_TRUE(files.exists(R"(C:\app\m\k.txt)"));
        EXPECT_FALSE(files.exists(R"(C:\app\m\l)"));
        EXPECT_FALSE(files.exists(R"(C:\app\m\z.txt)"));
    }
}

TEST(copyTree, deduplicatedFileIsCopiedLikeAnyOther) {
    StagedFileSystem files;
    files.addEntry(R"(C:\staged\dedup.bin)",
                   {fileAttributeArchive | fileAttributeReparsePoint, reparseTagDedup},
                   FileKind::regular);
    files.setContent(R"(C:\staged\dedup.bin)", "stored once");
    ASSERT_TRUE(copyStaged(files));
    EXPECT_EQ(files.contentOf(R"(C:\app\dedup.bin)"), "stored once");
}

TEST(copyTree, linkAtATargetFilePathIsNeverFollowed) {
    // A file standing there is in the contract suite; a link cannot be made under Wine.
    StagedFileSystem files;
    files.addFile(R"(C:\staged\a.txt)", "new");
    files.addFile(R"(C:\staged\b.txt)", "next");
    files.addEntry(R"(C:\app\a.txt)",
                   {fileAttributeArchive | fileAttributeReparsePoint, reparseTagSymlink},
                   FileKind::regular);
    const Status result = copyStaged(files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::win32(80)); // ERROR_FILE_EXISTS
    EXPECT_EQ(files.contentOf(R"(C:\app\a.txt)"), "");
    const Lines calls = callsOf(files, {FsOp::write, FsOp::closeWriter, FsOp::closeReader});
    EXPECT_EQ(calls, Lines{R"(closeReader(C:\staged\a.txt))"});
    EXPECT_FALSE(files.exists(R"(C:\app\b.txt)"));
}
TEST(copyTree, directoryThatCannotBeListedStopsAfterItsTargetIsCreated) {
    StagedFileSystem files;
    files.addFile(R"(C:\staged\a.txt)", "a");
    files.addFile(R"(C:\staged\sub\x.txt)", "x");
    files.addFile(R"(C:\staged\z.txt)", "z");
    files.failOn(FsOp::list, errorAccessDenied, 1, 1, "sub");
    const Status result = copyStaged(files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::win32(errorAccessDenied));
    EXPECT_TRUE(files.exists(R"(C:\app\a.txt)"));
    EXPECT_TRUE(files.isDirectory(R"(C:\app\sub)"));
    EXPECT_TRUE(files.treeBelow(R"(C:\app\sub)").empty());
    EXPECT_FALSE(files.exists(R"(C:\app\z.txt)"));
}

TEST(copyTree, rootThatCannotBeExaminedCreatesNothing) {
    struct Case {
        const char* what;
        bool stagedExists;
        std::uint32_t injected;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"missing root", false, 0, errorFileNotFound},
        {"query refused", true, errorAccessDenied, errorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagedFileSystem files;
        if (c.stagedExists)
            files.addFile(R"(C:\staged\a.txt)", "a");
        if (c.injected != 0)
            files.failOn(FsOp::openDirectory, c.injected);
        const Status result = copyStaged(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(c.expected));
        EXPECT_EQ(files.journal, Lines{R"(openDirectory(C:\staged))"});
    }
}

TEST(copyTree, namesThatCouldLeaveTheirDirectoryAreUnsafe) {
    for (const char* name : {"..", ".", "", R"(..\outside)", "../outside", R"(x\y)", "x/y"}) {
        for (const std::uint32_t attributes : {fileAttributeDirectory, fileAttributeArchive}) {
            SCOPED_TRACE(std::string(name) + " attributes " + std::to_string(attributes));
            StagedFileSystem files;
            files.addFile(R"(C:\staged\a.txt)", "a");
            files.addDirectory(R"(C:\staged\m)");
            files.addFile(R"(C:\outside)", "not staged");
            files.extraEntries[R"(C:\staged\m)"] = {DirectoryEntry{name, {attributes, 0}}};
            const Status result = copyStaged(files);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), Error::message("unsafe staged path"));
            EXPECT_TRUE(files.exists(R"(C:\app\a.txt)"));
            EXPECT_TRUE(files.treeBelow(R"(C:\app\m)").empty());
            EXPECT_EQ(files.contentOf(R"(C:\outside)"), "not staged");
            for (const std::string& line : callsOf(
                     files, {FsOp::createDirectories, FsOp::createDirectory, FsOp::createNew})) {
                EXPECT_TRUE(line.find(R"((C:\app)") != std::string::npos) << line;
            }
            EXPECT_EQ(callsOf(files, {FsOp::openChildFile}),
                      Lines{R"(openChildFile(C:\staged\a.txt))"});
        }
    }
}

TEST(copyTree, failuresBeforeTheCopyStopAtTheirOwnStep) {
    struct Case {
        const char* what;
        FsOp op;
        int nth;
        Lines absent; // calls that must not happen
    };
    const Case cases[] = {
        {"open source", FsOp::openChildFile, 1, {R"(size(C:\staged\a.txt))"}},
        // The first information is the root's.
        {"what the source is", FsOp::information, 2, {R"(size(C:\staged\a.txt))"}},
        {"length of source", FsOp::size, 1, {R"(createNew(C:\app\a.txt))"}},
        {"create target",
         FsOp::createNew,
         1,
         {R"(read(C:\staged\a.txt))", R"(closeWriter(C:\app\a.txt))"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagedFileSystem files;
        files.addFile(R"(C:\staged\a.txt)", "a");
        files.addFile(R"(C:\staged\b.txt)", "b");
        files.failOn(c.op, 1453, c.nth); // ERROR_QUOTA... any code passes through as it came
        const Status result = copyStaged(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(1453));
        for (const std::string& line : c.absent)
            EXPECT_FALSE(contains(files.journal, line)) << line;
        EXPECT_EQ(contains(files.journal, R"(closeReader(C:\staged\a.txt))"),
                  c.op != FsOp::openChildFile);
        EXPECT_FALSE(files.exists(R"(C:\app\b.txt)"));
    }
}

// The copy reads each file through a handle that shares reading alone, so no program can change
// it meanwhile; its length when opened still bounds the copy. A file that ends short of that
// length or goes on past it fails the copy, which stops there: nothing is installed as far as it
// had got, nor chased while it grows. The fake changes the bytes in place between two reads, as
// nothing could through the system.
TEST(copyTree, aFileWhoseLengthChangesWhileItIsReadFailsTheCopy) {
    struct Case {
        const char* what;
        std::size_t length;      // when opened
        std::size_t changeAfter; // reads
        std::function<void(std::string&)> change;
    };
    const std::size_t buffer = copyBufferSize;
    const Case cases[] = {
        {"appended to part way", 3 * buffer + 17, 1, [](std::string& c) { c += "more"; }},
        {"appended to once read whole", 2 * buffer, 2, [](std::string& c) { c += "x"; }},
        {"cut short part way", 3 * buffer + 17, 1, [&](std::string& c) { c.resize(buffer + 5); }},
        {"emptied part way", 3 * buffer + 17, 2, [](std::string& c) { c.clear(); }},
        {"cut short at its last read", 2 * buffer + 1, 2, [](std::string& c) { c.pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagedFileSystem files;
        const std::string changing = R"(C:\staged\a.bin)";
        const std::string original(c.length, 'o');
        files.addFile(changing, original);
        files.addFile(R"(C:\staged\b.bin)", "b");
        std::size_t reads = 0;
        files.hook = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            if (op == FsOp::read && path == changing && reads++ == c.changeAfter) {
                std::string content = files.contentOf(changing);
                c.change(content);
                files.setContent(changing, content);
            }
            return std::nullopt;
        };

        const Status copiedTree = copyStaged(files);
        ASSERT_FALSE(copiedTree);
        EXPECT_EQ(copiedTree.error().text(), stagedFileChangedMessage);
        const std::string copied = files.contentOf(R"(C:\app\a.bin)");
        EXPECT_TRUE(original.starts_with(copied)) << copied.size() << " bytes copied";
        EXPECT_FALSE(files.exists(R"(C:\app\b.bin)"));
        EXPECT_TRUE(everyFileClosedOnce(files));
    }
}

// Within one file the copy's own error outranks the target's close error, which outranks the
// source's. A failure while streaming, or of the source's close, stops the copy there; a target
// that was written whole is held for its batch, so its close error is met when the batch ends.
TEST(copyTree, copyErrorOutranksTargetCloseErrorWhichOutranksSourceCloseError) {
    constexpr std::uint32_t readError = 23, writeError = 112, targetCloseError = 1117,
                            sourceCloseError = 6;
    struct Case {
        const char* what;
        std::vector<std::pair<FsOp, std::uint32_t>> failures;
        std::uint32_t expected;
        bool stopsAtOnce; // b.txt, after a.txt, is not copied
    };
    const Case cases[] = {
        {"read, both closes",
         {{FsOp::read, readError},
          {FsOp::closeWriter, targetCloseError},
          {FsOp::closeReader, sourceCloseError}},
         readError,
         true},
        {"write, both closes",
         {{FsOp::write, writeError},
          {FsOp::closeWriter, targetCloseError},
          {FsOp::closeReader, sourceCloseError}},
         writeError,
         true},
        {"both closes",
         {{FsOp::closeWriter, targetCloseError}, {FsOp::closeReader, sourceCloseError}},
         targetCloseError,
         true},
        {"source close", {{FsOp::closeReader, sourceCloseError}}, sourceCloseError, true},
        {"target close", {{FsOp::closeWriter, targetCloseError}}, targetCloseError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagedFileSystem files;
        files.addFile(R"(C:\staged\a.txt)", "a");
        files.addFile(R"(C:\staged\b.txt)", "b");
        for (const auto& [op, code] : c.failures)
            files.failOn(op, code);
        const Status result = copyStaged(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::win32(c.expected));
        EXPECT_TRUE(everyFileClosedOnce(files));
        EXPECT_EQ(files.exists(R"(C:\app\b.txt)"), !c.stopsAtOnce);
    }
}

// The backup is removed once the new version has run; a file whose bytes were still in a cache
// then would leave neither version after a power cut.
TEST(copyTree, everyFileIsOnStableStorageBeforeItIsClosedAndAFailedFlushFailsTheCopy) {
    StagedFileSystem files;
    files.addFile(R"(C:\staged\a.dll)", std::string(100000, 'a'));
    files.addFile(R"(C:\staged\sub\b.dll)", "b");
    ASSERT_TRUE(copyStaged(files));
    for (const char* copied : {R"(C:\app\a.dll)", R"(C:\app\sub\b.dll)"}) {
        SCOPED_TRACE(copied);
        const auto* node = files.find(copied);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->flushed, node->content.size());
        const Lines calls = callsOf(files, {FsOp::flush, FsOp::closeWriter});
        const auto flushed = std::ranges::find(calls, "flush(" + std::string(copied) + ")");
        const auto closed = std::ranges::find(calls, "closeWriter(" + std::string(copied) + ")");
        EXPECT_LT(flushed, closed);
    }
    EXPECT_TRUE(everyFileClosedOnce(files));

    StagedFileSystem failing;
    failing.addFile(R"(C:\staged\a.dll)", "a");
    failing.addFile(R"(C:\staged\b.dll)", "b");
    failing.failOn(FsOp::flush, 1117); // ERROR_IO_DEVICE
    EXPECT_EQ(copyStaged(failing), failWin32(1117));
    EXPECT_TRUE(everyFileClosedOnce(failing));
}

// Each method, forced through the file system's answer, gets every file onto stable storage at
// its own point: a full flush of each file before its close, or a write-out of each file's data
// before its close and one full flush, of an empty file made after everything else, at the end.
TEST(copyTree, eachFlushMethodPutsEveryFileOnStableStorageAtItsPoint) {
    const std::string volumeFlush = R"(C:\app\.updater-flush-812)";
    for (const FlushMethod method : {FlushMethod::eachFile, FlushMethod::batch}) {
        const bool batch = method == FlushMethod::batch;
        SCOPED_TRACE(batch ? "batch" : "each file");
        StagedFileSystem files;
        files.flushMethod = method;
        files.addFile(R"(C:\staged\a.dll)", std::string(100000, 'a'));
        files.addFile(R"(C:\staged\sub\b.dll)", "b");
        files.addDirectory(R"(C:\staged\zz\empty)"); // made after the last file
        ASSERT_TRUE(copyStaged(files));

        const Lines& journal = files.journal;
        const auto at = [&](const std::string& line) { return std::ranges::find(journal, line); };
        for (const std::string copied : {R"(C:\app\a.dll)", R"(C:\app\sub\b.dll)"}) {
            SCOPED_TRACE(copied);
            const auto* node = files.find(copied);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->flushed, node->content.size());
            const auto closed = at("closeWriter(" + copied + ")");
            ASSERT_NE(closed, journal.end());
            EXPECT_LT(at((batch ? "writeOutData(" : "flush(") + copied + ")"), closed);
            EXPECT_EQ(at((batch ? "flush(" : "writeOutData(") + copied + ")"), journal.end());
        }
        const Lines flushes = callsOf(files, {FsOp::flush});
        if (!batch) {
            EXPECT_EQ(flushes.size(), 2u);
            EXPECT_EQ(at("createNew(" + volumeFlush + ")"), journal.end());
            continue;
        }
        // The one full flush: its file is made after the last directory, flushed, closed and
        // removed, and that is the end of the copy.
        EXPECT_EQ(flushes, Lines{"flush(" + volumeFlush + ")"});
        const Lines tail(journal.end() - std::min<std::size_t>(journal.size(), 4), journal.end());
        EXPECT_EQ(tail,
                  (Lines{"createNew(" + volumeFlush + ")", "flush(" + volumeFlush + ")",
                         "closeWriter(" + volumeFlush + ")", "removePath(" + volumeFlush + ")"}));
        EXPECT_LT(at(R"(createDirectory(C:\app\zz\empty))"), at("createNew(" + volumeFlush + ")"));
        EXPECT_FALSE(files.exists(volumeFlush));
        EXPECT_TRUE(everyFileClosedOnce(files));
    }
}

// With the batch method a failed write-out fails the copy at once, and a failure of the last
// flush's file fails it too, never leaving that file behind or open.
TEST(copyTree, aFailureOfTheBatchMethodsWriteOutOrLastFlushFailsTheCopy) {
    struct Case {
        const char* name;
        FsOp op;
        bool volumeFlushMade;
    };
    for (const Case c : {Case{"write-out", FsOp::writeOutData, false},
                         Case{"the last flush's file made", FsOp::createNew, false},
                         Case{"the last flush", FsOp::flush, true},
                         Case{"the last flush's file closed", FsOp::closeWriter, true},
                         Case{"the last flush's file removed", FsOp::removePath, true}}) {
        SCOPED_TRACE(c.name);
        StagedFileSystem files;
        files.flushMethod = FlushMethod::batch;
        files.addFile(R"(C:\staged\a.dll)", "a");
        files.addFile(R"(C:\staged\b.dll)", "b");
        // The write-out of the first file; else the call on the last flush's file.
        files.failOn(c.op, 1117, 1, 1, c.op == FsOp::writeOutData ? "" : ".updater-flush-");
        EXPECT_EQ(copyStaged(files), failWin32(1117));
        EXPECT_TRUE(everyFileClosedOnce(
            files, c.op == FsOp::createNew ? R"(C:\app\.updater-flush-812)" : ""));
        EXPECT_EQ(contains(files.journal, R"(createNew(C:\app\b.dll))"),
                  c.op != FsOp::writeOutData);
        EXPECT_EQ(contains(files.journal, R"(removePath(C:\app\.updater-flush-812))"),
                  c.volumeFlushMade);
        if (c.op != FsOp::removePath) {
            EXPECT_FALSE(files.exists(R"(C:\app\.updater-flush-812)"));
        }
    }
}

// A failure part way closes the files held for a later flush too, so that the caller can remove
// them, and nothing is flushed after it.
TEST(copyTree, aFailurePartWayClosesTheHeldFilesUnflushed) {
    for (const FsOp op : {FsOp::read, FsOp::createNew, FsOp::list}) {
        SCOPED_TRACE(testing::fsOpName(op));
        StagedFileSystem files;
        for (const char* name : {"a", "b", "c"})
            files.addFile(std::string(staged) + "\\" + name, name);
        files.addFile(R"(C:\staged\d\e)", "e");
        // The third file, or the one directory.
        files.failOn(op, 1453, op == FsOp::list ? 2 : op == FsOp::read ? 5 : 3);
        ASSERT_EQ(copyStaged(files), failWin32(1453));
        EXPECT_TRUE(callsOf(files, {FsOp::flush}).empty());
        EXPECT_TRUE(everyFileClosedOnce(files, op == FsOp::createNew ? R"(C:\app\c)" : ""));
        EXPECT_TRUE(contains(files.journal, R"(closeWriter(C:\app\b))"));
    }
}

// Written files are held open and flushed together, never more than the batch at a time, each
// flushed before it is closed; by default the batch is flushBatchSize files, and a batch of one
// flushes each file as soon as it is written.
TEST(copyTree, writtenFilesAreHeldOpenInBatchesOfAtMostTheBatchSize) {
    for (const std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        const std::size_t expectedBatch = batch == 0 ? flushBatchSize : batch;
        SCOPED_TRACE(batch == 0 ? "default" : std::to_string(batch));
        StagedFileSystem files;
        const std::size_t count = 2 * expectedBatch + 1;
        for (std::size_t i = 0; i < count; ++i)
            files.addFile(std::string(staged) + "\\f" + std::to_string(1000 + i), "x");
        ASSERT_TRUE(batch == 0 ? copyStaged(files)
                               : copyTree(files, staged, app, copyBufferSize, batch));

        std::map<std::string, bool> flushed;
        std::size_t held = 0, mostHeld = 0, flushes = 0;
        for (const std::string& line : files.journal) {
            const std::string path = line.substr(line.find('(') + 1);
            if (line.starts_with("createNew(")) {
                mostHeld = std::max(mostHeld, ++held);
            } else if (line.starts_with("flush(")) {
                flushed[path] = true;
                ++flushes;
            } else if (line.starts_with("closeWriter(")) {
                EXPECT_TRUE(flushed[path]) << "closed before its flush: " << line;
                --held;
            }
        }
        EXPECT_EQ(mostHeld, expectedBatch);
        EXPECT_EQ(flushes, count);
        EXPECT_EQ(held, 0u);
    }
}

// --- a staged tree that changes under the copy ----------------------------------------------
// Wine makes no junctions and shows a Linux link as its target, so the swaps are shown here.

// The staged tree the swaps act on, and what a copy of it holds, in walk order.
void buildSwapTree(FakeFileSystem& files) {
    files.addFile(R"(C:\outside\secret.txt)", "secret");
    files.addFile(R"(C:\outside\inner\more.txt)", "more");
    files.addFile(R"(C:\staged\a.txt)", "a");
    files.addFile(R"(C:\staged\m\k.txt)", "k");
    files.addFile(R"(C:\staged\m\l\deep.txt)", "deep");
    files.addFile(R"(C:\staged\z.txt)", "z");
}
const std::map<std::string, std::string> swapTreeCopied = {
    {"a.txt", "a"}, {"m\\", ""}, {R"(m\k.txt)", "k"}, {R"(m\l\)", ""}, {R"(m\l\deep.txt)", "deep"},
    {"z.txt", "z"},
};

// What the destination holds: each path below it with a file's bytes.
std::map<std::string, std::string> copiedTree(const FakeFileSystem& files) {
    std::map<std::string, std::string> out;
    for (const std::string& relative : files.treeBelow(app))
        out[relative] =
            relative.ends_with('\\') ? "" : files.contentOf(std::string(app) + "\\" + relative);
    return out;
}

::testing::AssertionResult outsideNeverRead(const FakeFileSystem& files) {
    for (const char* path : {R"(C:\outside)", R"(C:\outside\secret.txt)", R"(C:\outside\inner)",
                             R"(C:\outside\inner\more.txt)"}) {
        const FakeFileSystem::Node* node = files.find(path);
        if (node == nullptr || node->timesRead != 0)
            return ::testing::AssertionFailure() << path << " was read or is gone";
    }
    if (files.contentOf(R"(C:\outside\secret.txt)") != "secret")
        return ::testing::AssertionFailure() << "secret.txt was written";
    return ::testing::AssertionSuccess();
}

std::size_t callsOfACleanCopy(const std::function<void(FakeFileSystem&)>& build) {
    FakeFileSystem files;
    build(files);
    EXPECT_TRUE(copyStaged(files));
    return files.journal.size();
}

// For every call of the copy, the same swap just before it: a staged directory or file (or the
// root) moved out of the tree and a junction or a link to a place outside put where it stood. The
// copy never reads the outside place: it fails with the link's or the junction's message when it
// meets the swap in a listing or on the handle it opened, and it copies exactly what it had opened
// when the swap came too late to matter. A file being read cannot be moved at all: it is opened
// sharing reading alone.
TEST(copyTree, anEntrySwappedForALinkOrAJunctionAtAnyCallIsNeverFollowed) {
    using LinkKind = FakeFileSystem::LinkKind;
    struct Case {
        const char* entry;
        LinkKind kind;
        const char* target;
    };
    const Case cases[] = {
        {R"(C:\staged)", LinkKind::junction, R"(C:\outside)"},
        {R"(C:\staged)", LinkKind::directorySymlink, R"(C:\outside)"},
        {R"(C:\staged\m)", LinkKind::junction, R"(C:\outside)"},
        {R"(C:\staged\m)", LinkKind::directorySymlink, R"(C:\outside)"},
        {R"(C:\staged\m\l)", LinkKind::junction, R"(C:\outside)"},
        {R"(C:\staged\a.txt)", LinkKind::fileSymlink, R"(C:\outside\secret.txt)"},
        {R"(C:\staged\m\k.txt)", LinkKind::fileSymlink, R"(C:\outside\secret.txt)"},
        {R"(C:\staged\m\k.txt)", LinkKind::junction, R"(C:\outside)"},
        {R"(C:\staged\z.txt)", LinkKind::directorySymlink, R"(C:\outside)"},
    };
    const std::size_t calls = callsOfACleanCopy(buildSwapTree);
    ASSERT_GT(calls, 20u);
    for (const Case& c : cases) {
        std::size_t swaps = 0, refusedMoves = 0;
        for (std::size_t call = 1; call <= calls + 1; ++call) {
            SCOPED_TRACE(std::string(c.entry) + " kind " + std::to_string(int(c.kind)) +
                         " before call " + std::to_string(call));
            StagedFileSystem files;
            buildSwapTree(files);
            bool swapped = false;
            files.beforeCall(call, [&] {
                if (!files.exists(c.entry))
                    return;
                if (!files.moveEntry(c.entry, R"(C:\aside)")) {
                    ++refusedMoves;
                    return;
                }
                swapped = files.addLink(c.entry, c.target, c.kind);
            });
            const Status result = copyStaged(files);
            EXPECT_TRUE(outsideNeverRead(files));
            const std::map<std::string, std::string> copied = copiedTree(files);
            for (const auto& [path, content] : copied) {
                const auto it = swapTreeCopied.find(path);
                EXPECT_TRUE(it != swapTreeCopied.end() && it->second == content)
                    << path << " is no staged entry";
            }
            if (!swapped || result) {
                // Nothing was swapped, or the swap came once the entry was open.
                EXPECT_TRUE(result) << result.error().text();
                EXPECT_EQ(copied, swapTreeCopied);
                continue;
            }
            ++swaps;
            EXPECT_EQ(result.error(),
                      Error::message(c.kind == LinkKind::junction ? unsupportedStagedFileMessage
                                                                  : stagedLinksMessage));
            EXPECT_TRUE(everyFileClosedOnce(files));
        }
        SCOPED_TRACE(c.entry);
        EXPECT_GT(swaps, 0u) << "the swap was met at least once";
        if (std::string_view(c.entry).ends_with(".txt")) {
            EXPECT_GT(refusedMoves, 0u) << "a file being read cannot be moved";
        }
    }
}

// An entry renamed away after its directory was listed and another, no link, renamed into its
// place: the copy opens the newcomer and refuses it, whatever it is, for it is not what the
// listing named.
TEST(copyTree, anEntryReplacedAfterTheListingRefusesTheCopy) {
    struct Case {
        const char* what;
        const char* entry;
        const char* open; // the call the replacement comes right before
        bool replacementIsDirectory;
    };
    const Case cases[] = {
        {"a file by a file", R"(C:\staged\m\k.txt)", R"(openChildFile(C:\staged\m\k.txt))", false},
        {"a file by a directory", R"(C:\staged\m\k.txt)", R"(openChildFile(C:\staged\m\k.txt))",
         true},
        {"a directory by a directory", R"(C:\staged\m\l)", R"(openChildDirectory(C:\staged\m\l))",
         true},
        {"a directory by a file", R"(C:\staged\m\l)", R"(openChildDirectory(C:\staged\m\l))",
         false},
    };
    Lines journal;
    {
        FakeFileSystem files;
        buildSwapTree(files);
        ASSERT_TRUE(copyStaged(files));
        journal = files.journal;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto open = std::ranges::find(journal, c.open);
        ASSERT_NE(open, journal.end());
        StagedFileSystem files;
        buildSwapTree(files);
        files.beforeCall(static_cast<std::size_t>(open - journal.begin()) + 1, [&] {
            ASSERT_TRUE(files.moveEntry(c.entry, R"(C:\aside)"));
            if (c.replacementIsDirectory)
                files.addFile(std::string(c.entry) + R"(\other.txt)", "other");
            else
                files.addFile(c.entry, "other");
        });
        EXPECT_EQ(copyStaged(files), fail(stagedTreeChangedMessage));
        EXPECT_TRUE(everyFileClosedOnce(files));
        for (const auto& [path, content] : copiedTree(files))
            EXPECT_NE(content, "other") << path;
    }
}

// --- the observer ---------------------------------------------------------------------------

// What an observer is told, in order, with the journal's line count at each call.
class RecordingObserver : public CopyObserver {
  public:
    explicit RecordingObserver(const FakeFileSystem& files) : files_(files) {}
    Lines events;
    std::map<std::string, std::string> bytesOf;
    std::map<std::string, std::size_t> toldAt; // "entry x" -> journal size then
    std::function<Status(const std::string& event)> answer;

    Status entry(std::string_view relativePath, StagedKind kind, std::uint64_t size) override {
        current_ = std::string(relativePath);
        const std::string event = "entry " + current_ +
                                  (kind == StagedKind::directory ? " directory" : " file") + " " +
                                  std::to_string(size);
        toldAt["entry " + current_] = files_.journal.size();
        return record(event);
    }
    Status bytes(std::span<const std::byte> chunk) override {
        bytesOf[current_].append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        toldAt["bytes " + current_] = files_.journal.size();
        return record("bytes " + current_ + " " + std::to_string(chunk.size()));
    }
    Status fileRead() override { return record("read " + current_); }
    Status walkDone() override { return record("done"); }

  private:
    Status record(const std::string& event) {
        events.push_back(event);
        return answer ? answer(event) : Status{};
    }
    const FakeFileSystem& files_;
    std::string current_;
};

TEST(copyTree, theObserverIsToldOfEachEntryAndItsBytesAsReadBeforeAnyIsWritten) {
    StagedFileSystem files;
    const std::string big(2 * copyBufferSize + 5, 'b');
    files.addFile(R"(C:\staged\big.bin)", big);
    files.addFile(R"(C:\staged\d\e.txt)", "e");
    files.addDirectory(R"(C:\staged\d\empty)");
    RecordingObserver observer(files);
    ASSERT_TRUE(copyTree(files, staged, app, FlushMethod::eachFile, &observer));
    const std::string bigSize = std::to_string(big.size());
    const std::string chunk = std::to_string(copyBufferSize);
    // clang-format off
    const Lines expected = {
        "entry . directory 0",
        "entry big.bin file " + bigSize,
        "bytes big.bin " + chunk, "bytes big.bin " + chunk, "bytes big.bin 5",
        "read big.bin",
        "entry d directory 0",
        R"(entry d\e.txt file 1)", R"(bytes d\e.txt 1)", R"(read d\e.txt)",
        R"(entry d\empty directory 0)",
        "done",
    };
    // clang-format on
    EXPECT_EQ(observer.events, expected);
    EXPECT_EQ(observer.bytesOf["big.bin"], big);
    // Each entry is told of once its own handle is checked and before anything is made for it;
    // the bytes before they are written; the end of the walk before the files' flush.
    const auto firstAt = [&](const std::string& line) {
        return static_cast<std::size_t>(std::ranges::find(files.journal, line) -
                                        files.journal.begin());
    };
    EXPECT_LT(firstAt(R"(information(C:\staged\d\e.txt))"), observer.toldAt[R"(entry d\e.txt)"]);
    EXPECT_LE(observer.toldAt[R"(entry d\e.txt)"], firstAt(R"(createNew(C:\app\d\e.txt))"));
    EXPECT_LE(observer.toldAt[R"(entry d\empty)"], firstAt(R"(createDirectory(C:\app\d\empty))"));
    EXPECT_LE(observer.toldAt[R"(bytes d\e.txt)"], firstAt(R"(write(C:\app\d\e.txt))"));
    EXPECT_EQ(callsOf(files, {FsOp::flush}).size(), 2u);
}

TEST(copyTree, anErrorTheObserverGivesFailsTheCopyAtOnce) {
    const Error refused = Error::message("not in the manifest");
    struct Case {
        const char* failingEvent;
        Lines absent; // calls that must not happen
    };
    const Case cases[] = {
        {"entry . directory 0", {R"(createDirectories(C:\app))"}},
        {"entry a.txt file 1", {R"(createNew(C:\app\a.txt))"}},
        {"bytes a.txt 1", {R"(write(C:\app\a.txt))", R"(openChildFile(C:\staged\b.txt))"}},
        {"read a.txt", {R"(openChildFile(C:\staged\b.txt))"}},
        {"done", {R"(flush(C:\app\a.txt))"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingEvent);
        StagedFileSystem files;
        files.addFile(R"(C:\staged\a.txt)", "a");
        files.addFile(R"(C:\staged\b.txt)", "b");
        RecordingObserver observer(files);
        observer.answer = [&](const std::string& event) -> Status {
            if (event == c.failingEvent)
                return std::unexpected(refused);
            return {};
        };
        EXPECT_EQ(copyTree(files, staged, app, FlushMethod::eachFile, &observer),
                  std::unexpected(refused));
        EXPECT_EQ(observer.events.back(), c.failingEvent) << "nothing more was told";
        for (const std::string& line : c.absent)
            EXPECT_FALSE(contains(files.journal, line)) << line;
        EXPECT_TRUE(everyFileClosedOnce(files));
    }
}

// Each directory is made with one call under its parent, made just before: the copy's calls grow
// with the number of entries alone, however deep the tree (its parents made again for each one
// made the time grow with the square of the depth).
TEST(copyTree, aDeepTreeTakesTheSameCallsForEachLevel) {
    const auto copyOfDepth = [](std::size_t depth) {
        StagedFileSystem files;
        std::string directory(staged);
        for (std::size_t level = 0; level < depth; ++level) {
            directory += R"(\d)";
            files.addFile(directory + R"(\f.txt)", "f");
        }
        EXPECT_TRUE(copyStaged(files));
        EXPECT_EQ(callsOf(files, {FsOp::createDirectories}), Lines{"createDirectories(C:\\app)"});
        EXPECT_EQ(callsOf(files, {FsOp::createDirectory}).size(), depth);
        EXPECT_EQ(files.contentOf(std::string(app) + directory.substr(staged.size()) + R"(\f.txt)"),
                  "f");
        return files.journal.size();
    };
    const std::size_t shallow = copyOfDepth(100), deeper = copyOfDepth(200),
                      deepest = copyOfDepth(300);
    EXPECT_EQ(deepest - deeper, deeper - shallow);
}

} // namespace
} // namespace updater::copy_tree_cases
