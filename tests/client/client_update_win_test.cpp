// The client library driving the real updater.exe under Wine, from the start of an update to the
// next start's inspection: sleeper plays the running application, sample_app the new version.
// Every path of the plan holds blanks and non-ASCII text, and the directories are given with a
// trailing backslash, so each run is also a round trip of the library's quoting through the
// helper's own splitter. (A double quote cannot be part of a Windows file name; quotes go through
// the version text, which the helper writes back into its failed marker.)

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "client_system.h"
#include "marker/outcome.h"
#include "orchestration.h"
#include "plan/run_lock.h"
#include "plan/validate.h"
#include "platform/win32/run_lock.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "step.h"
#include "support/win_test_support.h"
#include "win32/start_helper.h"

namespace updater::client::client_update_win_cases {
namespace {

using namespace std::chrono_literals;
using testing::fixtureExecutable;
using testing::pathExists;
using testing::readWholeFile;
using testing::treeOf;
using testing::updaterExecutable;
using testing::writeWholeFile;

// A Wine start, the helper's 5-second watch of the new version and its 1.2-second pause after a
// rollback, on a loaded machine.
constexpr auto helperLimit = 60s;

// Processes that are ended when the test ends, however it ends; each opened while it is known to
// run, so a reused process id never reaches another test's process.
class Reaper {
  public:
    ~Reaper() {
        for (const platform::KernelHandle& process : processes_) {
            ::TerminateProcess(process.get(), 0);
            ::WaitForSingleObject(process.get(), 5000);
        }
    }
    void add(std::uint32_t id) {
        platform::KernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (process.valid())
            processes_.push_back(std::move(process));
    }

  private:
    std::vector<platform::KernelHandle> processes_;
};

bool kill(std::uint32_t id) {
    const platform::KernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    return process.valid() && ::TerminateProcess(process.get(), 9) &&
           ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}

// The helper's log as the library reads it back; "" when it cannot.
std::string logText(std::string_view path) {
    Result<std::string> text = readLog(path, clientSystem());
    EXPECT_TRUE(text) << path << ": " << text.error().text() << " " << text.error().win32Code();
    return text.value_or("");
}

bool isRunning(std::uint32_t id) {
    const platform::KernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
    return process.valid() && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// An installed old version 1.0.0 that ships the helper inside its install directory, a staged
// new version 2.0.0 whose executable is sample_app, and a running application (a sleeper).
struct Installation {
    explicit Installation(std::string_view label,
                          std::string_view newVersionSettings = "sleep=forever\n")
        : root(label), install(root / "My App 新"), staged(root / "Staged 版本"),
          statusDirectory(root / "Data 数据"), newVersionReport(root / "new-version.txt") {
        testing::makeDirectories(install + "\\data");
        writeWholeFile(install + "\\Tool.exe", "old version");
        writeWholeFile(install + "\\data\\settings.ini", "old settings");
        EXPECT_TRUE(::CopyFileW(platform::extendedPath(updaterExecutable()).c_str(),
                                platform::extendedPath(install + "\\updater.exe").c_str(), FALSE));
        testing::makeDirectories(staged);
        EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                                platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
        writeWholeFile(staged + "\\Tool.exe.cfg",
                       "report=" + newVersionReport + "\n" + std::string(newVersionSettings));
        oldTree = treeOf(install);
        stagedTree = treeOf(staged);

        plan.installDirectory = install + "\\";
        plan.stagedDirectory = staged + "\\";
        plan.version = "2.0.0";
        plan.executableName = "Tool.exe";
        plan.statusPath = statusDirectory + "\\update-result.json";
        plan.silent = true;
        backup = install + ".update-backup-2.0.0";
    }

    // The running application the helper waits for.
    std::uint32_t startApplication() {
        const std::string sleeper = fixtureExecutable("sleeper");
        application = testing::startProgram(sleeper, testing::inQuotes(sleeper) + " forever");
        EXPECT_TRUE(application.process.valid());
        reaper.add(application.id);
        return application.id;
    }

    StartOptions startOptions() const {
        return StartOptions{install + "\\updater.exe", application.id, Elevation::whenNeeded};
    }

    LastUpdate inspect(std::string_view runningVersion) const {
        Result<LastUpdate> last =
            inspectLastUpdate(plan, runningVersion, clientFileSystem(), clientSystem());
        EXPECT_TRUE(last) << last.error().text() << " " << last.error().win32Code();
        return last.value_or(LastUpdate{});
    }

    testing::ScratchDirectory root;
    std::string install, staged, statusDirectory, newVersionReport, backup;
    testing::Tree oldTree, stagedTree;
    Plan plan;
    testing::StartedProcess application;
    Reaper reaper; // after root: processes end before their directories go
};

TEST(clientUpdate, succeedsAndTheNextStartFindsTheNewVersion) {
    Installation installation("client-success");
    EXPECT_TRUE(checkPlan(installation.plan, clientFileSystem()));
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::none);
    installation.startApplication();

    Result<Helper> helper = startUpdate(installation.plan, installation.startOptions(),
                                        clientFileSystem(), clientSystem());
    ASSERT_TRUE(helper) << helper.error().text() << " " << helper.error().win32Code();
    installation.reaper.add(helper->processId());
    // Shipped inside the install directory, so it runs from a copy.
    EXPECT_TRUE(helper->copied());
    EXPECT_FALSE(helper->elevated()) << "root under Wine may write everywhere";
    EXPECT_NE(helper->executablePath().find("\\updater-"), std::string::npos);
    EXPECT_EQ(helper->executablePath().find(installation.install), std::string::npos);
    const std::string log = defaultLogPath(installation.plan);
    EXPECT_EQ(helper->logPath(), log);

    const Result<WaitResult> ready = helper->waitForReady(helperLimit);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->readiness, Readiness::ready);
    EXPECT_FALSE(ready->exitCode);
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::underWay);
    EXPECT_EQ(startUpdate(installation.plan, installation.startOptions(), clientFileSystem(),
                          clientSystem())
                  .error(),
              Error::message("update already under way"));
    // Another installation sharing the status file is held off too: this run's "ready" is not
    // set aside from under it.
    Plan other = installation.plan;
    other.installDirectory = installation.root / "Other App";
    ASSERT_TRUE(testing::makeDirectories(other.installDirectory));
    ASSERT_TRUE(writeWholeFile(other.installDirectory + "\\Tool.exe", "other"));
    EXPECT_EQ(
        startUpdate(other, installation.startOptions(), clientFileSystem(), clientSystem()).error(),
        Error::message("update already under way"));
    EXPECT_EQ(readWholeFile(installation.plan.statusPath),
              std::optional<std::string>(R"({"status":"ready","version":"2.0.0"})"));

