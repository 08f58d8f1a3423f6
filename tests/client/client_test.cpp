// The client library's pure rules, natively: the helper's arguments and command line, the backup
// path, what the wait for the helper says, the last update's record set aside through a start,
// what the last update came to, and when to elevate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "decisions.h"
#include "marker/json.h"
#include "plan/command_line.h"
#include "plan/options.h"
#include "plan/validate.h"
#include "set_aside.h"
#include "support/fake_file_system.h"

namespace updater::client::client_cases {
namespace {

Plan samplePlan() {
    return Plan{R"(C:\Program Files\Tool)", R"(C:\ProgramData\Tool\staged 2.4.10)", "2.4.10",
                "Tool.exe", R"(C:\ProgramData\Tool\update-result.json)"};
}

TEST(clientPlan, backupPathIsTheInstallPathWithoutTrailingSeparatorsPlusSuffixAndVersion) {
    struct Case {
        std::string install;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool.update-backup-2.4.10)"},
        {R"(C:\Program Files\Tool\)", R"(C:\Program Files\Tool.update-backup-2.4.10)"},
        {R"(C:\Program Files\Tool\\)", R"(C:\Program Files\Tool.update-backup-2.4.10)"},
        {R"(C:/Apps/Tool/)", R"(C:\Apps\Tool.update-backup-2.4.10)"},
        {R"(\\host\share\Tool)", R"(\\host\share\Tool.update-backup-2.4.10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.install);
        Plan plan = samplePlan();
        plan.installDirectory = c.install;
        EXPECT_EQ(backupDirectory(plan), c.expected);
    }
}

// The helper's own parser and plan checks accept what the client builds: the arguments parse to
// the plan, and the derived backup path passes the helper's backup rule.
TEST(clientPlan, argumentsParseBackToThePlanAndPassTheHelpersChecks) {
    for (const std::string install : {R"(C:\Program Files\Tool)", R"(C:\Program Files\Tool\)"}) {
        SCOPED_TRACE(install);
        Plan plan = samplePlan();
        plan.installDirectory = install;
        plan.silent = true;
        updater::Result<options> parsed = parseOptions(updateArguments(plan, 4294967295u));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->currentPID, 4294967295);
        EXPECT_EQ(parsed->currentDirectory, install);
        EXPECT_EQ(parsed->stagedDirectory, plan.stagedDirectory);
        EXPECT_EQ(parsed->backupDirectory, backupDirectory(plan));
        EXPECT_EQ(parsed->executableName, "Tool.exe");
        EXPECT_EQ(parsed->version, "2.4.10");
        EXPECT_EQ(parsed->statusPath, plan.statusPath);
        EXPECT_TRUE(parsed->silent);
        EXPECT_FALSE(parsed->recover);

        testing::FakeFileSystem files;
        ASSERT_TRUE(files.createDirectories(R"(C:\Program Files\Tool)"));
        ASSERT_TRUE(files.createDirectories(plan.stagedDirectory));
        ASSERT_TRUE(files.createNew(plan.stagedDirectory + R"(\Tool.exe)", false));
        EXPECT_TRUE(validate(*parsed, files));
    }
}

TEST(clientPlan, recoveryArgumentsCarryThePlanWithoutProcessIdAndWithRecover) {
    const std::vector<std::string> arguments = recoveryArguments(samplePlan());
    updater::Result<options> parsed = parseOptions(arguments);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->recover);
    EXPECT_EQ(parsed->currentPID, 0);
    EXPECT_EQ(parsed->backupDirectory, backupDirectory(samplePlan()));
    EXPECT_FALSE(parsed->silent);
}

TEST(clientLog, defaultLogPathIsBesideTheStatusFile) {
    struct Case {
        std::string status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"(C:\ProgramData\Tool\update-result.json)", R"(C:\ProgramData\Tool\update-log.txt)"},
        {R"(C:/Data 数据/update-result.json)", R"(C:\Data 数据\update-log.txt)"},
        {R"(C:\update-result.json)", R"(C:\update-log.txt)"},
        {R"(\\host\share\update-result.json)", R"(\\host\share\update-log.txt)"},
        {R"(\\?\C:\Data\update-result.json)", R"(\\?\C:\Data\update-log.txt)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Plan plan = samplePlan();
        plan.statusPath = c.status;
        EXPECT_EQ(defaultLogPath(plan), c.expected);
    }
}

