#include "plan/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace updater::options_cases {
namespace {

using Arguments = std::vector<std::string>;

// The brackets keep empty arguments and spaces visible in a failure trace: {"", "1"} becomes
// "[][1]", while an empty list gives an empty text.
std::string joined(const Arguments& arguments) {
    std::string text;
    for (const std::string& a : arguments)
        text += "[" + a + "]";
    return text;
}

// The process id option and its value must stay the first two elements, because the recovery test
// erases them by position. No flag and no relocation option belongs here: several tests parse this
// list to see what those fields hold when nobody sets them.
Arguments complete() {
    return {"--current-process-id",
            "42",
            "--current-directory",
            R"(C:\Apps\Tool)",
            "--staged-directory",
            R"(C:\Apps\Tool-new)",
            "--backup-directory",
            R"(C:\Apps\Tool.update-backup-2.4.10)",
            "--executable-name",
            "Tool.exe",
            "--version",
            "2.4.10",
            "--status-path",
            R"(C:\Apps\update-result.json)"};
}

// The first list is taken by value, so the caller's copy stays as it was. The order of the two
// arguments matters: with(complete(), x) puts x last, where its values override, and with(x,
// complete()) puts x at the start of the walk.
Arguments with(Arguments arguments, const Arguments& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

TEST(parseOptions, fillsEveryFieldFromItsOption) {
    // --silent stands last with nothing after it, which is accepted because it is a flag. An
    // option that takes a value fails in that position.
    const Result<options> parsed = parseOptions(with(complete(), {"--silent"}));
    // ASSERT rather than EXPECT, here and in the other tests: a refused command line yields no
    // options, so the test must end before the lines below read through the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->currentPID, 42);
    EXPECT_EQ(parsed->currentDirectory, R"(C:\Apps\Tool)");
    EXPECT_EQ(parsed->stagedDirectory, R"(C:\Apps\Tool-new)");
    EXPECT_EQ(parsed->backupDirectory, R"(C:\Apps\Tool.update-backup-2.4.10)");
    EXPECT_EQ(parsed->executableName, "Tool.exe");
    EXPECT_EQ(parsed->version, "2.4.10");
    EXPECT_EQ(parsed->statusPath, R"(C:\Apps\update-result.json)");
    EXPECT_TRUE(parsed->silent);
}

TEST(parseOptions, theApplicationsAdditionsAreReadAndAbsentByDefault) {
    const Result<options> plain = parseOptions(complete());
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->writeOutcome);
    EXPECT_FALSE(plain->copyBeforeSwap);
    EXPECT_FALSE(plain->relaunchArgument);
    EXPECT_EQ(plain->window.title + plain->window.monogram + plain->window.productName +
                  plain->window.subtitle + plain->window.heading + plain->window.closing +
                  plain->window.updating + plain->window.starting + plain->window.rollback,
              "");

    // A lone surrogate (encoded as the command line's reader encodes it) in a window text.
    const std::string loneSurrogate = "\xED\xA0\x80";
    const Result<options> parsed =
        parseOptions(with(complete(), {"--window-title",         "Acme Notes Update",
                                       "--window-monogram",      "AN",
                                       "--window-product-name",  "Acme Notes",
                                       "--window-subtitle",      "Update",
                                       "--window-heading",       "Updating" + loneSurrogate,
                                       "--window-closing-text",  "1",
                                       "--window-updating-text", "2",
                                       "--window-starting-text", "3",
                                       "--window-rollback-text", "4",
                                       "--write-outcome",        "--relaunch-after-rollback",
                                       "--after-update-failed"}));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->writeOutcome);
    EXPECT_EQ(parsed->relaunchArgument, "--after-update-failed");
    EXPECT_EQ(parsed->window.title, "Acme Notes Update");
    EXPECT_EQ(parsed->window.monogram, "AN");
    EXPECT_EQ(parsed->window.productName, "Acme Notes");
    EXPECT_EQ(parsed->window.subtitle, "Update");
    EXPECT_EQ(parsed->window.heading, "Updating\xEF\xBF\xBD");
    EXPECT_EQ(parsed->window.closing + parsed->window.updating + parsed->window.starting +
                  parsed->window.rollback,
              "1234");

