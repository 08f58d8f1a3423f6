// The status file writer over the in-memory file system: the shared cases of
// marker_writer_contract.h, and what needs failure injection or the journal.

#include "marker/marker_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "marker/marker_writer_contract.h"
#include "support/fake_file_system.h"
#include "support/fake_scratch.h"

namespace updater::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(writeMarker, markerWriterContract, FakeScratch);
} // namespace updater::testing

namespace updater::marker_writer_cases {
namespace {

using testing::FakeFileSystem;
using testing::FsOp;

constexpr std::string_view statusPath = R"(C:\Data\update-result.json)";
constexpr std::string_view temporaryPath = R"(C:\Data\update-result.json.tmp-812)";
constexpr std::string_view readyBytes = R"({"status":"ready","version":"1.2.3"})";
constexpr std::string_view failedBytes =
    R"({"status":"failed","version":"1.2.3","reason":"helper_wait"})";

Status writeReady(FakeFileSystem& files, std::string_view path = statusPath) {
    return writeMarker(files, path, "ready", "1.2.3", "");
}

TEST(temporaryMarkerPath, appendsTmpAndTheProcessIdInDecimal) {
    struct Case {
        std::string_view path;
        std::uint32_t id;
        std::string_view expected;
    } cases[] = {
        {R"(C:\Data\update-result.json)", 812, R"(C:\Data\update-result.json.tmp-812)"},
        {R"(C:\Data\update-result.json)", 0, R"(C:\Data\update-result.json.tmp-0)"},
        {R"(C:\Data\update-result.json)", 4294967295u,
         R"(C:\Data\update-result.json.tmp-4294967295)"},
        // The path is text, never a format: % sequences stay as they are.
        {R"(C:\%s%d%n\update-result.json)", 7, R"(C:\%s%d%n\update-result.json.tmp-7)"},
        {"update-result.json", 12, "update-result.json.tmp-12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.id));
        EXPECT_EQ(temporaryMarkerPath(c.path, c.id), c.expected);
    }
}

TEST(writeMarker, writesTheTemporaryFileThenRenamesItOntoTheStatusPath) {
    FakeFileSystem files;
    ASSERT_TRUE(writeReady(files));
    const std::vector<std::string> expected = {
        R"(createDirectories(C:\Data))",
        R"(createNew(C:\Data\update-result.json.tmp-812))",
        R"(write(C:\Data\update-result.json.tmp-812))",
        // On stable storage before its name is: a power cut never leaves an empty marker.
        R"(flush(C:\Data\update-result.json.tmp-812))",
        R"(closeWriter(C:\Data\update-result.json.tmp-812))",
        R"(rename(C:\Data\update-result.json.tmp-812, C:\Data\update-result.json))",
    };
    EXPECT_EQ(files.journal, expected);
    EXPECT_EQ(files.contentOf(statusPath), readyBytes);
    EXPECT_FALSE(files.exists(temporaryPath));
}

TEST(writeMarker, aFailedFlushLeavesTheStatusFileAsItWas) {
    FakeFileSystem files;
    files.addFile(statusPath, "old marker");
    files.failOn(FsOp::flush, 1117); // ERROR_IO_DEVICE
    EXPECT_EQ(writeReady(files), failWin32(1117));
    EXPECT_EQ(files.contentOf(statusPath), "old marker");
    for (const std::string& call : files.journal)
        EXPECT_FALSE(call.starts_with("rename(")) << "never renamed into place";
}

TEST(writeMarker, directoryIsTheLexicalParentOrDotWithoutSeparator) {
    struct Case {
        std::string_view path;
        std::string_view directory;
    } cases[] = {
        {R"(C:\Data\update-result.json)", R"(C:\Data)"},
        {R"(C:/Data//x/../update-result.json)", R"(C:\Data)"},
        {R"(C:\update-result.json)", R"(C:\)"},
        {R"(\\host\share\update-result.json)", R"(\\host\share\)"},
        {R"(C:\Data\update-result.json\)", R"(C:\Data\update-result.json)"},
        {"update-result.json", "."},
        {"C:update-result.json", "C:."},
        {R"(..\up\update-result.json)", R"(..\up)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FakeFileSystem files;
        files.failOn(FsOp::createDirectories, 5); // stop right after the directory step
        EXPECT_EQ(writeReady(files, c.path), failWin32(5));
        ASSERT_EQ(files.journal.size(), 1u);
        EXPECT_EQ(files.journal[0], std::string("createDirectories(").append(c.directory) + ")");
    }
}

TEST(writeMarker, relativeStatusPathIsUsedAsGiven) {
    FakeFileSystem files;
    ASSERT_TRUE(writeReady(files, "update-result.json"));
    EXPECT_EQ(files.journal.back(), "rename(update-result.json.tmp-812, update-result.json)");
}

TEST(writeMarker, unsafeStatusPathTouchesNothing) {
    // Names in a directory are in the contract suite; these name no file in a directory.
    const std::string_view paths[] = {
        "",
        R"(C:\)",
        "C:",
        R"(\\host\share)",
        R"(\\.\update-result.json)", // a device name, not a file in a directory
    };
    for (const std::string_view path : paths) {
        SCOPED_TRACE(path);
        FakeFileSystem files;
        EXPECT_EQ(writeReady(files, path), fail("unsafe marker"));
        EXPECT_TRUE(files.journal.empty());
        EXPECT_FALSE(files.exists(R"(C:\Data)"));
    }
}

TEST(writeMarker, failureWritingTheTemporaryFileLeavesTheStatusFileAlone) {
    struct Case {
        FsOp op;
        bool temporaryRemains;
    } cases[] = {
        {FsOp::createNew, false},
        {FsOp::write, true},
        {FsOp::closeWriter, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fsOpName(c.op));
        FakeFileSystem files;
        files.addFile(statusPath, readyBytes);
        files.failOn(c.op, 112); // ERROR_DISK_FULL
        EXPECT_EQ(writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait"), failWin32(112));
        EXPECT_EQ(files.contentOf(statusPath), readyBytes);
        EXPECT_EQ(files.exists(temporaryPath), c.temporaryRemains);
        for (const std::string& call : files.journal) {
            SCOPED_TRACE(call);
            EXPECT_FALSE(call.starts_with("rename") || call.starts_with("remove"));
        }
    }
}

TEST(writeMarker, whatTheRenameCannotReplaceIsSetAsideAndRemovedOnlyOnceTheNewMarkerStands) {
    // Windows refuses to rename onto a read-only file, and so does the fake: the first rename
    // fails, what stands there is looked at, renamed aside, and removed only after the second
    // rename has put the new marker in its place.
    FakeFileSystem files;
    files.addFile(statusPath, readyBytes, fileAttributeReadOnly);
    ASSERT_TRUE(writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait"));
    const std::vector<std::string> tail(files.journal.end() - 5, files.journal.end());
    const std::vector<std::string> expected = {
        R"(rename(C:\Data\update-result.json.tmp-812, C:\Data\update-result.json))",
        R"(attributesOf(C:\Data\update-result.json))",
        R"(rename(C:\Data\update-result.json, C:\Data\update-result.json.old-812))",
        R"(rename(C:\Data\update-result.json.tmp-812, C:\Data\update-result.json))",
        R"(removePath(C:\Data\update-result.json.old-812))",
    };
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(files.contentOf(statusPath), failedBytes);
    EXPECT_FALSE(files.exists(temporaryPath));
    EXPECT_FALSE(files.exists(std::string(statusPath) + ".old-812"));
}

// A scanner that opens the temporary file holds the second rename off for as long as it reads.
// Removing the old entry first (as this writer once did) left the status path empty when the
// scanner outlasted the attempts, and an empty status path reads as success.
TEST(writeMarker, aSecondRenameThatNeverSucceedsPutsTheOldEntryBack) {
    struct Case {
        const char* what;
        std::function<void(FakeFileSystem&)> standing;
        bool directory;
    };
    const Case cases[] = {
        {"read-only file",
         [](FakeFileSystem& f) { f.addFile(statusPath, readyBytes, fileAttributeReadOnly); },
         false},
        {"empty directory", [](FakeFileSystem& f) { f.addDirectory(statusPath); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem files;
        c.standing(files);
        int renamesOfTheTemporary = 0;
        files.hook = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
            if (op == FsOp::rename && path == temporaryPath && ++renamesOfTheTemporary > 1)
                return errorSharingViolation;
            return std::nullopt;
        };
        int pauses = 0;
        const Status written = writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait",
                                           [&](std::chrono::milliseconds) { ++pauses; });
        EXPECT_EQ(written, failWin32(errorSharingViolation));
        EXPECT_EQ(renamesOfTheTemporary, 1 + markerRenameAttempts) << "the same retries";
        EXPECT_EQ(pauses, markerRenameAttempts - 1);
        const FakeFileSystem::Node* entry = files.find(statusPath);
        ASSERT_NE(entry, nullptr) << "the status path is never left empty";
        EXPECT_EQ((entry->attributes.attributes & fileAttributeDirectory) != 0, c.directory);
        EXPECT_EQ(entry->content, c.directory ? std::string_view() : readyBytes);
        EXPECT_FALSE(files.exists(std::string(statusPath) + ".old-812"));
        EXPECT_FALSE(files.exists(temporaryPath));
    }
}

// Another program puts an entry at the status path while the one the marker replaces is set
// aside: the set-aside entry cannot go back, and is not left beside the status file either.
TEST(writeMarker, anEntrySetAsideWhosePlaceAnotherTookGoes) {
    FakeFileSystem files;
    files.addFile(statusPath, readyBytes, fileAttributeReadOnly);
    int renamesOfTheTemporary = 0;
    files.hook = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (op == FsOp::rename && path == temporaryPath && ++renamesOfTheTemporary == 2 &&
            !files.exists(statusPath))
            files.addDirectory(statusPath);
        return std::nullopt;
    };
    const Status written = writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait",
                                       [](std::chrono::milliseconds) {});
    EXPECT_FALSE(written);
    EXPECT_TRUE(files.isDirectory(statusPath)) << "the other program's entry stays";
    EXPECT_FALSE(files.exists(std::string(statusPath) + ".old-812"));
    EXPECT_FALSE(files.exists(temporaryPath));
}

TEST(writeMarker, secondRenameErrorIsReturnedEvenWhenRemovingTheTemporaryFails) {
    FakeFileSystem files;
    files.addDirectory(statusPath); // what calls for the removal and the second rename
    int renames = 0;                // two different codes, so the test sees which one comes back
    files.hook = [&renames](FsOp op, std::string_view) -> std::optional<std::uint32_t> {
        if (op != FsOp::rename)
            return std::nullopt;
        return ++renames == 1 ? errorAccessDenied : errorSharingViolation;
    };
    files.failOn(FsOp::removePath, errorAccessDenied, 1, -1);
    EXPECT_EQ(writeReady(files), failWin32(errorSharingViolation));
    EXPECT_TRUE(files.exists(temporaryPath)); // its removal failed, and that is ignored
}

TEST(writeMarker, aSetAsideEntryThatCannotBeRemovedStaysBesideTheNewMarker) {
    // The removal of the set-aside read-only marker clears the attribute and then fails to
    // delete the file (a reader held it open for a moment): the new marker stands all the same,
    // and the old one is a leftover under a name of its own, which recovery removes.
    FakeFileSystem files;
    files.addFile(statusPath, readyBytes, fileAttributeReadOnly);
    const std::string setAside = std::string(statusPath) + ".old-812";
    files.hook = [&](FsOp op, std::string_view path) -> std::optional<std::uint32_t> {
        if (op != FsOp::removePath || path != setAside)
            return std::nullopt;
        files.setAttributes(setAside, fileAttributeArchive);
        return errorSharingViolation;
    };
    ASSERT_TRUE(writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait"));
    EXPECT_EQ(files.contentOf(statusPath), failedBytes);
    EXPECT_EQ(files.contentOf(setAside), readyBytes);
}

TEST(writeMarker, oldMarkerSurvivesWhenItCannotBeSetAsideAndNoRenameSucceeds) {
    FakeFileSystem files;
    files.addFile(statusPath, readyBytes, fileAttributeReadOnly);
    files.failOn(FsOp::rename, errorSharingViolation, 1, -1);
    EXPECT_EQ(writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait"),
              failWin32(errorSharingViolation));
    EXPECT_EQ(files.contentOf(statusPath), readyBytes);
    EXPECT_FALSE(files.exists(temporaryPath));
}

TEST(writeMarker, afterAFailedRenameOnlyADirectoryOrAReadOnlyFileIsRemoved) {
    // The first rename fails with a sharing violation (a scanner held the temporary file for a
    // moment). Only what a rename cannot replace calls for a removal and a second rename; an
    // ordinary old marker stays, with the first rename's error.
    struct Case {
        const char* what;
        std::function<void(FakeFileSystem&)> standing;
        bool written;
        std::optional<std::string> marker; // the status path's content afterwards
    };
    const Case cases[] = {
        {"ordinary file", [](FakeFileSystem& f) { f.addFile(statusPath, readyBytes); }, false,
         std::string(readyBytes)},
        {"read-only file",
         [](FakeFileSystem& f) { f.addFile(statusPath, readyBytes, fileAttributeReadOnly); }, true,
         std::string(failedBytes)},
        {"empty directory", [](FakeFileSystem& f) { f.addDirectory(statusPath); }, true,
         std::string(failedBytes)},
        {"nothing", [](FakeFileSystem& f) { f.addDirectory(R"(C:\Data)"); }, false, std::nullopt},
        {"file whose attributes cannot be read",
         [](FakeFileSystem& f) {
             f.addFile(statusPath, readyBytes);
             f.failOn(FsOp::attributesOf, errorAccessDenied);
         },
         false, std::string(readyBytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem files;
        c.standing(files);
        files.failOn(FsOp::rename, errorSharingViolation);
        const Status written = writeMarker(files, statusPath, "failed", "1.2.3", "helper_wait");
        EXPECT_EQ(written.has_value(), c.written);
        if (!c.written) {
            EXPECT_EQ(written, failWin32(errorSharingViolation));
            EXPECT_EQ(files.journal.back(), R"(removePath(C:\Data\update-result.json.tmp-812))");
            EXPECT_EQ(
                std::ranges::count(
                    files.journal,
                    R"(rename(C:\Data\update-result.json.tmp-812, C:\Data\update-result.json))"),
                1);
        }
        EXPECT_EQ(files.exists(statusPath), c.marker.has_value());
        if (c.marker) {
            EXPECT_EQ(files.contentOf(statusPath), *c.marker);
        }
        EXPECT_FALSE(files.exists(temporaryPath));
    }
}

TEST(writeMarker, encodesTheValuesItIsGiven) {
    FakeFileSystem files;
    ASSERT_TRUE(writeMarker(files, statusPath, "failed", "a<b&c\"d", "helper_validation"));
    EXPECT_EQ(files.contentOf(statusPath),
              R"({"status":"failed","version":"a\u003cb\u0026c\"d","reason":"helper_validation"})");
}

} // namespace
} // namespace updater::marker_writer_cases
