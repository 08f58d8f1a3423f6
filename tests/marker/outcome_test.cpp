// The outcome record: its place beside the status file, its text, the strict reader, and the
// writer and reader over the in-memory file system.

#include "marker/outcome.h"
#include "marker/outcome_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_file_system.h"

namespace updater::outcome_cases {

namespace {

using testing::FakeFileSystem;
using testing::FsOp;

// The tests hand only this path to the code under test. The other two paths are what it must
// derive from it, so they are spelled out here, not computed.
constexpr std::string_view statusPath = R"(C:\Data\update-result.json)";
constexpr std::string_view outcomePath = R"(C:\Data\update-outcome.json)";
// The suffix 812 is the process id that ends the temporary name, as in the journal expected from a
// successful write.
constexpr std::string_view temporaryPath = R"(C:\Data\update-outcome.json.tmp-812)";

// Gives each field that expectSameRecord compares a value other than its default, so a member lost
// in encoding or parsing shows up as a difference. A new field of the record needs a value here as
// well.
outcomeRecord fullRecord() {
    outcomeRecord record;
    record.run = "recovery";
    record.state = "ended";
    record.helperProcessId = 4242;
    record.helperExitCode = 1;
    record.status = "failed";
    record.reason = "helper_start";
    record.failedStep = "start new version";
    record.systemError = 193;
    // The quotes and the line break must be escaped in the JSON text and come back unchanged.
    record.message = "Not a valid \"Win32\" application.\r\n";
    // In decimal this is 3221225477, above the largest signed 32-bit number, so it also checks
    // that exit codes stay unsigned on the way out and back.
    record.newVersionExitCode = 0xC0000005u;
    record.relaunched = true;
    record.installDirectory = R"(C:\Program Files\Tool <x> & ü)";
    record.stagedDirectory = R"(C:\Data\staged)";
    record.backupDirectory = R"(C:\Program Files\Tool.backup)";
    record.executableName = "tool.exe";
    record.version = "2.0.0-\xF0\x9F\x98\x80"; // a character beyond the BMP
    record.statusPath = std::string(statusPath);
    record.logFile = R"(C:\Data\update.log)";
    record.silent = true;
    return record;
}

// Compares field by field with EXPECT, so one run reports each field that differs. A field missing
// from this list could be lost in a round trip without any test noticing.
void expectSameRecord(const outcomeRecord& a, const outcomeRecord& b) {
    EXPECT_EQ(a.run, b.run);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.helperProcessId, b.helperProcessId);
    EXPECT_EQ(a.helperExitCode, b.helperExitCode);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.failedStep, b.failedStep);
    EXPECT_EQ(a.systemError, b.systemError);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.newVersionExitCode, b.newVersionExitCode);
    EXPECT_EQ(a.relaunched, b.relaunched);
    EXPECT_EQ(a.installDirectory, b.installDirectory);
    EXPECT_EQ(a.stagedDirectory, b.stagedDirectory);
    EXPECT_EQ(a.backupDirectory, b.backupDirectory);
    EXPECT_EQ(a.executableName, b.executableName);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.statusPath, b.statusPath);
    EXPECT_EQ(a.logFile, b.logFile);
    EXPECT_EQ(a.silent, b.silent);
}

TEST(outcomePathOf, isTheOutcomeFileInTheStatusFilesDirectorySpelledAsGiven) {
    struct Case {
        std::string_view status;
        std::string_view expected;
    } cases[] = {
        {R"(C:\Data\update-result.json)", R"(C:\Data\update-outcome.json)"},
        {R"(C:/Data/update-result.json)", R"(C:/Data/update-outcome.json)"},
        {R"(\\?\C:\Data\update-result.json)", R"(\\?\C:\Data\update-outcome.json)"},
        {R"(\\server\share\update-result.json)", R"(\\server\share\update-outcome.json)"},
        {R"(C:update-result.json)", R"(C:update-outcome.json)"},
        {"update-result.json", "update-outcome.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(outcomePathOf(c.status), c.expected);
    }
}

// The comparison is with the exact text, so it also fixes the order of the members and the absence
// of blanks between them. Changing either breaks this test even though the reader would accept the
// result.
TEST(encodeOutcome, writesEveryMemberWithThePlanNestedAndEscapesAsTheStatusFile) {
    const std::string expected =
        R"({"run":"recovery","state":"ended","helperProcessId":4242,"helperExitCode":1,)"
        R"("status":"failed","reason":"helper_start","failedStep":"start new version",)"
        R"("systemError":193,"message":"Not a valid \"Win32\" application.\r\n",)"
        R"("newVersionExitCode":3221225477,"relaunched":true,)"
        R"("plan":{"installDirectory":"C:\\Program Files\\Tool \u003cx\u003e )"
        "\\u0026 \xC3\xBC\","
        R"("stagedDirectory":"C:\\Data\\staged","backupDirectory":"C:\\Program Files\\Tool.backup",)"
        R"("executableName":"tool.exe","version":"2.0.0-)"
        "\xF0\x9F\x98\x80\","
        R"("statusPath":"C:\\Data\\update-result.json","logFile":"C:\\Data\\update.log",)"
        R"("silent":true}})";
    EXPECT_EQ(encodeOutcome(fullRecord()), expected);
}