// The helper's parser reads the log back, and its own rule for the log's place takes the default
// one: the helper would otherwise run without a log and say nothing.
TEST(clientLog, argumentsCarryTheLogOnlyWhenGivenAndTheHelperTakesTheDefaultOne) {
    const Plan plan = samplePlan();
    const std::string log = defaultLogPath(plan);
    updater::Result<options> update = parseOptions(updateArguments(plan, 42, log));
    updater::Result<options> recovery = parseOptions(recoveryArguments(plan, log));
    ASSERT_TRUE(update);
    ASSERT_TRUE(recovery);
    EXPECT_EQ(update->logFile, log);
    EXPECT_EQ(update->currentPID, 42);
    EXPECT_EQ(recovery->logFile, log);
    EXPECT_TRUE(recovery->recover);

    for (const std::vector<std::string>& arguments :
         {updateArguments(plan, 42), recoveryArguments(plan), updateArguments(plan, 42, "")}) {
        updater::Result<options> parsed = parseOptions(arguments);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->logFile, "");
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--log-file"), 0);
    }

    testing::FakeFileSystem files;
    EXPECT_EQ(diagnosticLogPath(*update, log, files), log);
}

// The quoting is the exact inverse of the helper's splitter, for the program's path too.
TEST(clientCommandLine, splitsBackIntoTheSameArgumentsWhateverTheyHold) {
    const std::vector<std::string> awkward = {R"(C:\Program Files\Tool\)",
                                              R"(C:\Tool\\)",
                                              R"(say "hi")",
                                              R"(\")",
                                              R"(a\\"b)",
                                              "",
                                              " ",
                                              "\t",
                                              R"(\)",
                                              R"(C:\d\新 版本\)",
                                              R"("")",
                                              "trailing\\\\"};
    for (const std::string& program : {std::string(R"(C:\Program Files\updater.exe)"),
                                       std::string(R"(C:\Temp\新\updater.exe)")}) {
        const std::string line = commandLine(program, awkward);
        SCOPED_TRACE(line);
        std::vector<std::string> expected = {program};
        expected.insert(expected.end(), awkward.begin(), awkward.end());
        EXPECT_EQ(splitCommandLine(line), expected);
    }
}

