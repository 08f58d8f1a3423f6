// The outcome record (--write-outcome) and the relaunch after a rollback
// (--relaunch-after-rollback) with the real updater.exe under Wine: the record is there only when
// asked for, tells what happened, and the status file's bytes are those of a run without it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/plan_fixture.h"
#include "marker/outcome.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/step_names.h"
#include "support/win_test_support.h"

namespace updater::testing::outcome_e2e_cases {
namespace {

using namespace std::chrono_literals;

const std::string failedRestart =
    R"({"status":"failed","version":"1.2.3","reason":"helper_restart"})";
const std::string recoveredMarker =
    R"({"status":"failed","version":"1.2.3","reason":"helper_replace"})";

// The plan with both versions runnable: Tool.exe is the sample_app fixture in each. The new
// version does what `newVersionSettings` say; the old one, started without arguments, reports
// nothing and ends, and started again with a relaunch argument (a setting) does what it says.
struct Scene : Plan {
    explicit Scene(std::string_view label, std::string_view newVersionSettings)
        : Plan(label, "Old App"), newVersionReport(root / "new-version.txt"),
          outcomePath(root / "Data\\update-outcome.json") {
        const std::string sampleApp = fixtureExecutable("sample_app");
        for (const std::string& directory : {current, staged})
            EXPECT_TRUE(::CopyFileW(platform::extendedPath(sampleApp).c_str(),
                                    platform::extendedPath(directory + "\\Tool.exe").c_str(),
                                    FALSE));
        EXPECT_TRUE(writeWholeFile(current + "\\Tool.exe.cfg", "sleep=0\n"));
        EXPECT_TRUE(writeWholeFile(staged + "\\Tool.exe.cfg", "report=" + newVersionReport + "\n" +
                                                                  std::string(newVersionSettings)));
        EXPECT_TRUE(makeDirectories(root / "Data"));
        oldTree = treeOf(current);
    }

    std::optional<outcomeRecord> outcome() const {
        const std::optional<std::string> text = readWholeFile(outcomePath);
        return text ? parseOutcome(*text) : std::nullopt;
    }

    std::string newVersionReport, outcomePath;
    Tree oldTree;
    ProcessReaper reaper; // after root: processes end before their directories go
};

void expectPlanOf(const outcomeRecord& record, const Scene& scene) {
    EXPECT_EQ(record.installDirectory, scene.current);
    EXPECT_EQ(record.stagedDirectory, scene.staged);
    EXPECT_EQ(record.backupDirectory, scene.backup);
    EXPECT_EQ(record.executableName, "Tool.exe");
    EXPECT_EQ(record.version, "1.2.3");
    EXPECT_EQ(record.statusPath, scene.statusPath);
    EXPECT_TRUE(record.silent);
}

TEST(outcome, aSuccessLeavesTheRecordOnlyWhenAskedAndTheStatusFileGoesAsBefore) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "--write-outcome" : "without the option");
        Scene scene("outcome-success", "sleep=forever\n");
        EXPECT_EQ(runUpdater(scene.arguments() + " --silent" + (asked ? " --write-outcome" : "")),
                  0u);
        const std::optional<Report> newVersion = waitForReport(scene.newVersionReport);
        ASSERT_TRUE(newVersion);
        scene.reaper.add(*newVersion);
        EXPECT_FALSE(pathExists(scene.statusPath));
        EXPECT_FALSE(pathExists(scene.backup));
        for (const auto& [name, bytes] : treeOf(scene.root / "Data"))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << ": no temporary file left";
        if (!asked) {
            EXPECT_FALSE(pathExists(scene.outcomePath));
            continue;
        }
        const std::optional<outcomeRecord> record = scene.outcome();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->run, "update");
        EXPECT_EQ(record->state, "ended");
        EXPECT_NE(record->helperProcessId, 0u);
        EXPECT_EQ(record->helperExitCode, 0u);
        EXPECT_EQ(record->status, "succeeded");
        EXPECT_EQ(record->reason, "");
        EXPECT_EQ(record->failedStep, "");
        EXPECT_EQ(record->systemError, std::nullopt);
        EXPECT_EQ(record->newVersionExitCode, std::nullopt);
        EXPECT_FALSE(record->relaunched);
        expectPlanOf(*record, scene);
    }
}

// A refused plan's record goes where its failed marker goes, with the plan as given; without the
// option the same run writes the same marker and no record.
TEST(outcome, aRefusedPlanIsRecordedBesideItsFailedMarkerOnlyWhenAsked) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "--write-outcome" : "without the option");
        Scene scene("outcome-refused", "sleep=forever\n");
        const Tree installed = treeOf(scene.current);
        std::string arguments = scene.arguments();
        arguments.replace(arguments.find("--version 1.2.3"), 15, "--version 1.x");
        EXPECT_EQ(runUpdater(arguments + " --silent" + (asked ? " --write-outcome" : "")), 1u);
        EXPECT_EQ(readWholeFile(scene.statusPath),
                  R"({"status":"failed","version":"1.x","reason":"helper_validation"})");
        EXPECT_EQ(treeOf(scene.current), installed);
        EXPECT_EQ(pathExists(scene.outcomePath), asked);
        if (!asked)
            continue;
        const std::optional<outcomeRecord> record = scene.outcome();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->run, "update");
        EXPECT_EQ(record->state, "ended");
        EXPECT_EQ(record->helperExitCode, 1u);
        EXPECT_EQ(record->status, "failed");
        EXPECT_EQ(record->reason, "helper_validation");
        EXPECT_EQ(record->failedStep, "plan refused");
        EXPECT_EQ(record->systemError, std::nullopt);
        EXPECT_EQ(record->message, "invalid version");
        EXPECT_EQ(record->version, "1.x");
        EXPECT_EQ(record->installDirectory, scene.current);
    }
}

