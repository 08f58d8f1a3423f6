// Reading the status file back: what the helper's encoder writes, what other JSON writers make
// of it, and reading it through the file system.

#include "marker/marker_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marker/json.h"
#include "support/fake_file_system.h"

namespace updater::marker_reader_cases {
namespace {

// An empty reason makes encodeMarker leave the field out, so the default gives a text with only
// status and version.
std::string markerText(const std::string& status, const std::string& version,
                       const std::string& reason = "") {
    return encodeMarker(marker{status, version, reason});
}

TEST(markerReader, readsBackWhatTheHelpersEncoderWrites) {
    // The first marker has no reason in its text, so reading must turn the absent field into an
    // empty string. The third puts quotes, control characters, HTML characters, line separators
    // and non-ASCII text through escaping and back.
    const std::vector<marker> markers = {
        {"ready", "1.2.3", ""},
        {"failed", "2.0.0", "helper_restart"},
        {"failed", "x\"\\/\b\f\n\r\t\x01<>&\u2028\u2029 新 😀", "helper_validation"},
        {"failed", "", "helper_validation"},
    };
    for (const marker& written : markers) {
        const std::string text = markerText(written.Status, written.Version, written.Reason);
        SCOPED_TRACE(text);
        const std::optional<marker> read = parseStatusMarker(text);
        // ASSERT rather than EXPECT, because the lines below dereference the optional.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->Status, written.Status);
        EXPECT_EQ(read->Version, written.Version);
        EXPECT_EQ(read->Reason, written.Reason);
    }
}

TEST(markerReader, readsOtherWritersEscapesAndRefusesWhatIsNoMarker) {
    const std::optional<marker> spaced = parseStatusMarker(
        " {\n \"version\" : \"1.2.3\", \"status\":\"failed\",\"reason\":\"a\\u00e9\\ud83d\\ude00"
        "\\ud800\",\"extra\":\"x\"}\r\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->Status, "failed");
    EXPECT_EQ(spaced->Version, "1.2.3");
    EXPECT_EQ(spaced->Reason, "a\u00e9\U0001F600\uFFFD");

    // Status and version are both required and must be strings. Unfinished text, text after the
    // closing brace, unknown or short escapes, a raw line break in a string and stray commas each
    // refuse the whole marker.
    for (const std::string text :
         {"", "not yet written", "{}", R"({"status":"ready"})", R"({"version":"1.2.3"})",
          R"({"status":"ready","version":"1.2.3")", R"({"status":"ready","version":1})",
          R"({"status":"ready","version":"1.2.3"} x)", R"({"status":"ready","version":"1.2)",
          R"({"status":"ready","version":"\x"})", R"({"status":"ready","version":"\u12"})",
          "{\"status\":\"ready\",\"version\":\"a\nb\"}", R"({"status":"ready",,"version":"1"})",
          R"({"status":"ready","version":"1.2.3",})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseStatusMarker(text));
    }
}

TEST(markerReader, readsTheFileAndTakesWhatIsNoMarkerForNone) {
    constexpr std::string_view status = R"(C:\Data\update-result.json)";
    testing::FakeFileSystem files;
    // True only for a read that succeeded and found no marker; a failed read gives false, so the
    // two cannot be confused.
    const auto none = [](const Result<std::optional<marker>>& read) { return read && !*read; };
    EXPECT_TRUE(none(readStatusMarker(files, status))) << "no file";
    files.addFile(status, R"({"status":"failed","version":"2.0","reason":"helper_cleanup"})");
    const Result<std::optional<marker>> read = readStatusMarker(files, status);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->Reason, "helper_cleanup");

    // This marker is well formed, so its length of over 70000 bytes is what makes it count as
    // none.
    testing::FakeFileSystem large;
    large.addFile(status, R"({"status":"failed","version":")" + std::string(70000, 'x') +
                              R"(","reason":"helper_cleanup"})");
    EXPECT_TRUE(none(readStatusMarker(large, status)));
    testing::FakeFileSystem directory;
    directory.addDirectory(status);
    EXPECT_TRUE(none(readStatusMarker(directory, status)));

    // The file still holds the valid marker added above. A refused open must reach the caller as
    // its own error, not as "no marker".
    files.failOn(testing::FsOp::openForReading, errorSharingViolation);
    const Result<std::optional<marker>> refused = readStatusMarker(files, status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::win32(errorSharingViolation));
}

} // namespace
} // namespace updater::marker_reader_cases