TEST(clientInspection, decisionTable) {
    const StatusMarker ready{"ready", "2.0.0", ""};
    const StatusMarker failed{"failed", "2.0.0", "helper_restart"};
    const StatusMarker cleanupFailed{"failed", "2.0.0", "helper_cleanup"};
    constexpr BackupState absent = BackupState::absent, whole = BackupState::whole,
                          untrusted = BackupState::untrusted;
    struct Case {
        const char* label;
        std::optional<StatusMarker> marker;
        BackupState backup;
        bool lock;
        std::string running;
        Outcome expected;
        std::string reason;
        BackupState install = BackupState::whole;
        bool fromBackup = false;
    };
    const std::vector<Case> cases = {
        {"nothing at all, old version running", std::nullopt, absent, false, "1.0.0", Outcome::none,
         ""},
        {"nothing at all, new version running", std::nullopt, absent, false, "2.0.0",
         Outcome::succeeded, ""},
        {"lock held, ready marker", ready, absent, true, "1.0.0", Outcome::underWay, ""},
        {"lock held, backup, no marker", std::nullopt, whole, true, "1.0.0", Outcome::underWay, ""},
        {"lock held over a failed marker", failed, whole, true, "1.0.0", Outcome::underWay, ""},
        {"failed marker", failed, absent, false, "1.0.0", Outcome::failed, "helper_restart"},
        {"failed marker with the backup left", failed, whole, false, "2.0.0", Outcome::failed,
         "helper_restart"},
        {"ready marker, new version installed", ready, absent, false, "2.0.0", Outcome::succeeded,
         ""},
        {"ready marker, old version still installed", ready, absent, false, "1.0.0",
         Outcome::interrupted, ""},
        {"ready marker and a backup", ready, whole, false, "2.0.0", Outcome::interrupted, ""},
        {"a backup and no marker", std::nullopt, whole, false, "1.0.0", Outcome::interrupted, ""},
        {"a backup and no marker, new version running", std::nullopt, whole, false, "2.0.0",
         Outcome::interrupted, ""},
        {"ready marker, an empty directory at the backup path", ready, untrusted, false, "1.0.0",
         Outcome::needsAttention, ""},
        {"failed marker, something not a version at the backup path", failed, untrusted, false,
         "1.0.0", Outcome::needsAttention, ""},
        {"ready marker, no backup and no install directory", ready, absent, false, "1.0.0",
         Outcome::needsAttention, "", absent},
        {"no marker, no backup, the install directory without its executable", std::nullopt, absent,
         false, "2.0.0", Outcome::needsAttention, "", untrusted},
        {"the old version asks from the backup path after a failed update", failed, whole, false,
         "1.0.0", Outcome::needsAttention, "", whole, true},
        {"the old version asks from the backup path, a ready marker left", ready, whole, false,
         "1.0.0", Outcome::needsAttention, "", absent, true},
        // A failed clean-up leaves the new version installed; its marker beside no version there
        // (anyone who may write the status folder may write one) is no reason to delete the
        // backup.
        {"a failed clean-up, the backup left", cleanupFailed, whole, false, "2.0.0",
         Outcome::failed, "helper_cleanup"},
        {"a failed clean-up's marker, no version installed", cleanupFailed, whole, false, "",
         Outcome::needsAttention, "helper_cleanup", untrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const LastUpdate last = decideLastUpdate(
            Evidence{c.marker, c.backup, c.install, c.lock, c.fromBackup}, "2.0.0", c.running);
        EXPECT_EQ(last.outcome, c.expected);
        EXPECT_EQ(last.reason, c.reason);
        EXPECT_EQ(last.backupPresent, c.backup != absent);
        EXPECT_EQ(last.version, "2.0.0");
    }
}

TEST(clientInspection, theMarkersVersionDecidesAReadyMarkerAndIsReported) {
    // The plan the application remembers may not be the one the helper ran with.
    const StatusMarker ready{"ready", "3.0.0", ""};
    const LastUpdate last = decideLastUpdate(Evidence{ready}, "2.0.0", "3.0.0");
    EXPECT_EQ(last.outcome, Outcome::succeeded);
    EXPECT_EQ(last.version, "3.0.0");
}

// One look at the status file and the helper's process: a ready marker answers only while the
// helper runs, a failed one whenever it was written, and another version's never.
TEST(clientWait, readinessTable) {
    const StatusMarker ready{"ready", "2.0.0", ""};
    const StatusMarker failed{"failed", "2.0.0", "helper_validation"};
    const StatusMarker otherReady{"ready", "1.9.0", ""};
    const StatusMarker unknown{"working", "2.0.0", ""};
    struct Case {
        const char* label;
        std::optional<StatusMarker> marker;
        std::optional<std::uint32_t> exitCode;
        std::optional<Readiness> expected; // nothing: no answer yet
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no marker, running", std::nullopt, std::nullopt, std::nullopt, ""},
        {"ready, running", ready, std::nullopt, Readiness::ready, ""},
        {"ready, ended (a stale marker, or the helper killed)", ready, 1u, Readiness::exited, ""},
        {"ready, ended with code 0", ready, 0u, Readiness::exited, ""},
        {"failed, running", failed, std::nullopt, Readiness::failed, "helper_validation"},
        {"failed, ended", failed, 1u, Readiness::failed, "helper_validation"},
        {"another version's ready marker, running", otherReady, std::nullopt, std::nullopt, ""},
        {"another version's ready marker, ended", otherReady, 1u, Readiness::exited, ""},
        {"no marker, ended", std::nullopt, 2u, Readiness::exited, ""},
        {"an unknown status, running", unknown, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<WaitResult> answer = readinessOf(c.marker, "2.0.0", c.exitCode);
        ASSERT_EQ(answer.has_value(), c.expected.has_value());
        if (!answer)
            continue;
        EXPECT_EQ(answer->readiness, *c.expected);
        EXPECT_EQ(answer->reason, c.reason);
        EXPECT_EQ(answer->exitCode, c.exitCode);
    }
}

// The last update's record through the next start: the status file and the log are renamed
// aside before it, put back when it fails, and only the set-aside copies are removed once the
// helper runs, never what the helper wrote.
constexpr std::string_view statusFile = R"(C:\ProgramData\Tool\update-result.json)";
constexpr std::string_view logFile = R"(C:\ProgramData\Tool\update-log.txt)";

testing::FakeFileSystem filesWithLastRecord() {
    testing::FakeFileSystem files;
    files.addFile(statusFile, R"({"status":"failed","version":"1.0.0","reason":"helper_wait"})");
    files.addFile(logFile, "the last update's lines\r\n");
    return files;
}

TEST(clientSetAside, aFailedStartGetsTheLastStatusFileAndLogBackUnchanged) {
    testing::FakeFileSystem files = filesWithLastRecord();
    const std::vector<std::string> before = files.treeBelow(R"(C:\ProgramData)");
    updater::Result<std::vector<SetAsideFile>> moved = setAside(files, statusFile, logFile);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size(), 2u);
    EXPECT_FALSE(files.exists(statusFile)) << "no marker of the last update for the new helper";
    EXPECT_FALSE(files.exists(logFile)) << "a fresh log for the new helper";
    putBack(files, *moved);
    EXPECT_EQ(files.treeBelow(R"(C:\ProgramData)"), before);
    EXPECT_EQ(files.contentOf(logFile), "the last update's lines\r\n");
    EXPECT_EQ(files.contentOf(statusFile),
              R"({"status":"failed","version":"1.0.0","reason":"helper_wait"})");
}

TEST(clientSetAside, aStartedHelpersMarkerAndLogStayWhenTheCopiesGo) {
    testing::FakeFileSystem files = filesWithLastRecord();
    updater::Result<std::vector<SetAsideFile>> moved = setAside(files, statusFile, logFile);
    ASSERT_TRUE(moved);
    // The new helper is quick: its log and ready marker are there before the copies go.
    files.addFile(statusFile, R"({"status":"ready","version":"2.0.0"})");
    files.addFile(logFile, "the new run's first line\r\n");
    discard(files, *moved);
    EXPECT_EQ(files.treeBelow(R"(C:\ProgramData)"),
              (std::vector<std::string>{R"(Tool\)", R"(Tool\update-log.txt)",
                                        R"(Tool\update-result.json)"}));
    EXPECT_EQ(files.contentOf(statusFile), R"({"status":"ready","version":"2.0.0"})");
    EXPECT_EQ(files.contentOf(logFile), "the new run's first line\r\n");
}

// A status file that cannot move would be read as the new helper's answer: the start stops, with
// nothing moved. A log that cannot move only gets the new lines appended.
TEST(clientSetAside, aHeldStatusFileStopsTheStartAndAHeldLogStaysInPlace) {
    {
        testing::FakeFileSystem files = filesWithLastRecord();
        const testing::FakeFileSystem::HeldOpen held = files.holdOpen(statusFile);
        const std::vector<std::string> before = files.treeBelow(R"(C:\ProgramData)");
        EXPECT_EQ(setAside(files, statusFile, logFile).error(), updater::Error::win32(32));
        EXPECT_EQ(files.treeBelow(R"(C:\ProgramData)"), before);
    }
    {
        testing::FakeFileSystem files = filesWithLastRecord();
        const testing::FakeFileSystem::HeldOpen held = files.holdOpen(logFile);
        updater::Result<std::vector<SetAsideFile>> moved = setAside(files, statusFile, logFile);
        ASSERT_TRUE(moved);
        ASSERT_EQ(moved->size(), 1u);
        EXPECT_EQ((*moved)[0].live, statusFile);
        EXPECT_TRUE(files.exists(logFile));
    }
    {
        testing::FakeFileSystem files; // no last update at all
        updater::Result<std::vector<SetAsideFile>> moved = setAside(files, statusFile, logFile);
        ASSERT_TRUE(moved);
        EXPECT_TRUE(moved->empty());
    }
}

// This process killed between the rename aside and the end of the start: the next start (no helper
// runs then) puts back a copy that stands alone, and removes one beside a live file, which only a
// started helper writes.
TEST(clientSetAside, aKilledStartsCopiesAreSettledByTheNextStart) {
    const std::string statusAside = setAsidePath(statusFile);
    const std::string logAside = setAsidePath(logFile);
    EXPECT_EQ(statusAside, R"(C:\ProgramData\Tool\update-result.json.previous)");
    struct Case {
        const char* label;
        bool helperStarted; // its marker and log stand beside the copies
    };
    for (const Case& c : {Case{"killed before the helper started", false},
                          Case{"killed once the helper ran", true}}) {
        SCOPED_TRACE(c.label);
        testing::FakeFileSystem files = filesWithLastRecord();
        ASSERT_TRUE(setAside(files, statusFile, logFile));
        if (c.helperStarted) {
            files.addFile(statusFile, R"({"status":"failed","version":"2.0.0","reason":"x"})");
            files.addFile(logFile, "the helper's lines\r\n");
        }
        settleSetAside(files, {std::string(statusFile), std::string(logFile)});
        EXPECT_FALSE(files.exists(statusAside));
        EXPECT_FALSE(files.exists(logAside));
        EXPECT_EQ(files.contentOf(logFile),
                  c.helperStarted ? "the helper's lines\r\n" : "the last update's lines\r\n");
        EXPECT_EQ(parseStatusMarker(files.contentOf(statusFile))->Version,
                  c.helperStarted ? "2.0.0" : "1.0.0");
    }
}

// A helper that succeeded leaves no status file, only its outcome record: a copy of the last
// status file whose removal failed is stale then, never the last record to put back (it would
// tell the next start of an old failure).
TEST(clientSetAside, aCopyBesideASucceededHelpersRecordIsRemovedNotPutBack) {
    const std::string outcome = R"(C:\ProgramData\Tool\update-outcome.json)";
    struct Case {
        const char* label;
        bool helperRan; // its record stands, its status file is gone
    };
    for (const Case& c :
         {Case{"killed before the helper started", false}, Case{"the helper succeeded", true}}) {
        SCOPED_TRACE(c.label);
        testing::FakeFileSystem files = filesWithLastRecord();
        files.addFile(outcome, "the last record");
        ASSERT_TRUE(setAside(files, statusFile, logFile, outcome));
        if (c.helperRan)
            files.addFile(outcome, "the helper's record");
        settleSetAside(files, {outcome, std::string(statusFile), std::string(logFile)});
        EXPECT_FALSE(files.exists(setAsidePath(statusFile)));
        EXPECT_FALSE(files.exists(setAsidePath(outcome)));
        EXPECT_EQ(files.exists(statusFile), !c.helperRan);
        EXPECT_EQ(files.contentOf(outcome),
                  c.helperRan ? "the helper's record" : "the last record");
    }
}

// Root under Wine may write anywhere, so a directory the user may not write to exists only here.
TEST(clientElevation, accessDeniedInEitherPlaceElevatesAndOtherErrorsAreReturned) {
    const updater::Status writable;
    const updater::Status denied = updater::failWin32(5);
    const updater::Status notReady = updater::failWin32(21);
    EXPECT_EQ(decideElevation(writable, writable), false);
    EXPECT_EQ(decideElevation(denied, writable), true);
    EXPECT_EQ(decideElevation(writable, denied), true);
    EXPECT_EQ(decideElevation(denied, denied), true);
    EXPECT_EQ(decideElevation(notReady, writable).error(), Error::win32(21));
    EXPECT_EQ(decideElevation(denied, notReady).error(), Error::win32(21));
    // A recovery may find the install directory moved aside; only the parent can say then.
    const updater::Status missing = updater::failWin32(3);
    EXPECT_EQ(decideElevation(missing, writable), false);
    EXPECT_EQ(decideElevation(missing, denied), true);
    EXPECT_EQ(decideElevation(writable, missing).error(), Error::win32(3));
}

} // namespace
} // namespace updater::client::client_cases