// Three members are written even at their defaults: helperProcessId, relaunched and silent. The
// plan object is therefore never empty, and a 0 for the process id does not mean that it was left
// out.
TEST(encodeOutcome, leavesOutEmptyTextsAndAbsentNumbers) {
    EXPECT_EQ(encodeOutcome(outcomeRecord{}), R"({"helperProcessId":0,"relaunched":false,)"
                                              R"("plan":{"silent":false}})");
    outcomeRecord running;
    running.run = "update";
    running.state = "running";
    running.helperProcessId = 7;
    running.executableName = "a.exe";
    EXPECT_EQ(encodeOutcome(running),
              R"({"run":"update","state":"running","helperProcessId":7,"relaunched":false,)"
              R"("plan":{"executableName":"a.exe","silent":false}})");
}

TEST(parseOutcome, readsBackWhatItEncodes) {
    // An optional number that holds 0 is not the same as an absent one: it must be written and
    // read back as 0, not as nullopt. 4294967295 is the largest value 32 bits can hold.
    outcomeRecord zeroes;
    zeroes.helperExitCode = 0;
    zeroes.systemError = 0;
    zeroes.newVersionExitCode = 4294967295u;
    outcomeRecord lone = fullRecord();
    // The length is passed because the constructor would otherwise stop at the NUL and keep only
    // the first 4 of the 12 characters.
    lone.message = std::string("nul \0 inside", 12);
    const outcomeRecord records[] = {fullRecord(), outcomeRecord{}, zeroes, lone};
    for (const outcomeRecord& record : records) {
        const std::string text = encodeOutcome(record);
        SCOPED_TRACE(text);
        const std::optional<outcomeRecord> parsed = parseOutcome(text);
        // ASSERT leaves the test here on failure, before the empty optional would be dereferenced
        // below.
        ASSERT_TRUE(parsed.has_value());
        expectSameRecord(*parsed, record);
    }
}