    // The application exits.
    testing::terminate(installation.application);
    EXPECT_EQ(helper->waitForExit(helperLimit), 0u);
    EXPECT_EQ(treeOf(installation.install), installation.stagedTree);
    const std::optional<testing::Report> report =
        testing::waitForReport(installation.newVersionReport);
    ASSERT_TRUE(report);
    const auto newVersion = static_cast<std::uint32_t>(std::stoul(report->at("pid")));
    installation.reaper.add(newVersion);
    EXPECT_TRUE(isRunning(newVersion)) << "the new version keeps running";
    EXPECT_EQ(report->at("cwd"), installation.install);

    const LastUpdate last = installation.inspect("2.0.0");
    EXPECT_EQ(last.outcome, Outcome::succeeded);
    EXPECT_FALSE(last.backupPresent);

    // A fresh log for a fresh update, every stage in it, the exit code last.
    EXPECT_EQ(last.logPath, log);
    const std::string text = logText(log);
    EXPECT_EQ(std::optional<std::string>(text), readWholeFile(log));
    EXPECT_EQ(text.find(" ms  update to version 2.0.0 of "), 8u) << text;
    for (const std::string_view line :
         {"stage helper_wait begins", "stage helper_replace begins", "stage helper_restart begins"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_TRUE(text.ends_with(" ms  exit code 0\r\n")) << text;
}

TEST(clientUpdate, aRefusedPlanIsReportedBeforeAnythingStartsAndTheHelperAgreesWhenForced) {
    Installation installation("client-refused");
    ::DeleteFileW(platform::extendedPath(installation.staged + "\\Tool.exe").c_str());
    const testing::Tree before = treeOf(installation.root.path());
    const Error refusal = Error::message("staged application is incomplete");
    EXPECT_EQ(checkPlan(installation.plan, clientFileSystem()).error(), refusal);
    EXPECT_EQ(startUpdate(installation.plan, installation.startOptions(), clientFileSystem(),
                          clientSystem())
                  .error(),
              refusal);
    EXPECT_EQ(treeOf(installation.root.path()), before) << "nothing started, nothing written";

    Plan statusInside = installation.plan;
    statusInside.statusPath = installation.install + "\\update-result.json";
    EXPECT_EQ(checkPlan(statusInside, clientFileSystem()).error(), Error::message("unsafe status"));

    // Past the library's check, the helper refuses the same plan with its failed marker.
    Result<Helper> forced =
        startHelper(updaterExecutable(), updateArguments(installation.plan, 2147483632u), false,
                    false, installation.plan.statusPath, installation.plan.version, {},
                    clientFileSystem(), clientSystem());
    ASSERT_TRUE(forced);
    const Result<WaitResult> answer = forced->waitForReady(helperLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->readiness, Readiness::failed);
    EXPECT_EQ(answer->reason, "helper_validation");
    EXPECT_EQ(forced->waitForExit(helperLimit), 1u);
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::failed);
    EXPECT_EQ(treeOf(installation.install), installation.oldTree);
}

TEST(clientUpdate, aHelperThatCannotWriteItsReadyMarkerIsReportedWithItsExitCode) {
    Installation installation("client-early-exit");
    // A file where the status file's directory should be: it cannot be created.
    ASSERT_TRUE(writeWholeFile(installation.statusDirectory, "in the way"));
    installation.plan.statusPath = installation.statusDirectory + "\\sub\\update-result.json";
    installation.startApplication();

    Result<Helper> helper = startUpdate(installation.plan, installation.startOptions(),
                                        clientFileSystem(), clientSystem());
    ASSERT_TRUE(helper);
    const Result<WaitResult> answer = helper->waitForReady(helperLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->readiness, Readiness::exited);
    EXPECT_EQ(answer->exitCode, 1u);
    EXPECT_EQ(treeOf(installation.install), installation.oldTree);
}

TEST(clientUpdate, aNewVersionThatEndsAtOnceFailsAtRestartWithTheOldVersionBack) {
    Installation installation("client-failed", "sleep=0\n");
    ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
    ASSERT_TRUE(writeWholeFile(defaultLogPath(installation.plan), "an earlier update's line\r\n"));
    installation.startApplication();
    Result<Helper> helper = startUpdate(installation.plan, installation.startOptions(),
                                        clientFileSystem(), clientSystem());
    ASSERT_TRUE(helper);
    // The earlier log was set aside for the start, and its copy removed once the helper ran.
    EXPECT_FALSE(pathExists(defaultLogPath(installation.plan) + ".previous"));
    ASSERT_EQ(helper->waitForReady(helperLimit)->readiness, Readiness::ready);
    testing::terminate(installation.application);
    EXPECT_EQ(helper->waitForExit(helperLimit), 1u);

    EXPECT_EQ(treeOf(installation.install), installation.oldTree);
    EXPECT_FALSE(pathExists(installation.backup));
    const LastUpdate last = installation.inspect("1.0.0");
    EXPECT_EQ(last.outcome, Outcome::failed);
    EXPECT_EQ(last.reason, "helper_restart");
    EXPECT_EQ(last.version, "2.0.0");

    ASSERT_EQ(last.logPath, defaultLogPath(installation.plan));
    const std::string text = logText(last.logPath);
    EXPECT_EQ(text.find("an earlier update's line"), std::string::npos) << "a fresh log";
    EXPECT_NE(text.find("stage helper_restart failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("moved the backup back to the install directory"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(" ms  exit code 1\r\n")) << text;
}

// The helper is killed while it waits for the application; the second case then moves the
// install directory aside as a helper killed during its copy leaves it.
TEST(clientUpdate, aKilledHelperIsInterruptedOnceDeadAndRecoveryPutsThingsRight) {
    for (const bool movedAside : {false, true}) {
        SCOPED_TRACE(movedAside ? "killed after the move aside" : "killed while waiting");
        Installation installation("client-interrupted");
        installation.startApplication();
        Result<Helper> helper = startUpdate(installation.plan, installation.startOptions(),
                                            clientFileSystem(), clientSystem());
        ASSERT_TRUE(helper);
        ASSERT_EQ(helper->waitForReady(helperLimit)->readiness, Readiness::ready);
        EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::underWay);
        ASSERT_TRUE(kill(helper->processId()));
        if (movedAside) {
            ASSERT_TRUE(::MoveFileExW(platform::extendedPath(installation.install).c_str(),
                                      platform::extendedPath(installation.backup).c_str(), 0));
        }

        const LastUpdate last = installation.inspect("1.0.0");
        EXPECT_EQ(last.outcome, Outcome::interrupted);
        EXPECT_EQ(last.backupPresent, movedAside);

        // Moved aside, the shipped helper is in the backup: the application's own copy is used.
        StartOptions options = installation.startOptions();
        if (movedAside)
            options.helperPath = updaterExecutable();
        Result<Helper> recovery =
            startRecovery(installation.plan, options, clientFileSystem(), clientSystem());
        ASSERT_TRUE(recovery);
        EXPECT_EQ(recovery->copied(), !movedAside);
        const std::uint32_t recovered = movedAside ? 1u : 0u;
        EXPECT_EQ(recovery->waitForExit(helperLimit), recovered);
        // The killed run's lines stay, the recovery's follow.
        const std::string text = logText(defaultLogPath(installation.plan));
        const std::size_t killedRun = text.find("update to version 2.0.0 of ");
        const std::size_t recoveryRun = text.find("recovery to version 2.0.0 of ");
        EXPECT_NE(killedRun, std::string::npos) << text;
        EXPECT_NE(recoveryRun, std::string::npos) << text;
        EXPECT_LT(killedRun, recoveryRun) << text;
        EXPECT_EQ(text.find("exit code"), text.rfind("exit code")) << "the killed run has none";
        EXPECT_TRUE(text.ends_with(" ms  exit code " + std::to_string(recovered) + "\r\n")) << text;
        EXPECT_EQ(treeOf(installation.install), installation.oldTree);
        EXPECT_FALSE(pathExists(installation.backup));
        const LastUpdate after = installation.inspect("1.0.0");
        if (movedAside) {
            EXPECT_EQ(after.outcome, Outcome::failed);
            EXPECT_EQ(after.reason, "helper_replace");
        } else {
            EXPECT_EQ(after.outcome, Outcome::none);
        }
    }
}

// The user's temporary directory for the rest of a test: TMP and TEMP, which GetTempPathW reads,
// set to `path`, and put back as they were.
class TemporaryDirectoryOverride {
  public:
    explicit TemporaryDirectoryOverride(const std::string& path) {
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            wchar_t value[32768];
            const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
            saved_.emplace_back(name, length == 0 ? std::optional<std::wstring>()
                                                  : std::wstring(value, length));
            ::SetEnvironmentVariableW(name, platform::widen(path).c_str());
        }
    }
    ~TemporaryDirectoryOverride() {
        for (const auto& [name, value] : saved_)
            ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
    }
    TemporaryDirectoryOverride(const TemporaryDirectoryOverride&) = delete;
    TemporaryDirectoryOverride& operator=(const TemporaryDirectoryOverride&) = delete;

  private:
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

// Every step before the process's creation is done, then CreateProcessW refuses a text file as
// the helper (193): the last update's status file and log are where they were, unchanged, and
// no copy of the helper is left. The second case copies the helper out of the install directory
// first, as a shipped helper is.
TEST(clientUpdate, aFailedStartKeepsTheLastStatusFileAndLogAndLeavesNoCopyBehind) {
    for (const bool shippedInside : {false, true}) {
        SCOPED_TRACE(shippedInside ? "copied out first" : "started where it is");
        Installation installation("client-failed-start");
        const std::string temporary = installation.root / "Temp 临时";
        ASSERT_TRUE(testing::makeDirectories(temporary));
        const TemporaryDirectoryOverride temporaryDirectory(temporary);
        ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
        ASSERT_TRUE(
            writeWholeFile(installation.plan.statusPath,
                           R"({"status":"failed","version":"1.5.0","reason":"helper_wait"})"));
        ASSERT_TRUE(writeWholeFile(defaultLogPath(installation.plan), "the last update's log\r\n"));
        StartOptions options = installation.startOptions();
        options.helperPath = shippedInside ? installation.install + "\\updater.exe"
                                           : installation.root / "updater.exe";
        ASSERT_TRUE(writeWholeFile(options.helperPath, "not a program"));
        const testing::Tree record = treeOf(installation.statusDirectory);
        const testing::Tree installed = treeOf(installation.install);

        Result<Helper> helper =
            startUpdate(installation.plan, options, clientFileSystem(), clientSystem());
        ASSERT_FALSE(helper);
        EXPECT_EQ(helper.error(), Error::win32(ERROR_BAD_EXE_FORMAT));
        EXPECT_EQ(treeOf(installation.statusDirectory), record);
        EXPECT_EQ(treeOf(temporary), testing::Tree{});
        EXPECT_EQ(treeOf(installation.install), installed);
        EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::failed);
    }
}

// TEMP set into the install or the staged directory: a copy there would hold the old version's
// directory or be installed with the new one. It goes beside the status file, which the plan's
// checks keep outside the update's directories, and the update completes with exactly the staged
// tree installed.
TEST(clientUpdate, aTemporaryDirectoryInsideTheUpdatePutsTheHelperCopyBesideTheStatusFile) {
    for (const bool inStaged : {false, true}) {
        SCOPED_TRACE(inStaged ? "TEMP in the staged directory" : "TEMP in the install directory");
        Installation installation("client-temp-inside");
        const std::string temporary =
            (inStaged ? installation.staged : installation.install) + "\\Temp";
        ASSERT_TRUE(testing::makeDirectories(temporary));
        if (inStaged)
            installation.stagedTree = treeOf(installation.staged);
        const TemporaryDirectoryOverride temporaryDirectory(temporary);
        installation.startApplication();

        Result<Helper> helper = startUpdate(installation.plan, installation.startOptions(),
                                            clientFileSystem(), clientSystem());
        ASSERT_TRUE(helper) << helper.error().text() << " " << helper.error().win32Code();
        installation.reaper.add(helper->processId());
        EXPECT_TRUE(helper->copied());
        EXPECT_TRUE(
            helper->executablePath().starts_with(installation.statusDirectory + "\\updater-"))
            << helper->executablePath();
        ASSERT_EQ(helper->waitForReady(helperLimit)->readiness, Readiness::ready);
        testing::terminate(installation.application);
        EXPECT_EQ(helper->waitForExit(helperLimit), 0u);
        const std::optional<testing::Report> report =
            testing::waitForReport(installation.newVersionReport);
        ASSERT_TRUE(report);
        installation.reaper.add(static_cast<std::uint32_t>(std::stoul(report->at("pid"))));
        EXPECT_EQ(treeOf(installation.install), installation.stagedTree);
        EXPECT_FALSE(pathExists(installation.backup));
        EXPECT_TRUE(pathExists(helper->executablePath())) << "it ran from there";
    }
}

// A ready marker answers only while the helper that wrote it runs. A stale one, left by a helper
// that died while ready, stands at the status path while another run holds the installation: the
// new helper is held off, touches nothing and ends with code 1. Then a helper's own ready marker
// once that helper was killed.
TEST(clientWait, aHelperThatEndedIsReportedAsExitedWhateverReadyMarkerStands) {
    Installation installation("client-stale-ready");
    const std::string stale = R"({"status":"ready","version":"2.0.0"})";
    ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
    ASSERT_TRUE(writeWholeFile(installation.plan.statusPath, stale));
    installation.startApplication();
    {
        SCOPED_TRACE("a stale marker, the helper held off");
        const updater::Result<std::string> install =
            normalPath(installation.plan.installDirectory, systemFileSystem());
        ASSERT_TRUE(install);
        // Taken for the rest of this process's life, on this test's own installation.
        const updater::Result<std::string> lock = runLockFileOf(*install, systemFileSystem());
        ASSERT_TRUE(lock);
        ASSERT_TRUE(platform::holdLockFile(*lock));
        Result<Helper> heldOff = startHelper(
            updaterExecutable(), updateArguments(installation.plan, installation.application.id),
            false, false, installation.plan.statusPath, installation.plan.version, {},
            clientFileSystem(), clientSystem());
        ASSERT_TRUE(heldOff);
        installation.reaper.add(heldOff->processId());
        const Result<WaitResult> answer = heldOff->waitForReady(helperLimit);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->readiness, Readiness::exited);
        EXPECT_EQ(answer->exitCode, 1u);
        EXPECT_EQ(readWholeFile(installation.plan.statusPath), stale);
    }
    {
        SCOPED_TRACE("its own marker, the helper killed");
        Installation other("client-killed-ready");
        other.startApplication();
        Result<Helper> helper =
            startUpdate(other.plan, other.startOptions(), clientFileSystem(), clientSystem());
        ASSERT_TRUE(helper);
        other.reaper.add(helper->processId());
        ASSERT_EQ(helper->waitForReady(helperLimit)->readiness, Readiness::ready);
        ASSERT_TRUE(kill(helper->processId()));
        const Result<WaitResult> answer = helper->waitForReady(helperLimit);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->readiness, Readiness::exited);
        EXPECT_EQ(answer->exitCode, 9u);
    }
}