    // --write-outcome and --copy-before-swap stand alone, as --silent does; an empty relaunch
    // argument still asks for the relaunch.
    const Result<options> flagFirst = parseOptions(with(
        {"--write-outcome", "--copy-before-swap", "--relaunch-after-rollback", ""}, complete()));
    ASSERT_TRUE(flagFirst);
    EXPECT_TRUE(flagFirst->writeOutcome);
    EXPECT_TRUE(flagFirst->copyBeforeSwap);
    EXPECT_EQ(flagFirst->relaunchArgument, "");
    EXPECT_EQ(flagFirst->currentPID, 42);
}

TEST(parseOptions, missingTextOptionsLeaveFieldsEmptyAndOrderIsFree) {
    // The process id is what this list cannot do without. An omitted directory, executable name or
    // status path is no error here but comes back as an empty string, so whoever uses the plan has
    // to expect empty fields.
    const Result<options> parsed =
        parseOptions({"--version", "1.0.0", "--silent", "--current-process-id", "7"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->currentPID, 7);
    EXPECT_EQ(parsed->version, "1.0.0");
    EXPECT_TRUE(parsed->silent);
    EXPECT_EQ(parsed->currentDirectory, "");
    EXPECT_EQ(parsed->stagedDirectory, "");
    EXPECT_EQ(parsed->backupDirectory, "");
    EXPECT_EQ(parsed->executableName, "");
    EXPECT_EQ(parsed->statusPath, "");
}

TEST(parseOptions, malformedWalkGivesInvalidArguments) {
    // Several of these lists lack a process id as well, yet the error must name the walk. In
    // {"--silent", "-"} the flag is consumed alone, so the hyphen is read as the next name and
    // refused.
    const Arguments cases[] = {
        {"--silent", "-"},               // a single hyphen where a name is expected
        {"x", "1"},                      // a lone character
        {"", "1"},                       // an empty argument
        {"-x", "1"},                     // one hyphen only
        {"current-process-id", "42"},    // no hyphens at all
        with(complete(), {"--retries"}), // an unrecognised option last, without value
        with(complete(), {"--version"}), // a known option last, without value
        {"--silent", "--"},              // "--" needs a value as well
        {"x"},                           // malformed and without process id
    };
    for (const Arguments& arguments : cases) {
        SCOPED_TRACE(joined(arguments));
        const Result<options> parsed = parseOptions(arguments);
        // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
        // tells which list stopped it.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), "invalid arguments");
    }
}

TEST(parseOptions, missingProcessIdGivesInvalidProcessId) {
    // The walk succeeds on each of these lists, the empty one included, so the missing id is the
    // fault that remains. --current-process-ID counts as an unrecognised option: it takes 42 as
    // its value and is ignored.
    const Arguments cases[] = {
        {},
        {"--silent"},
        {"--version", "1.2.3"},
        {"--current-process-ID", "42"}, // names match byte for byte
    };
    for (const Arguments& arguments : cases) {
        SCOPED_TRACE(joined(arguments));
        const Result<options> parsed = parseOptions(arguments);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), "invalid process id");
    }
}

TEST(parseOptions, processIdIsAPositiveDecimalWithin32Bits) {
    // 0 can mark a refusal because an id of 0 is itself refused; accepted ids run from 1 to
    // 4294967295. One plus sign and leading zeros are allowed, so "+0004294967295" passes with its
    // 13 digits, and the length of the text alone cannot decide whether a number is too large.
    const struct {
        std::string text;
        std::int64_t value; // 0: refused
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"0042", 42},
        {"1", 1},
        {"4294967295", UINT32_MAX},
        {"+0004294967295", UINT32_MAX},
        {"4294967296", 0},
        {"4294967338", 0}, // 2^32 + 42: must not be cut to the id 42
        {"9223372036854775807", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"-5", 0},
        {"-9223372036854775808", 0},
        {" 42", 0},
        {"42 ", 0},
        {"4_2", 0},
        {"0x2A", 0},
        {"42\n", 0},
        {"++42", 0},
        {"4.2", 0},
        {"9223372036854775808", 0},
        {"18446744073709551658", 0}, // 2^64 + 42: must not wrap round to 42
        {"99999999999999999999999", 0},
        {"\xD9\xA4\xD9\xA2", 0}, // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        // The id is the sole option given, so the outcome depends on its text alone. An empty text
        // is still a value: the walk passes and the id is what gets refused.
        const Result<options> parsed = parseOptions({"--current-process-id", c.text});
        if (c.value == 0) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), "invalid process id");
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->currentPID, c.value);
        }
    }
}

