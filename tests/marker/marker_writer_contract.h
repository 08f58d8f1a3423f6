#pragma once
// The status file writer's cases that both file systems can show, written once and run over the
// in-memory fake (marker_writer_test.cpp) and over the disk under Wine
// (marker_writer_win_test.cpp); the scratch types are support/fake_scratch.h and
// support/disk_scratch.h. What needs failure injection or the journal stays in
// marker_writer_test.cpp; where the fake can add a journal check to a shared case it does so
// under `inMemory`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "marker/marker_writer.h"
#include "plan/utf.h"
#include "platform/win32_numbers.h"
#include "support/fake_file_system.h"
#include "support/tree.h"

namespace updater::testing {

namespace markerContract {

inline const std::string readyBytes = R"({"status":"ready","version":"1.2.3"})";
inline const std::string failedBytes =
    R"({"status":"failed","version":"1.2.3","reason":"helper_wait"})";

template <typename Scratch> Status writeReady(Scratch& scratch, const std::string& status) {
    return writeMarker(scratch.files(), status, "ready", "1.2.3", "");
}

template <typename Scratch> Status writeFailed(Scratch& scratch, const std::string& status) {
    return writeMarker(scratch.files(), status, "failed", "1.2.3", "helper_wait");
}

template <typename Scratch>
std::string temporaryOf(Scratch& scratch, const std::string& statusPath) {
    return temporaryMarkerPath(statusPath, scratch.files().currentProcessId());
}

} // namespace markerContract

template <typename Scratch> class markerWriterContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(markerWriterContract);

TYPED_TEST_P(markerWriterContract, readyAndFailedMarkersAreTheExactBytes) {
    using namespace markerContract;
    TypeParam scratch;
    const std::string status = scratch / "update-result.json";
    ASSERT_TRUE(writeReady(scratch, status));
    EXPECT_EQ(scratch.contentOf(status), readyBytes);
    EXPECT_EQ(scratch.attributesOf(status).value_or(0) & fileAttributeReadOnly, 0u);
    ASSERT_TRUE(writeFailed(scratch, status));
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"update-result.json", failedBytes}}));
    if constexpr (TypeParam::inMemory) {
        // The ready marker stays until the failed one replaces it.
        EXPECT_EQ(scratch.callsTo({FsOp::removePath}), std::vector<std::string>{});
    }
}

TYPED_TEST_P(markerWriterContract, missingDirectoriesOfTheStatusPathAreCreated) {
    using namespace markerContract;
    TypeParam scratch;
    const std::string status = scratch / R"(a\b\c\update-result.json)";
    ASSERT_TRUE(writeReady(scratch, status));
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"a", directoryInTree},
                                                    {R"(a\b)", directoryInTree},
                                                    {R"(a\b\c)", directoryInTree},
                                                    {R"(a\b\c\update-result.json)", readyBytes}}));
}

TYPED_TEST_P(markerWriterContract, fileWhereADirectoryShouldBeIsThePlatformErrorAndNothingWritten) {
    using namespace markerContract;
    TypeParam scratch;
    scratch.makeFile(scratch / "data", "in the way");
    const Status written = writeReady(scratch, scratch / R"(data\update-result.json)");
    EXPECT_EQ(written, failWin32(errorAlreadyExists)); // from the directory step, unchanged
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"data", "in the way"}}));
    if constexpr (TypeParam::inMemory) {
        EXPECT_EQ(scratch.fake.journal.size(), 1u);
    }
}

TYPED_TEST_P(markerWriterContract, unsafeNameTouchesNothing) {
    using namespace markerContract;
    const std::string_view names[] = {
        R"(sub\Update-Result.json)",
        R"(sub\UPDATE-RESULT.JSON)",
        R"(sub\update-result.json.bak)",
        R"(sub\update-result.json )",
        R"(sub\xupdate-result.json)",
        R"(sub\update-result)",
        "sub",
    };
    for (const std::string_view name : names) {
        SCOPED_TRACE(name);
        TypeParam scratch;
        EXPECT_EQ(writeReady(scratch, scratch / name), fail("unsafe marker"));
        EXPECT_EQ(scratch.treeOf(scratch.path()), Tree{});
        if constexpr (TypeParam::inMemory) {
            EXPECT_EQ(scratch.fake.journal, std::vector<std::string>{});
        }
    }
}

TYPED_TEST_P(markerWriterContract, readOnlyFileAtTheStatusPathIsReplaced) {
    // Windows refuses the first rename onto a read-only file, and so does the fake: the file is
    // removed (its attribute cleared) and the rename repeated. Wine replaces it at once. Either
    // way the new marker stands there.
    using namespace markerContract;
    TypeParam scratch;
    const std::string status = scratch / "update-result.json";
    scratch.makeFile(status, readyBytes);
    scratch.setAttributes(status, fileAttributeReadOnly);
    ASSERT_TRUE(writeFailed(scratch, status));
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"update-result.json", failedBytes}}));
    EXPECT_EQ(scratch.attributesOf(status).value_or(0) & fileAttributeReadOnly, 0u);
}

TYPED_TEST_P(markerWriterContract, emptyDirectoryNamedLikeTheStatusFileIsReplaced) {
    using namespace markerContract;
    TypeParam scratch;
    const std::string status = scratch / "update-result.json";
    scratch.makeDirectories(status);
    ASSERT_TRUE(writeReady(scratch, status));
    EXPECT_EQ(scratch.attributesOf(status).value_or(0) & fileAttributeDirectory, 0u);
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"update-result.json", readyBytes}}));
}