// What the helper never makes at the backup path, or an install directory gone with nothing to
// restore: the inspection says so, and a recovery started anyway touches nothing (exit 3).
TEST(clientInspection, somethingThatIsNotAWholeVersionNeedsAttentionAndRecoveryTouchesNothing) {
    for (const bool installGone : {false, true}) {
        SCOPED_TRACE(installGone ? "no install directory, no backup"
                                 : "an empty directory at the backup path");
        Installation installation("client-attention");
        ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
        ASSERT_TRUE(writeWholeFile(installation.plan.statusPath,
                                   R"({"status":"ready","version":"2.0.0"})"));
        if (installGone) {
            ASSERT_TRUE(
                ::MoveFileExW(platform::extendedPath(installation.install).c_str(),
                              platform::extendedPath(installation.root / "elsewhere").c_str(), 0));
        } else {
            ASSERT_TRUE(testing::makeDirectories(installation.backup));
        }
        const testing::Tree before = treeOf(installation.root.path());
        const LastUpdate last = installation.inspect("1.0.0");
        EXPECT_EQ(last.outcome, Outcome::needsAttention);
        EXPECT_EQ(last.backupPresent, !installGone);

        StartOptions options = installation.startOptions();
        options.helperPath = updaterExecutable();
        options.writeLog = false;
        Result<Helper> recovery =
            startRecovery(installation.plan, options, clientFileSystem(), clientSystem());
        ASSERT_TRUE(recovery);
        EXPECT_EQ(recovery->waitForExit(helperLimit), 3u);
        // The library asks for the run's record: beside the status file, it is all that is new.
        testing::Tree after = treeOf(installation.root.path());
        const std::string root = installation.root.path();
        const std::string outcomePath = outcomePathOf(installation.plan.statusPath);
        ASSERT_EQ(outcomePath.rfind(root + "\\", 0), 0u) << outcomePath;
        const auto record = after.find(outcomePath.substr(root.size() + 1));
        ASSERT_NE(record, after.end());
        const std::optional<outcomeRecord> recorded = parseOutcome(record->second);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->run, "recovery");
        EXPECT_EQ(recorded->helperExitCode, 3u);
        EXPECT_FALSE(recorded->relaunched);
        after.erase(record);
        EXPECT_EQ(after, before);
    }
}