TEST(parseOptions, loneSurrogateBecomesReplacementInTheVersionOnly) {
    // Lone surrogates as the entry's lossless conversion encodes them: ED A0 80 is U+D800.
    const std::string high = "\xED\xA0\x80", low = "\xED\xBF\xBF";
    // These options repeat the ones in complete() and replace their values. In the version, low
    // comes before high, the reverse of a surrogate pair, so the two stay lone and give two
    // replacement characters rather than one joined character.
    const Result<options> parsed = parseOptions(
        with(complete(), {"--current-directory", R"(C:\Apps\Tool)" + high, "--staged-directory",
                          R"(C:\Apps\)" + low + "new", "--backup-directory",
                          R"(C:\Apps\Tool)" + high + ".update-backup-2.4.10", "--status-path",
                          R"(C:\)" + low + R"(\update-result.json)", "--executable-name",
                          "Tool" + high + ".exe", "--version",
                          "2." + low + high + ".\xF0\x9F\x98\x80" + high}));
    ASSERT_TRUE(parsed);
    // Paths and the executable name must come back byte for byte: with a surrogate replaced, the
    // string would name a different file.
    EXPECT_EQ(parsed->currentDirectory, R"(C:\Apps\Tool)" + high);
    EXPECT_EQ(parsed->stagedDirectory, R"(C:\Apps\)" + low + "new");
    EXPECT_EQ(parsed->backupDirectory, R"(C:\Apps\Tool)" + high + ".update-backup-2.4.10");
    EXPECT_EQ(parsed->statusPath, R"(C:\)" + low + R"(\update-result.json)");
    EXPECT_EQ(parsed->executableName, "Tool" + high + ".exe");
    // One U+FFFD per lone surrogate; a valid character outside the BMP stays.
    EXPECT_EQ(parsed->version, "2.\xEF\xBF\xBD\xEF\xBF\xBD.\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(parseOptions, walkFaultIsReportedBeforeProcessIdFault) {
    // Both faults are present, and the bad id comes first in the list. The walk's error must still
    // win, so the id may not be judged until the walk has reached the end.
    const Result<options> parsed = parseOptions({"--current-process-id", "0", "stray"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "invalid arguments");
}

TEST(parseOptions, unrecognisedOptionTakesAValueAndIsIgnored) {
    // --retries has to consume the 3. Were it skipped alone, "3" would be read as an option name
    // and fail the walk.
    const Result<options> parsed = parseOptions(with(complete(), {"--retries", "3"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->currentPID, 42);
    EXPECT_FALSE(parsed->silent);
}

TEST(parseOptions, capitalisedSilentIsAnUnrecognisedOptionThatTakesTheNextArgument) {
    // --Silent does not match the flag, so it takes --silent as its value and the walk goes on at
    // the first name of complete(). Read as a flag, it would leave --silent to be seen as an
    // option and set the field.
    const Result<options> parsed = parseOptions(with({"--Silent", "--silent"}, complete()));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->silent);
}

TEST(parseOptions, valueIsTakenWhateverItLooksLike) {
    // The six arguments are read as three pairs, whatever the values look like. Taking
    // --current-directory as a name would leave it without a value at the end of the list.
    const Result<options> parsed =
        parseOptions(with(complete(), {"--version", "--silent", "--executable-name", "",
                                       "--status-path", "--current-directory"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, "--silent");
    EXPECT_FALSE(parsed->silent);
    // An empty value is a value too: it replaces the Tool.exe given earlier.
    EXPECT_EQ(parsed->executableName, "");
    EXPECT_EQ(parsed->statusPath, "--current-directory");
    EXPECT_EQ(parsed->currentDirectory, R"(C:\Apps\Tool)");
}

TEST(parseOptions, laterValueOfAnOptionWins) {
    const Result<options> parsed =
        parseOptions(with(complete(), {"--current-process-id", "43", "--version", "3.0.0"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->currentPID, 43);
    EXPECT_EQ(parsed->version, "3.0.0");
}

TEST(parseOptions, laterInvalidProcessIdReplacesAnEarlierValidOne) {
    // The valid 42 from complete() is no fallback; the last value given is the one judged.
    const Result<options> parsed = parseOptions(with(complete(), {"--current-process-id", "x"}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), "invalid process id");
}

TEST(parseOptions, recoverIsAFlagThatMakesTheProcessIdOptionalButNotLax) {
    Arguments withoutId = complete();
    // Removes the option name together with its value; leaving the 42 behind would break the walk
    // instead of testing a missing id.
    withoutId.erase(withoutId.begin(), withoutId.begin() + 2);
    const Result<options> recovery = parseOptions(with(withoutId, {"--recover"}));
    ASSERT_TRUE(recovery);
    EXPECT_TRUE(recovery->recover);
    // 0 means that no id was given. It cannot be confused with a real one, since 0 is refused as a
    // value.
    EXPECT_EQ(recovery->currentPID, 0);
    EXPECT_EQ(recovery->statusPath, R"(C:\Apps\update-result.json)");

    const Result<options> update = parseOptions(complete());
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->recover);

    // --recover excuses a missing id, not a bad one: 0 and x are refused as in an update. In the
    // last list --recover takes no value, so --stray is read as a name and has none of its own.
    struct Case {
        Arguments arguments;
        const char* error;
    } cases[] = {
        {withoutId, "invalid process id"},
        {with(complete(), {"--recover", "--current-process-id", "0"}), "invalid process id"},
        {with(withoutId, {"--recover", "--current-process-id", "x"}), "invalid process id"},
        {with(withoutId, {"--recover", "--stray"}), "invalid arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const Result<options> parsed = parseOptions(c.arguments);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), c.error);
    }
}

TEST(parseOptions, relocationTakesTheCallersProcessIdByTheSameRules) {
    const Result<options> plain = parseOptions(complete());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->relocateForPID, 0) << "no relocation unless asked";
    const Result<options> relocated =
        parseOptions(with(complete(), {"--relocate-for-process-id", "4294967295"}));
    ASSERT_TRUE(relocated);
    // The upper limit is accepted here as for the current process id, and the two ids are kept
    // apart: currentPID stays 42.
    EXPECT_EQ(relocated->relocateForPID, 4294967295);
    EXPECT_EQ(relocated->currentPID, 42);
    // complete() supplies a valid current process id, so the refusal can come only from the
    // relocation id. Both ids share one error text.
    for (const char* bad : {"0", "-1", "4294967296", "", "x", "1.0"}) {
        SCOPED_TRACE(bad);
        const Result<options> parsed =
            parseOptions(with(complete(), {"--relocate-for-process-id", bad}));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), "invalid process id");
    }
}

TEST(argumentsWithoutRelocation, dropsTheOptionAndItsValueWhereverItStandsAsAnOption) {
    // Telling an option from a value takes the same walk as parsing does. A plain search for the
    // name would cut {"--version", "--relocate-for-process-id", "--current-process-id", "7"} down
    // to {"--version", "7"}, losing the version and the process id.
    struct Case {
        Arguments arguments;
        Arguments expected;
    } cases[] = {
        {with(complete(), {"--relocate-for-process-id", "7"}), complete()},
        {with({"--relocate-for-process-id", "7", "--silent"}, complete()),
         with({"--silent"}, complete())},
        // After a flag, and twice (the later value is the one parsed, both go).
        {{"--recover", "--relocate-for-process-id", "7", "--version", "1.0.0",
          "--relocate-for-process-id", "8"},
         {"--recover", "--version", "1.0.0"}},
        // As a value it is a value: a version or a path spelled like the option stays.
        {{"--version", "--relocate-for-process-id", "--current-process-id", "7"},
         {"--version", "--relocate-for-process-id", "--current-process-id", "7"}},
        {{"--log-file", "--relocate-for-process-id", "--relocate-for-process-id", "9"},
         {"--log-file", "--relocate-for-process-id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        EXPECT_EQ(argumentsWithoutRelocation(c.arguments), c.expected);
        // What is left parses to the same plan, without the relocation.
        const Result<options> before = parseOptions(c.arguments);
        const Result<options> after = parseOptions(c.expected);
        // The --log-file list has no process id, so it is refused both before and after the
        // removal. The fields are compared only where there is a plan to read.
        ASSERT_EQ(before.has_value(), after.has_value());
        if (before) {
            EXPECT_EQ(after->relocateForPID, 0);
            EXPECT_EQ(after->version, before->version);
            EXPECT_EQ(after->logFile, before->logFile);
            EXPECT_EQ(after->recover, before->recover);
        }
    }
}

} // namespace
} // namespace updater::options_cases
