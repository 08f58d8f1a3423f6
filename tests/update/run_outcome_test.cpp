// The outcome record as a run fills it in: the running record, a failure's members, and what a
// recovery keeps of the record it finds.
#include "update/run_outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fake_file_system.h"

namespace updater::testing::run_outcome_cases {
namespace {

// Checks how an outcome record is filled from a plan, from a failure and from the record an
// earlier run left. The tests start from updatePlan, which returns a fresh plan by value, so a
// test may change its copy freely. The plan's texts all differ, so a member filled from the wrong
// option shows up. runningOutcome turns the plan into a record, noteFailure writes a failure over
// such a record, and recoveredOutcome chooses between a found record and the recovery's own plan.
options updatePlan() {
    options plan;
    plan.currentPID = 4242;
    plan.currentDirectory = R"(C:\Apps\Tool)";
    plan.stagedDirectory = R"(C:\Updates\Tool-2.0)";
    plan.backupDirectory = R"(C:\Apps\Tool.update-backup-2.0)";
    plan.executableName = "Tool.exe";
    plan.version = "2.0";
    plan.statusPath = R"(C:\Data\update-result.json)";
    plan.logFile = R"(C:\Data\update.log)";
    plan.silent = true;
    return plan;
}

TEST(runningOutcome, holdsTheRunItsProcessIdAndTheWholePlan) {
    options plan = updatePlan();
    const outcomeRecord update = runningOutcome(plan, 77);
    EXPECT_EQ(update.run, "update");
    EXPECT_EQ(update.state, "running");
    EXPECT_EQ(update.helperProcessId, 77u);
    // While the run lasts there is neither an exit code nor a status, so a record left like this
    // tells of a run that did not record its end.
    EXPECT_EQ(update.helperExitCode, std::nullopt);
    EXPECT_EQ(update.status, "");
    EXPECT_EQ(update.installDirectory, plan.currentDirectory);
    EXPECT_EQ(update.stagedDirectory, plan.stagedDirectory);
    EXPECT_EQ(update.backupDirectory, plan.backupDirectory);
    EXPECT_EQ(update.executableName, plan.executableName);
    EXPECT_EQ(update.version, plan.version);
    EXPECT_EQ(update.statusPath, plan.statusPath);
    EXPECT_EQ(update.logFile, plan.logFile);
    EXPECT_TRUE(update.silent);
    // The same plan again with two members turned over: recover alone changes the name of the run,
    // and silent is seen to follow the plan.
    plan.recover = true;
    plan.silent = false;
    const outcomeRecord recovery = runningOutcome(plan, 78);
    EXPECT_EQ(recovery.run, "recovery");
    EXPECT_FALSE(recovery.silent);
}

TEST(noteFailure, aWin32CodeComesWithTheSystemsTextAFixedMessageAlone) {
    // Stands in for the system's message lookup and puts the code into the text in decimal, so the
    // expected messages do not depend on the machine's language.
    const auto systemMessage = [](std::uint32_t code) { return "text of " + std::to_string(code); };
    struct Case {
        Error error;
        std::optional<std::uint32_t> systemError;
        std::string message;
    };
    // 0xC0000005 lies above the signed 32-bit range. Kept unsigned it prints as 3221225477; passed
    // through a signed type it would come out as -1073741819.
    const Case cases[] = {
        {Error::win32(5), 5u, "text of 5"},
        {Error::win32(0xC0000005u), 0xC0000005u, "text of 3221225477"},
        {Error::message("updated application exited during startup"), std::nullopt,
         "updated application exited during startup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        outcomeRecord record = runningOutcome(updatePlan(), 1);
        record.systemError = 999; // a failure replaces whatever stood there
        noteFailure(record, "helper_replace", "move aside", c.error, systemMessage);
        EXPECT_EQ(record.status, "failed");
        EXPECT_EQ(record.reason, "helper_replace");
        EXPECT_EQ(record.failedStep, "move aside");
        // For the fixed message this is nullopt, so the earlier code has to be cleared and may not
        // stay beside an unrelated text.
        EXPECT_EQ(record.systemError, c.systemError);
        EXPECT_EQ(record.message, c.message);
    }
}

// The update's record is kept when it names the same install directory, by any spelling the
// file system takes as the same place; another installation's record is replaced by the
// recovery's own plan.
TEST(recoveredOutcome, keepsTheUpdatesMembersOnlyForTheSameInstallDirectory) {
    FakeFileSystem files;
    files.addDirectory(R"(C:\Apps\Tool)");
    files.addDirectory(R"(C:\Apps\Other)");
    outcomeRecord update = runningOutcome(updatePlan(), 500);
    update.status = "failed";
    update.reason = "helper_restart";
    update.failedStep = "watch the new version";
    update.newVersionExitCode = 0xC0000005u;
    update.version = "2.0";

    struct Case {
        const char* what;
        std::optional<outcomeRecord> found;
        std::string recoveryInstall;
        bool kept;
    };
    outcomeRecord other = update;
    // Differs from update in the install directory alone, so nothing else can be the cause when
    // the record is not kept.
    other.installDirectory = R"(C:\Apps\Other)";
    outcomeRecord noPlan = update;
    // An empty install directory matches no place, so such a record counts as none.
    noPlan.installDirectory.clear();
    const Case cases[] = {
        {"same spelling", update, R"(C:\Apps\Tool)", true},
        {"another spelling of the same place", update, R"(c:\APPS\tool\)", true},
        {"another installation", other, R"(C:\Apps\Tool)", false},
        {"a record without a plan", noPlan, R"(C:\Apps\Tool)", false},
        {"no record", std::nullopt, R"(C:\Apps\Tool)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options plan = updatePlan();
        plan.recover = true;
        plan.currentDirectory = c.recoveryInstall;
        // The found record says 2.0 and the recovery's plan 3.0, so the version in the result
        // shows which of the two it was taken from.
        plan.version = "3.0";
        // The process id and exit code are those of the recovery in every case: the result has 600
        // even where the kept record came with 500.
        const outcomeRecord record = recoveredOutcome(c.found, plan, 600, 1, files);
        EXPECT_EQ(record.run, "recovery");
        EXPECT_EQ(record.state, "ended");
        EXPECT_EQ(record.helperProcessId, 600u);
        EXPECT_EQ(record.helperExitCode, 1u);
        if (c.kept) {
            EXPECT_EQ(record.status, "failed");
            EXPECT_EQ(record.reason, "helper_restart");
            EXPECT_EQ(record.failedStep, "watch the new version");
            EXPECT_EQ(record.newVersionExitCode, 0xC0000005u);
            EXPECT_EQ(record.version, "2.0");
            // A kept record also keeps its own spelling of the directory, even when the recovery
            // was given c:\APPS\tool\.
            EXPECT_EQ(record.installDirectory, R"(C:\Apps\Tool)");
        } else {
            // The exit code of 1 does not by itself make a failure here: without a kept record,
            // status and step stay empty.
            EXPECT_EQ(record.status, "");
            EXPECT_EQ(record.failedStep, "");
            EXPECT_EQ(record.newVersionExitCode, std::nullopt);
            EXPECT_EQ(record.version, "3.0");
            EXPECT_EQ(record.installDirectory, c.recoveryInstall);
        }
    }
}

} // namespace
} // namespace updater::testing::run_outcome_cases