// The helper is killed once ready: its first line tells whether and where it writes a log.
TEST(clientLog, noneWhenNotWantedAndOnlyWhereAskedOtherwise) {
    for (const bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "a log of its own place" : "no log");
        Installation installation("client-log-options");
        const std::string elsewhere = installation.root / "Logs 日志\\update run.log";
        ASSERT_TRUE(testing::makeDirectories(installation.root / "Logs 日志"));
        installation.startApplication();
        StartOptions options = installation.startOptions();
        options.writeLog = wanted;
        options.logPath = elsewhere;
        Result<Helper> helper =
            startUpdate(installation.plan, options, clientFileSystem(), clientSystem());
        ASSERT_TRUE(helper);
        installation.reaper.add(helper->processId());
        ASSERT_EQ(helper->waitForReady(helperLimit)->readiness, Readiness::ready);
        ASSERT_TRUE(kill(helper->processId()));

        EXPECT_EQ(readLog(defaultLogPath(installation.plan), clientSystem()).error(),
                  Error::win32(2));
        EXPECT_EQ(installation.inspect("1.0.0").logPath, "");
        if (wanted) {
            EXPECT_EQ(helper->logPath(), elsewhere);
            EXPECT_NE(logText(elsewhere).find("update to version 2.0.0 of "), std::string::npos);
        } else {
            EXPECT_EQ(helper->logPath(), "");
            EXPECT_EQ(readLog(elsewhere, clientSystem()).error(), Error::win32(2));
        }
    }
}