TEST(parseOutcome, readsBlanksEveryEscapeAndMissingMembersAsDefaults) {
    const std::optional<outcomeRecord> parsed = parseOutcome(
        " \r\n\t{ \"message\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\\ud800x\" ,"
        " \"helperExitCode\" :\t3 , \"plan\" : { \"silent\" : true } } \n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->message, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
    EXPECT_EQ(parsed->helperExitCode, 3u);
    EXPECT_TRUE(parsed->silent);
    // Members missing from the text leave their fields at the defaults, so an absent systemError
    // stays nullopt and cannot be taken for error 0.
    EXPECT_EQ(parsed->run, "");
    EXPECT_EQ(parsed->systemError, std::nullopt);
    EXPECT_FALSE(parsed->relaunched);
}

TEST(parseOutcome, skipsMembersItDoesNotKnowWhateverTheirValue) {
    // Known members stand after skipped ones, both at the top level and inside the plan, so the
    // reader must find the exact end of each skipped value. The number 123456789012345 does not
    // fit 32 bits and passes because only known members are held to that range.
    const std::optional<outcomeRecord> parsed = parseOutcome(
        R"({"future":{"a":[1,-2.5e+3,{"b":null}],"c":"\u0041"},"state":"ended",)"
        R"("list":[],"empty":{},"n":-0.0E-1,"t":true,"f":false,"z":null,"big":123456789012345,)"
        R"("plan":{"extra":[["x"]],"version":"1.0","more":{"d":1}},"helperProcessId":9})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->state, "ended");
    EXPECT_EQ(parsed->version, "1.0");
    EXPECT_EQ(parsed->helperProcessId, 9u);
}

// Older helpers wrote what a recovery did twice over ("recoveryRan", "recoveryExitCode"), which
// "run" and "helperExitCode" say: such a record still reads, the two skipped.
TEST(parseOutcome, readsARecordOfAnOlderHelperThatRepeatedItsRecovery) {
    const std::optional<outcomeRecord> parsed = parseOutcome(
        R"({"run":"recovery","state":"ended","helperProcessId":5,"helperExitCode":1,)"
        R"("recoveryRan":true,"recoveryExitCode":1,"relaunched":false,"plan":{"silent":true}})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->run, "recovery");
    EXPECT_EQ(parsed->helperExitCode, 1u);
    EXPECT_TRUE(parsed->silent);
}

// One error anywhere discards the whole record. With a stray x after the closing brace, for
// example, the state has already been read, yet no partial record comes back.
TEST(parseOutcome, givesNothingForMalformedText) {
    // Known numbers must be plain unsigned integers: 1.0 and 1e3 are valid JSON but refused here,
    // and 4294967296 is one more than 32 bits hold. The plan given as a string is well formed too,
    // and fails only because an object is required.
    const std::string_view cases[] = {
        "",
        "   ",
        "[]",
        R"("state")",
        "{",
        R"({"state":"ended")",
        R"({"state":"ended",})",
        R"({,"state":"ended"})",
        R"({"state" "ended"})",
        R"({state:"ended"})",
        R"({"state":"ended"} x)",
        R"({"state":"ended"}{})",
        R"({'state':'ended'})",
        // A member the record knows, with a value of another kind.
        R"({"state":1})",
        R"({"helperExitCode":"1"})",
        R"({"helperExitCode":-1})",
        R"({"helperExitCode":1.0})",
        R"({"helperExitCode":1e3})",
        R"({"helperExitCode":01})",
        R"({"helperExitCode":4294967296})",
        R"({"helperExitCode":99999999999})",
        R"({"helperExitCode":null})",
        R"({"helperProcessId":true})",
        R"({"relaunched":1})",
        R"({"relaunched":"true"})",
        R"({"relaunched":True})",
        R"({"plan":"C:\\"})",
        R"({"plan":[]})",
        R"({"plan":{"silent":0}})",
        R"({"plan":{"installDirectory":7}})",
        // Strings.
        "{\"state\":\"a\nb\"}",
        R"({"state":"\x"})",
        R"({"state":"\u12"})",
        R"({"state":"\u12G4"})",
        R"({"state":"open)",
        "{\"state\":\"\xC3\"}",         // a lone lead byte
        "{\"state\":\"\xED\xA0\x80\"}", // an encoded surrogate
        "{\"state\":\"\xC0\xAF\"}",     // an over-long form
        "{\"state\":\"ended\"}\xFF",    // a stray byte after the object
        // Values skipped must still be JSON.
        R"({"future":01})",
        R"({"future":1.})",
        R"({"future":.5})",
        R"({"future":-})",
        R"({"future":1e})",
        R"({"future":+1})",
        R"({"future":nul})",
        R"({"future":[1,]})",
        R"({"future":[1 2]})",
        R"({"future":{"a"}})",
        R"({"future":})",
        R"({"future":undefined})",
    };
    for (const std::string_view text : cases) {
        // The expectation below prints only true or false, so the trace is what identifies the
        // failing text.
        SCOPED_TRACE(text);
        EXPECT_EQ(parseOutcome(text).has_value(), false);
    }
}

TEST(parseOutcome, boundsTheNestingOfSkippedValues) {
    // Builds a record whose unknown member holds the given number of nested brackets: depth 2 with
    // square brackets gives "future":[[]]. The brackets always balance, so only their depth can
    // make the text unacceptable.
    const auto nested = [](int depth, char open, char close) {
        std::string text = R"({"state":"ended","future":)";
        text += std::string(static_cast<std::size_t>(depth), open);
        text += std::string(static_cast<std::size_t>(depth), close);
        text += "}";
        return text;
    };
    // The record's object is the first level: 31 more are read, 32 more are not.
    EXPECT_TRUE(parseOutcome(nested(31, '[', ']')).has_value());
    // With the record's own object this makes 33 levels, one beyond the 32 that are read.
    EXPECT_FALSE(parseOutcome(nested(32, '[', ']')).has_value());
    // Builds 100001 objects, each opened inside the one before and none closed. A reader that
    // recursed without a bound could exhaust the stack before it reached the end of the text.
    std::string objects = R"({"f":)";
    for (int i = 0; i < 100000; ++i)
        objects += R"({"f":)";
    EXPECT_FALSE(parseOutcome(objects).has_value()); // refused, not a stack overflow
    EXPECT_FALSE(parseOutcome(nested(100000, '[', ']')).has_value());
}

TEST(writeOutcome, writesATemporaryFileFlushedThenRenamedBesideTheStatusFile) {
    FakeFileSystem files;
    ASSERT_TRUE(writeOutcome(files, statusPath, fullRecord()));
    const std::vector<std::string> expected = {
        R"(createDirectories(C:\Data))",
        R"(createNew(C:\Data\update-outcome.json.tmp-812))",
        R"(write(C:\Data\update-outcome.json.tmp-812))",
        R"(flush(C:\Data\update-outcome.json.tmp-812))",
        R"(closeWriter(C:\Data\update-outcome.json.tmp-812))",
        R"(rename(C:\Data\update-outcome.json.tmp-812, C:\Data\update-outcome.json))",
    };
    // The whole journal is compared, so an extra call fails the test as surely as a changed order.
    // The rename comes last, which means the final name only ever receives a file already written,
    // flushed and closed.
    EXPECT_EQ(files.journal, expected);
    EXPECT_EQ(files.contentOf(outcomePath), encodeOutcome(fullRecord()));
    EXPECT_FALSE(files.exists(statusPath)) << "the status file is none of its business";
}

TEST(writeOutcome, replacesAnOlderRecordAndRetriesARenameRefusedForTheMoment) {
    FakeFileSystem files;
    files.addFile(outcomePath, "older");
    // The first three renames fail and the fourth succeeds. One pause follows each failure, which
    // gives the 3 pauses expected below. The callback only counts, so the test does not wait.
    files.failOn(FsOp::rename, errorSharingViolation, 1, 3);
    int pauses = 0;
    ASSERT_TRUE(writeOutcome(files, statusPath, fullRecord(),
                             [&](std::chrono::milliseconds) { ++pauses; }));
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(files.contentOf(outcomePath), encodeOutcome(fullRecord()));
    EXPECT_FALSE(files.exists(temporaryPath));
}

TEST(writeOutcome, aFailureLeavesTheOlderRecordAsItWas) {
    struct Case {
        FsOp op;
        std::uint32_t code;
    } cases[] = {
        {FsOp::createNew, 112}, // ERROR_DISK_FULL
        {FsOp::write, 112},
        {FsOp::flush, 1117}, // ERROR_IO_DEVICE
        {FsOp::rename, errorAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fsOpName(c.op));
        FakeFileSystem files;
        files.addFile(outcomePath, "older");
        // The -1 keeps the operation failing on each later call too, so a retry cannot rescue the
        // write and the code set here must reach the caller unchanged.
        files.failOn(c.op, c.code, 1, -1);
        EXPECT_EQ(writeOutcome(files, statusPath, fullRecord()), failWin32(c.code));
        EXPECT_EQ(files.contentOf(outcomePath), "older");
    }
}

TEST(writeOutcome, aStatusPathThatIsNoStatusFileTouchesNothing) {
    // The last path differs from the accepted name only in case and is still refused, so the name
    // is compared exactly. The outcome file's own path is refused as well.
    const std::string_view paths[] = {"", R"(C:\Data\other.json)", R"(C:\Data\update-outcome.json)",
                                      R"(C:\Data\Update-Result.json)"};
    for (const std::string_view path : paths) {
        SCOPED_TRACE(path);
        FakeFileSystem files;
        EXPECT_EQ(writeOutcome(files, path, fullRecord()), fail("unsafe marker"));
        // An empty journal shows that the path is checked before the first file system call, so
        // not even the directory is created.
        EXPECT_TRUE(files.journal.empty());
    }
}

TEST(readOutcome, readsTheRecordBackAndNothingWhereThereIsNone) {
    FakeFileSystem files;
    // The two layers answer different questions: the Result says whether reading worked, the
    // optional inside it whether there was a record.
    Result<std::optional<outcomeRecord>> read = readOutcome(files, statusPath);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value()) << "no file";

    ASSERT_TRUE(writeOutcome(files, statusPath, fullRecord()));
    read = readOutcome(files, statusPath);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_value());
    expectSameRecord(**read, fullRecord());

    // The closing brace is missing, so parseOutcome gives nothing. Such a file counts as no
    // record, just like an absent one, and not as an error.
    files.addFile(outcomePath, R"({"state":"ended")");
    read = readOutcome(files, statusPath);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value()) << "no record";

    // The file exists but cannot be read. That comes back as an error with its code, so a caller
    // can tell it from having no record.
    files.failOn(FsOp::read, errorAccessDenied);
    EXPECT_EQ(readOutcome(files, statusPath), failWin32(errorAccessDenied));
}

} // namespace

} // namespace updater::outcome_cases