TYPED_TEST_P(markerWriterContract, nonEmptyDirectoryMakesTheRenameFailAndTheTemporaryIsRemoved) {
    using namespace markerContract;
    TypeParam scratch;
    const std::string status = scratch / "update-result.json";
    scratch.makeFile(status + R"(\kept.txt)", "kept");
    EXPECT_EQ(writeReady(scratch, status), failWin32(errorAccessDenied));
    EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"update-result.json", directoryInTree},
                                                    {R"(update-result.json\kept.txt)", "kept"}}));
    if constexpr (TypeParam::inMemory) {
        EXPECT_EQ(scratch.fake.journal.back(), "removePath(" + temporaryOf(scratch, status) + ")");
    }
}

TYPED_TEST_P(markerWriterContract, whatStandsAtTheTemporaryNameIsLeftAsItIs) {
    // A leftover of an earlier process with the same id, or anything a user put there (held
    // open by a scanner, or a directory): the writer never opens, cuts or follows it, and writes
    // through the next free name instead.
    using namespace markerContract;
    for (const int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant == 0 ? "a stale file" : variant == 1 ? "a held file" : "a directory");
        TypeParam scratch;
        const std::string status = scratch / "update-result.json";
        const std::string temporary = temporaryOf(scratch, status);
        const std::string stale(4096, 'x');
        if (variant == 2)
            scratch.makeDirectories(temporary);
        else
            scratch.makeFile(temporary, stale);
        std::optional<typename TypeParam::Held> scanner;
        if (variant == 1)
            scanner.emplace(scratch.holdOpen(temporary));
        ASSERT_TRUE(writeReady(scratch, status));
        scanner.reset();
        EXPECT_EQ(scratch.contentOf(status), readyBytes);
        if (variant == 2)
            EXPECT_NE(scratch.attributesOf(temporary).value_or(0) & fileAttributeDirectory, 0u);
        else
            EXPECT_EQ(scratch.contentOf(temporary), stale);
        EXPECT_EQ(scratch.treeOf(scratch.path()).size(), 2u) << "nothing else left behind";
    }
}

TYPED_TEST_P(markerWriterContract, aReaderOfTheStatusFileHoldsTheRenameOffOnlyWhileItReads) {
    // The application polls the status file while it waits for "ready"; a scanner reads each new
    // file. While one reads, the rename onto the status file is refused: the writer tries again
    // through its pause, and gives up, the old marker in place, only when the attempts run out.
    using namespace markerContract;
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "the reader lets go" : "the reader never lets go");
        TypeParam scratch;
        const std::string status = scratch / "update-result.json";
        scratch.makeFile(status, readyBytes);
        auto reader = scratch.holdOpen(status);
        ASSERT_TRUE(reader.valid());
        int pauses = 0;
        const SleepFunction pause = [&](std::chrono::milliseconds length) {
            EXPECT_EQ(length, markerRenamePause);
            if (++pauses == 3 && letGo)
                reader.reset();
        };
        const Status written =
            writeMarker(scratch.files(), status, "failed", "1.2.3", "helper_wait", pause);
        if (letGo) {
            EXPECT_TRUE(written);
            EXPECT_EQ(pauses, 3);
            EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"update-result.json", failedBytes}}));
        } else {
            EXPECT_EQ(written, failWin32(errorAccessDenied));
            EXPECT_EQ(pauses, markerRenameAttempts - 1);
            reader.reset();
            EXPECT_EQ(scratch.treeOf(scratch.path()), (Tree{{"update-result.json", readyBytes}}));
        }
    }
}

TYPED_TEST_P(markerWriterContract, longPathWithNonAsciiNames) {
    TypeParam scratch;
    std::string directory = scratch.path();
    for (int i = 0; i < 12; ++i)
        directory += "\\\xE7\x8A\xB6\xE6\x80\x81-\xC3\xA9tat-0123456789abcdef-" + std::to_string(i);
    const std::string status = directory + R"(\update-result.json)";
    ASSERT_GT(utf8ToUtf16(status).size(), 300u);
    ASSERT_TRUE(writeMarker(scratch.files(), status, "failed", "\xE7\x89\x88-1", "helper_wait"));
    EXPECT_EQ(scratch.contentOf(status),
              "{\"status\":\"failed\",\"version\":\"\xE7\x89\x88-1\",\"reason\":\"helper_wait\"}");
    EXPECT_FALSE(scratch.exists(markerContract::temporaryOf(scratch, status)));
}

REGISTER_TYPED_TEST_SUITE_P(markerWriterContract, readyAndFailedMarkersAreTheExactBytes,
                            missingDirectoriesOfTheStatusPathAreCreated,
                            fileWhereADirectoryShouldBeIsThePlatformErrorAndNothingWritten,
                            unsafeNameTouchesNothing, readOnlyFileAtTheStatusPathIsReplaced,
                            emptyDirectoryNamedLikeTheStatusFileIsReplaced,
                            nonEmptyDirectoryMakesTheRenameFailAndTheTemporaryIsRemoved,
                            whatStandsAtTheTemporaryNameIsLeftAsItIs,
                            aReaderOfTheStatusFileHoldsTheRenameOffOnlyWhileItReads,
                            longPathWithNonAsciiNames);

} // namespace updater::testing