// The helper would write no log there and say nothing; the library says so before it starts
// anything, and removes nothing.
TEST(clientLog, aLogInsideTheUpdatesDirectoriesIsRefusedBeforeAnythingStarts) {
    Installation installation("client-log-unsafe");
    ASSERT_TRUE(writeWholeFile(installation.install + "\\update.log", "the application's own"));
    ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
    ASSERT_TRUE(writeWholeFile(installation.plan.statusPath, "an earlier marker"));
    const testing::Tree before = treeOf(installation.root.path());
    for (const std::string& path :
         {installation.install + "\\update.log", installation.staged + "\\update.log",
          installation.backup + "\\update.log",
          installation.statusDirectory + "\\update-result.json.log", std::string("update.log")}) {
        SCOPED_TRACE(path);
        StartOptions options = installation.startOptions();
        options.logPath = path;
        EXPECT_EQ(
            startUpdate(installation.plan, options, clientFileSystem(), clientSystem()).error(),
            Error::message("unsafe log"));
        EXPECT_EQ(
            startRecovery(installation.plan, options, clientFileSystem(), clientSystem()).error(),
            Error::message("unsafe log"));
    }
    EXPECT_EQ(treeOf(installation.root.path()), before);
    EXPECT_EQ(readWholeFile(installation.plan.statusPath), "an earlier marker");
}