// A new version that crashes at once (0xC0000005) is rolled back; the record tells the step, the
// exit code and that the old version was started again, which reports the argument exactly as
// given, blanks included. The application is a real process that ends 1.5 s in: the relaunch
// takes the rights the helper read from it while it ran (under Wine every token reads as
// elevated, so a helper that could not read them would start nothing, as an elevated one must).
TEST(outcome, aNewVersionThatDiesAtOnceIsRecordedAndTheOldVersionStartsAgainWithTheArgument) {
    Scene scene("outcome-crash", "exitAtOnce=-1073741819\n"); // 0xC0000005 as a signed long
    const std::string oldVersionReport = scene.root / "old version report.txt";
    const std::string argument = "report=" + oldVersionReport;
    const std::string sleeper = fixtureExecutable("sleeper");
    const StartedProcess application = startProgram(sleeper, inQuotes(sleeper) + " 1500");
    ASSERT_TRUE(application.process.valid());
    EXPECT_EQ(runUpdater(scene.arguments(std::to_string(application.id)) +
                         " --silent --write-outcome --relaunch-after-rollback " +
                         inQuotes(argument)),
              1u);
    terminate(application);
    EXPECT_EQ(readWholeFile(scene.statusPath), failedRestart);

    const std::optional<Report> relaunched = waitForReport(oldVersionReport);
    ASSERT_TRUE(relaunched) << "the old version was started again";
    scene.reaper.add(*relaunched);
    const std::string executable = scene.current + "\\Tool.exe";
    EXPECT_EQ(relaunched->at("commandLine"), inQuotes(executable) + " " + inQuotes(argument));
    EXPECT_EQ(relaunched->at("cwd"), scene.current);
    EXPECT_EQ(relaunched->at("stdout"), "char") << "NUL, as the new version gets it";
    EXPECT_FALSE(pathExists(scene.newVersionReport)) << "the new version ended before it";
    EXPECT_FALSE(pathExists(scene.backup));
    EXPECT_EQ(treeOf(scene.current), scene.oldTree);

    const std::optional<outcomeRecord> record = scene.outcome();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run, "update");
    EXPECT_EQ(record->state, "ended");
    EXPECT_EQ(record->helperExitCode, 1u);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->reason, "helper_restart");
    EXPECT_EQ(record->failedStep, "watch the new version");
    EXPECT_EQ(record->systemError, std::nullopt);
    EXPECT_EQ(record->message, "updated application exited during startup");
    EXPECT_EQ(record->newVersionExitCode, 0xC0000005u);
    EXPECT_TRUE(record->relaunched);
    expectPlanOf(*record, scene);
}

// A helper that died after the move aside left the running record with its plan. The recovery
// puts the old version back, starts it again (told the application's process, whose rights it
// then has), and rewrites the record keeping the update's plan.
TEST(outcome, aRecoveryAfterAHelperThatDiedKeepsTheUpdatesPlanAndRelaunches) {
    Scene scene("outcome-recovery", "sleep=forever\n");
    const std::string stepped = windowsPathOf(UPDATER_BUILD_DIR "/updater_stepped.exe");
    {
        const ScopedVariable stopAt(stopAtVariable, "moved-aside");
        ASSERT_TRUE(runProgram(
            stepped, inQuotes(stepped) + scene.arguments() + " --silent --write-outcome", 60s));
    }
    ASSERT_TRUE(pathExists(scene.backup)) << "the helper died with the install directory aside";
    const std::optional<outcomeRecord> running = scene.outcome();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->state, "running");
    EXPECT_EQ(running->status, "");
    expectPlanOf(*running, scene);

    const std::string oldVersionReport = scene.root / "relaunched.txt";
    const std::string self = std::to_string(::GetCurrentProcessId());
    EXPECT_EQ(runUpdater(scene.arguments(self) + " --silent --recover --write-outcome" +
                         " --relaunch-after-rollback " + inQuotes("report=" + oldVersionReport)),
              1u);
    EXPECT_EQ(readWholeFile(scene.statusPath), recoveredMarker);
    EXPECT_EQ(treeOf(scene.current), scene.oldTree);
    const std::optional<Report> relaunched = waitForReport(oldVersionReport);
    ASSERT_TRUE(relaunched);
    scene.reaper.add(*relaunched);
    EXPECT_EQ(relaunched->at("cwd"), scene.current);

    const std::optional<outcomeRecord> record = scene.outcome();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run, "recovery");
    EXPECT_EQ(record->state, "ended");
    EXPECT_NE(record->helperProcessId, running->helperProcessId);
    EXPECT_EQ(record->helperExitCode, 1u);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->reason, "helper_replace");
    EXPECT_TRUE(record->relaunched);
    expectPlanOf(*record, scene);
}

} // namespace
} // namespace updater::testing::outcome_e2e_cases
