// The diagnostic log (--log-file) of the real updater.exe under Wine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/plan_fixture.h"
#include "support/win_test_support.h"

namespace updater::testing::log_e2e_cases {
namespace {

// Splits at CR LF only. "a\r\nb\r\n" gives "a" and "b" with no empty line after them, while a last
// piece without a line end is kept as a line of its own. Empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST(diagnosticLog, aFailedRunTellsEachStageItsErrorsAndTheExitCode) {
    Plan plan("log-failed-run");
    // Plan leaves this path free, so taking it here makes the replace stage fail the same way on
    // each run, after the wait stage has passed.
    ASSERT_TRUE(writeWholeFile(plan.backup, "left over")); // the backup path is taken
    const std::string log = plan.root / "update.log";
    EXPECT_EQ(runUpdater(plan.arguments() + " --silent --log-file " + inQuotes(log)), 1u);
    const std::optional<std::string> text = readWholeFile(log);
    ASSERT_TRUE(text);
    const std::vector<std::string> lines = linesOf(*text);
    std::vector<std::string> events;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Milliseconds since the start, right-aligned in eight places.
        ASSERT_GE(line.size(), 13u);
        // Columns 0 to 7 hold the number, 8 to 12 this separator, and the event starts at 13. The
        // length check comes first because substr throws when its start lies past the end of the
        // line.
        EXPECT_EQ(line.substr(8, 5), " ms  ");
        EXPECT_EQ(line.substr(0, 8).find_first_not_of(" 0123456789"), std::string::npos);
        // The time differs from run to run, so only the text after it is compared.
        events.push_back(line.substr(13));
    }
    // Comparing the whole list pins the order as well: ready marker before the wait, rollback
    // before the failed marker, exit code last. An extra line fails the test too.
    const std::vector<std::string> expected = {
        "update to version 1.2.3 of " + plan.current + ", silent",
        "ready marker written",
        "stage helper_wait begins",
        std::string("waiting for process ") + noSuchProcess + " to end, for up to 120 s",
        std::string("process ") + noSuchProcess + " has ended",
        "stage helper_replace begins",
        "stage helper_replace failed: backup already exists",
        "rollback of stage helper_replace begins",
        "failed marker written",
        "exit code 1",
    };
    EXPECT_EQ(events, expected);
}

TEST(diagnosticLog, aPlatformErrorComesWithItsNumberAndTheSystemsMessage) {
    Plan plan("log-platform-error");
    // The status file's directory cannot be made: a file stands where it goes. The status lock,
    // a file in that directory, is taken before the ready marker, and fails first.
    ASSERT_TRUE(writeWholeFile(plan.root / "Data", "a file"));
    const std::string log = plan.root / "update.log";
    EXPECT_EQ(runUpdater(plan.arguments() + " --log-file " + inQuotes(log)), 1u);
    const std::optional<std::string> text = readWholeFile(log);
    ASSERT_TRUE(text);
    const std::string lockFile = plan.root / "Data\\update-result.json.update-lock";
    // Stops just before the number, so the test does not depend on which error the system reports.
    const std::string named = "taking the status lock " + lockFile + ": win32 error ";
    const std::size_t failure = text->find(named);
    ASSERT_NE(failure, std::string::npos) << *text;
    // If no line end follows, find gives npos, and npos - failure is still at least the remaining
    // length, so substr takes the rest.
    const std::string line = text->substr(failure, text->find("\r\n", failure) - failure);
    // The number, then ": " and the system's own words for it.
    const std::size_t colon = line.find(": ", named.size());
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_GT(line.size(), colon + 2) << line;
    EXPECT_TRUE(text->ends_with("exit code 1\r\n"));
}

TEST(diagnosticLog, aLogThatCannotBeWrittenOrWouldLandInTheUpdateChangesNothing) {
    struct Case {
        const char* what;
        // A function rather than a string, because the path depends on the scratch directory of a
        // Plan that is made later, one for each case.
        std::string (*path)(const Plan&);
    };
    const Case cases[] = {
        {"a directory stands there", [](const Plan& p) { return p.root / "logdir"; }},
        {"inside the install directory", [](const Plan& p) { return p.current + "\\update.log"; }},
        {"inside the staged directory", [](const Plan& p) { return p.staged + "\\update.log"; }},
        {"relative", [](const Plan&) { return std::string("update.log"); }},
        {"the status file itself", [](const Plan& p) { return p.statusPath; }},
        // Through the prefix's second drive letter (tools/wine-env.sh), as a subst drive.
        {"inside the install directory by another drive letter",
         [](const Plan& p) { return onSecondDrive(p.current) + "\\update.log"; }},
        // A log file there would keep the status file's directory from being made.
        {"at the status file's directory, not made yet",
         [](const Plan& p) { return p.root / "Data"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plan plan("log-nowhere");
        ASSERT_TRUE(makeDirectories(plan.root / "logdir"));
        // The run has to fail at the replace stage: a successful update would change the trees,
        // and the two snapshots could not be compared.
        ASSERT_TRUE(writeWholeFile(plan.backup, "left over"));
        const Tree before = plan.snapshot();
        // The scratch root is the working directory, so a log written to the relative path would
        // show up in the snapshot.
        EXPECT_EQ(runUpdater(plan.arguments() + " --silent --log-file " + inQuotes(c.path(plan)),
                             plan.root.path()),
                  1u);
        // The exact text also covers the case that names the status file as the log: no log line
        // may end up in it.
        EXPECT_EQ(readWholeFile(plan.statusPath),
                  R"({"status":"failed","version":"1.2.3","reason":"helper_replace"})");
        Tree after = plan.snapshot();
        // The status file and its directory are the only new entries allowed. Anything else, such
        // as an update.log or a lock file left behind, stays in the tree and fails the comparison.
        after.erase("Data");
        after.erase("Data\\update-result.json");
        EXPECT_EQ(after, before) << "no log anywhere, the run as without one";
    }
}

} // namespace
} // namespace updater::testing::log_e2e_cases