// The helper keeps its log open for appending, with every sharing mode, until it ends.
TEST(clientLog, readLogGivesTheWholeTextWhileTheLogIsOpenForWriting) {
    testing::ScratchDirectory root("client-read-log");
    const std::string log = root / "update-log.txt";
    std::string written;
    for (int line = 0; line < 3000; ++line) // far past one read's buffer
        written += "    " + std::to_string(line) + " ms  línea 新 " + std::to_string(line) + "\r\n";
    ASSERT_TRUE(writeWholeFile(log, written));
    const platform::FileHandle writer(
        ::CreateFileW(platform::extendedPath(log).c_str(), FILE_APPEND_DATA,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(readLog(log, clientSystem()), written);

    EXPECT_EQ(readLog(root / "no log.txt", clientSystem()).error(), Error::win32(2));
    EXPECT_EQ(readLog(root / "no directory\\update-log.txt", clientSystem()).error(),
              Error::win32(3));
}

// Texts no path can hold reach the helper unchanged: it writes the refused version back.
TEST(clientCommandLine, everyArgumentRoundTripsThroughTheRealHelper) {
    Installation installation("client-quoting");
    for (const std::string version : {R"(say "hi")", R"(\)", R"(ends\)", R"(ends\\)", R"(\"\\")",
                                      "", " ", "a\tb", R"(新 版本 "x"\)", R"(" --silent)"}) {
        SCOPED_TRACE(version);
        Plan plan = installation.plan;
        plan.version = version;
        // The last round's marker stays: the wait below reads it while the helper renames its
        // own onto it, which the helper tries again until the reader lets go.
        Result<Helper> forced =
            startHelper(updaterExecutable(), updateArguments(plan, 2147483632u), false, false,
                        plan.statusPath, plan.version, {}, clientFileSystem(), clientSystem());
        ASSERT_TRUE(forced);
        const Result<WaitResult> answer = forced->waitForReady(helperLimit);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->readiness, Readiness::failed) << "the marker's version is the text";
        EXPECT_EQ(answer->reason, "helper_validation");
        EXPECT_EQ(forced->waitForExit(helperLimit), 1u);
    }
}

// What the helper gets from the application: no handle, and the system directory as its working
// directory. sample_app plays the helper and reports; the control run shows the probe sees an
// inherited handle when one is inherited.
TEST(clientStart, theHelperInheritsNoHandleAndWorksInTheSystemDirectory) {
    testing::ScratchDirectory root("client-handles");
    const std::string held = root / "held by the application.log";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const platform::FileHandle file(::CreateFileW(platform::extendedPath(held).c_str(),
                                                  GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    const std::string probe =
        "probe=" + std::to_string(reinterpret_cast<std::uintptr_t>(file.get()));
    const std::string sampleApp = fixtureExecutable("sample_app");

    const std::string controlReport = root / "control.txt";
    ASSERT_EQ(testing::runProgram(sampleApp,
                                  commandLine(sampleApp, {"report=" + controlReport, probe}),
                                  helperLimit),
              0u);
    const std::optional<testing::Report> control = testing::waitForReport(controlReport);
    ASSERT_TRUE(control);
    EXPECT_NE(control->at("probe").find("held by the application.log"), std::string::npos);

    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "runas" : "plain");
        const std::string report = root / (elevated ? "runas.txt" : "plain.txt");
        Result<Helper> started =
            startHelper(sampleApp, {"report=" + report, probe}, elevated, false, root / "none.json",
                        "", {}, clientFileSystem(), clientSystem());
        ASSERT_TRUE(started) << started.error().win32Code();
        EXPECT_EQ(started->waitForExit(helperLimit), 0u);
        const std::optional<testing::Report> reported = testing::waitForReport(report);
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->at("probe"), "unknown");
        wchar_t system[MAX_PATH];
        const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
        EXPECT_EQ(reported->at("cwd"), platform::narrow(std::wstring_view(system, length)));
        EXPECT_EQ(reported->at("pid"), std::to_string(started->processId()));
    }
}

std::vector<std::uint32_t> foregroundPassedTo;
updater::Status recordForegroundRight(std::uint32_t processId) {
    foregroundPassedTo.push_back(processId);
    return {};
}

// The application passes its right to bring a window to the front to the helper it started, for
// the helper to pass on to the new version. Under Wine AllowSetForegroundWindow always succeeds,
// so the call is seen through the library's seam, with the started process's id, both ways.
TEST(clientStart, passesItsForegroundRightToTheHelperItStarted) {
    testing::ScratchDirectory root("client-foreground");
    const std::string sampleApp = fixtureExecutable("sample_app");
    struct Restore {
        detail::ForegroundRightPasser real = detail::passForegroundRight;
        ~Restore() { detail::passForegroundRight = real; }
    } restore;
    detail::passForegroundRight = recordForegroundRight;
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "runas" : "plain");
        foregroundPassedTo.clear();
        const std::string report = root / (elevated ? "runas.txt" : "plain.txt");
        Result<Helper> started =
            startHelper(sampleApp, {"report=" + report}, elevated, false, root / "none.json", "",
                        {}, clientFileSystem(), clientSystem());
        ASSERT_TRUE(started) << started.error().win32Code();
        EXPECT_EQ(foregroundPassedTo, std::vector<std::uint32_t>{started->processId()});
        EXPECT_EQ(started->waitForExit(helperLimit), 0u);
        const std::optional<testing::Report> reported = testing::waitForReport(report);
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->at("pid"), std::to_string(started->processId()));
    }
}

// An application that runs inside a job (an installer's or a launcher's, often one that ends its
// processes when it closes) must not take the helper down with it: the helper leaves the job
// where the job allows it, and still starts, inside the job, where it does not. This test process
// puts itself into a job; each test runs in a process of its own.
TEST(clientStart, theHelperLeavesTheApplicationsJobWhereTheJobAllowsIt) {
    testing::ScratchDirectory root("client-job");
    const platform::KernelHandle job(::CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job.valid());
    const auto allowBreakaway = [&](bool allowed) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0;
        return ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                         sizeof limits) != FALSE;
    };
    ASSERT_TRUE(allowBreakaway(true));
    ASSERT_TRUE(::AssignProcessToJobObject(job.get(), ::GetCurrentProcess()));

    const std::string sampleApp = fixtureExecutable("sample_app");
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "breakaway allowed" : "breakaway refused");
        ASSERT_TRUE(allowBreakaway(allowed));
        const std::string report = root / (allowed ? "allowed.txt" : "refused.txt");
        Result<Helper> started =
            startHelper(sampleApp, {"report=" + report, "sleep=forever"}, false, false,
                        root / "none.json", "", {}, clientFileSystem(), clientSystem());
        ASSERT_TRUE(started) << started.error().win32Code();
        // Full query rights: Wine's IsProcessInJob refuses a handle with the limited ones.
        const platform::KernelHandle process(
            ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                          started->processId()));
        ASSERT_TRUE(process.valid());
        BOOL inJob = TRUE;
        EXPECT_TRUE(::IsProcessInJob(process.get(), job.get(), &inJob));
        EXPECT_EQ(inJob != FALSE, !allowed);
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 10000);
    }
}

// The elevated start through a plain one: Wine has no consent prompt, and its "runas" is a plain
// start anyway. The program and parameters are those ShellExecuteExW would get; the first process
// is kept (a second handle) so that the test can see it ended.
struct PlainElevation {
    PlainElevation() {
        started.clear();
        firstProcesses.clear();
        detail::startElevated = startPlainly;
    }
    ~PlainElevation() { detail::startElevated = real; }
    PlainElevation(const PlainElevation&) = delete;
    PlainElevation& operator=(const PlainElevation&) = delete;

    static Result<void*> startPlainly(std::string_view program, std::string_view parameters,
                                      std::string_view directory) {
        started.emplace_back(std::string(program), std::string(parameters));
        std::wstring line =
            platform::widen(testing::inQuotes(program) + " " + std::string(parameters));
        const std::wstring programWide = platform::widen(program);
        const std::wstring directoryWide = platform::widen(directory);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(programWide.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              directoryWide.c_str(), &startup, &process))
            return std::unexpected(Error::win32(::GetLastError()));
        platform::KernelHandle(process.hThread).reset();
        HANDLE kept = nullptr;
        EXPECT_TRUE(::DuplicateHandle(::GetCurrentProcess(), process.hProcess,
                                      ::GetCurrentProcess(), &kept, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS));
        firstProcesses.emplace_back(kept);
        return static_cast<void*>(process.hProcess);
    }

    detail::ElevatedStarter real = detail::startElevated;
    static inline std::vector<std::pair<std::string, std::string>> started;
    static inline std::vector<platform::KernelHandle> firstProcesses;
};

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Where relocation folders go: the Windows directory's Temp folder.
std::string relocationRoot() {
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    return platform::narrow(std::wstring_view(windows, length)) + "\\Temp\\updater-relocated-";
}

// Elevated, the helper is started as shipped, from the install directory (which only
// administrators may write), never from a copy in the user's temporary directory, which any
// program of the user's could swap before the consent prompt. It copies itself into a fresh
// folder of its own, starts the copy with the same plan and ends at once, so nothing runs from
// the install directory when it is moved aside; the library follows the copy to its exit code.
// Under Wine the elevated start goes through the plain start above (no consent prompt).
TEST(clientElevatedStart, theShippedHelperRelocatesAndTheLibraryFollowsTheCopyToItsEnd) {
    Installation installation("client-relocated");
    installation.startApplication();
    const PlainElevation elevation;
    StartOptions options = installation.startOptions();
    options.elevation = Elevation::always;
    const std::string temporary = installation.root / "Temp";
    ASSERT_TRUE(testing::makeDirectories(temporary));
    const TemporaryDirectoryOverride temporaryDirectory(temporary);

    Result<Helper> helper =
        startUpdate(installation.plan, options, clientFileSystem(), clientSystem());
    ASSERT_TRUE(helper) << helper.error().text() << " " << helper.error().win32Code();
    installation.reaper.add(helper->processId());
    ASSERT_EQ(PlainElevation::started.size(), 1u);
    EXPECT_EQ(PlainElevation::started[0].first, installation.install + "\\updater.exe")
        << "started in place";
    EXPECT_TRUE(PlainElevation::started[0].second.ends_with(
        " --relocate-for-process-id " + std::to_string(::GetCurrentProcessId())))
        << PlainElevation::started[0].second;
    EXPECT_EQ(treeOf(temporary), testing::Tree{}) << "no copy in the user's temporary directory";
    EXPECT_TRUE(helper->elevated());
    EXPECT_TRUE(helper->copied());
    EXPECT_TRUE(lowered(helper->executablePath()).starts_with(lowered(relocationRoot())))
        << helper->executablePath();
    EXPECT_TRUE(helper->executablePath().ends_with("\\updater.exe"));
    ASSERT_EQ(PlainElevation::firstProcesses.size(), 1u);
    const HANDLE first = PlainElevation::firstProcesses[0].get();
    EXPECT_NE(helper->processId(), ::GetProcessId(first));
    EXPECT_EQ(::WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "the first process has ended";

    const Result<WaitResult> ready = helper->waitForReady(helperLimit);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->readiness, Readiness::ready);
    // The application still runs, so nothing is moved aside yet: by now the first process, the
    // only one that ran from the install directory, is long gone.
    EXPECT_EQ(treeOf(installation.install), installation.oldTree);
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::underWay);

    testing::terminate(installation.application);
    EXPECT_EQ(helper->waitForExit(helperLimit), 0u) << "the copy's own exit code";
    EXPECT_EQ(treeOf(installation.install), installation.stagedTree);
    EXPECT_FALSE(pathExists(installation.backup));
    const std::optional<testing::Report> report =
        testing::waitForReport(installation.newVersionReport);
    ASSERT_TRUE(report);
    installation.reaper.add(static_cast<std::uint32_t>(std::stoul(report->at("pid"))));
    EXPECT_EQ(installation.inspect("2.0.0").outcome, Outcome::succeeded);
    // The copy ran the same plan, with its log.
    const std::string text = logText(defaultLogPath(installation.plan));
    EXPECT_EQ(text.find(" ms  update to version 2.0.0 of " + installation.plan.installDirectory),
              8u)
        << text;
    EXPECT_TRUE(text.ends_with(" ms  exit code 0\r\n")) << text;
}

// A first process that could not relocate started nothing: the start fails with that, and the
// last update's record is put back as after any start that started nothing. Here it cannot open
// the process it is to hand the copy to (a process id no process has).
TEST(clientElevatedStart, aHelperThatCannotRelocateIsTheStartsFailureAndStartsNothing) {
    Installation installation("client-relocation-fails");
    installation.startApplication();
    ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
    ASSERT_TRUE(writeWholeFile(installation.plan.statusPath,
                               R"({"status":"failed","version":"1.5.0","reason":"helper_wait"})"));
    const testing::Tree record = treeOf(installation.statusDirectory);
    const PlainElevation elevation;
    detail::startElevated = [](std::string_view program, std::string_view parameters,
                               std::string_view directory) {
        std::string changed(parameters);
        changed.replace(changed.rfind(' ') + 1, std::string::npos, "2147483632");
        return PlainElevation::startPlainly(program, changed, directory);
    };
    StartOptions options = installation.startOptions();
    options.elevation = Elevation::always;

    Result<Helper> helper =
        startUpdate(installation.plan, options, clientFileSystem(), clientSystem());
    ASSERT_FALSE(helper);
    EXPECT_EQ(helper.error(), Error::message("helper could not relocate"));
    ASSERT_EQ(PlainElevation::firstProcesses.size(), 1u);
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(PlainElevation::firstProcesses[0].get(), &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(treeOf(installation.statusDirectory), record);
    EXPECT_EQ(treeOf(installation.install), installation.oldTree);
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::failed);
}

// A lock's sign, made by anyone, is no run unless the lock is held: a lock a helper left when its
// machine stopped (an empty hidden file) opens, whatever mutex stands beside it, and the helper
// takes it over and removes it with its run. A lock some program that is not a helper holds, or a
// user's file at the lock's name, holds every run off: the start says so, naming it, and the file
// stays as it is.
TEST(clientUpdate, aLockThatNobodyHoldsIsNoUpdateUnderWayAndAnotherProgramsIsNamed) {
    Installation installation("client-stray-lock");
    installation.startApplication();
    const std::string lock = installation.install + ".update-lock";
    ASSERT_TRUE(writeWholeFile(lock, ""));
    ASSERT_TRUE(::SetFileAttributesW(platform::extendedPath(lock).c_str(), FILE_ATTRIBUTE_HIDDEN));
    const updater::Result<FileIdentity> identity = systemFileSystem().identityOf(lock);
    ASSERT_TRUE(identity);
    platform::KernelHandle stray(
        ::CreateMutexW(nullptr, TRUE, platform::widen(lockSignName(*identity)).c_str()));
    ASSERT_TRUE(stray.valid());
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::none) << "the lock is not held";

    {
        const platform::FileHandle held(::CreateFileW(platform::extendedPath(lock).c_str(),
                                                      GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held.valid());
        stray.reset();
        Result<Helper> blocked = startUpdate(installation.plan, installation.startOptions(),
                                             clientFileSystem(), clientSystem());
        ASSERT_FALSE(blocked);
        EXPECT_EQ(blocked.error(), Error::message(lockHeldByAnotherProgramMessage));
        EXPECT_EQ(currentStep().path, lock);
    }
    const std::string statusLock = installation.plan.statusPath + ".update-lock";
    ASSERT_TRUE(testing::makeDirectories(installation.statusDirectory));
    ASSERT_TRUE(writeWholeFile(statusLock, "a user's notes"));
    Result<Helper> blocked = startUpdate(installation.plan, installation.startOptions(),
                                         clientFileSystem(), clientSystem());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), Error::message(notALockMessage));
    EXPECT_EQ(readWholeFile(statusLock), "a user's notes");
    ASSERT_TRUE(::DeleteFileW(platform::extendedPath(statusLock).c_str()));

    Result<Helper> helper = startUpdate(installation.plan, installation.startOptions(),
                                        clientFileSystem(), clientSystem());
    ASSERT_TRUE(helper) << helper.error().text() << " " << helper.error().win32Code();
    installation.reaper.add(helper->processId());
    ASSERT_EQ(helper->waitForReady(helperLimit)->readiness, Readiness::ready);
    EXPECT_EQ(installation.inspect("1.0.0").outcome, Outcome::underWay) << "its own lock";
    testing::terminate(installation.application);
    EXPECT_EQ(helper->waitForExit(helperLimit), 0u);
    EXPECT_EQ(treeOf(installation.install), installation.stagedTree);
    EXPECT_FALSE(pathExists(lock)) << "taken over and removed with the run";
    EXPECT_FALSE(pathExists(statusLock));
    const std::optional<testing::Report> report =
        testing::waitForReport(installation.newVersionReport);
    ASSERT_TRUE(report);
    installation.reaper.add(static_cast<std::uint32_t>(std::stoul(report->at("pid"))));
}

} // namespace
} // namespace updater::client::client_update_win_cases
