// The run lock and --recover with the real updater.exe under Wine.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plan_fixture.h"
#include "plan/run_lock.h"
#include "plan/validate.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::recovery_e2e_cases {
namespace {

using namespace std::chrono_literals;

const std::string readyMarker = R"({"status":"ready","version":"1.2.3"})";
const std::string recoveredMarker =
    R"({"status":"failed","version":"1.2.3","reason":"helper_replace"})";

// A process that is ended when the test ends, however it ends.
struct Running {
    explicit Running(StartedProcess started) : process(std::move(started)) {}
    ~Running() { terminate(process); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    StartedProcess process;
};

bool waitForFileContent(const std::string& path, const std::string& content) {
    for (int i = 0; i < 200; ++i) {
        if (readWholeFile(path) == content)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Every spelling of the installation meets the first run's lock, and the second helper is silent:
// no marker over the first run's "ready", no line in the log both were given. The second drive
// letter is the prefix's Y: (tools/wine-env.sh), the short name the one Wine made.
TEST(runLock, aSecondHelperForTheSameInstallationByAnySpellingTouchesNothingWhileTheFirstRuns) {
    Plan plan("lock-second-helper", "ApplicationInstall");
    const std::string log = plan.root / "update-log.txt";
    const std::string sleeper = fixtureExecutable("sleeper");
    Running application(startProgram(sleeper, inQuotes(sleeper) + " forever"));
    ASSERT_TRUE(application.process.process.valid());
    const std::string updater = updaterExecutable();
    Running first(startProgram(updater, inQuotes(updater) +
                                            plan.arguments(std::to_string(application.process.id)) +
                                            " --silent --log-file " + inQuotes(log)));
    ASSERT_TRUE(waitForFileContent(plan.statusPath, readyMarker)) << "the first run is waiting";
    std::this_thread::sleep_for(500ms); // its log lines of the start are written
    const Tree before = plan.snapshot();
    ASSERT_TRUE(before.contains("update-log.txt"));

    // Plans that would be refused: without the lock the second helper would write its failed
    // marker over the first run's ready marker.
    std::string respelled = plan.current;
    for (char& c : respelled)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string shortName = shortPathOf(plan.current);
    ASSERT_NE(shortName, plan.current) << "Wine gives the folder a short name";
    for (const std::string& current :
         {plan.current, "\\\\?\\" + respelled, onSecondDrive(plan.current), shortName}) {
        SCOPED_TRACE(current);
        for (const char* version : {"x", "1.2.3"}) {
            SCOPED_TRACE(version);
            EXPECT_EQ(
                runUpdater(" --current-process-id " + std::to_string(application.process.id) +
                           " --current-directory " + inQuotes(current) + " --staged-directory " +
                           inQuotes(plan.staged) + " --backup-directory " + inQuotes(plan.backup) +
                           " --executable-name Tool.exe --version " + version + " --status-path " +
                           inQuotes(plan.statusPath) + " --log-file " + inQuotes(log)),
                1u);
            EXPECT_EQ(plan.snapshot(), before);
        }
    }
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 3u) << "a recovery touches nothing";
    EXPECT_EQ(plan.snapshot(), before);
    // Another installation sharing the status file: its own lock is free, the status file's is
    // not, and it writes nothing either.
    const std::string otherInstall = plan.root / "Other";
    ASSERT_TRUE(makeDirectories(otherInstall));
    ASSERT_TRUE(writeWholeFile(otherInstall + "\\Tool.exe", "other"));
    const Tree withOther = plan.snapshot();
    EXPECT_EQ(runUpdater(" --current-process-id " + std::to_string(application.process.id) +
                         " --current-directory " + inQuotes(otherInstall) + " --staged-directory " +
                         inQuotes(plan.staged) + " --backup-directory " +
                         inQuotes(otherInstall + ".update-backup-1.2.3") +
                         " --executable-name Tool.exe --version x --status-path " +
                         inQuotes(onSecondDrive(plan.statusPath)) + " --log-file " + inQuotes(log)),
              1u);
    EXPECT_EQ(plan.snapshot(), withOther);
    EXPECT_FALSE(waitForExit(first.process, 0ms)) << "the first run goes on";
}

// The run lock is a file beside the install directory that only a user who may write there can
// make. A mutex of the old names, made and held by anyone, holds no run off any more: the
// recovery runs and puts the backup back (held off it would exit 3 and touch nothing). No lock
// file is left after the run.
TEST(runLock, aStrayMutexOfTheOldNamesHoldsNoRunOff) {
    Plan plan("lock-stray-mutex");
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    const Tree oldVersion = treeOf(plan.current);
    ASSERT_TRUE(::MoveFileExW(platform::extendedPath(plan.current).c_str(),
                              platform::extendedPath(plan.backup).c_str(), 0));
    // The names the helper gave its mutexes, for the paths in their normal form.
    FileSystem& files = systemFileSystem();
    const Result<std::string> install = normalPath(plan.current, files);
    const Result<std::string> status = normalPath(plan.statusPath, files);
    ASSERT_TRUE(install);
    ASSERT_TRUE(status);
    const Result<std::vector<std::string>> runNames = runLockNamesOf(*install, files);
    const Result<std::vector<std::string>> statusNames = statusLockNamesOf(*status, files);
    ASSERT_TRUE(runNames);
    ASSERT_TRUE(statusNames);
    std::vector<platform::KernelHandle> stray;
    for (const std::vector<std::string>* names : {&*runNames, &*statusNames})
        for (const std::string& name : *names) {
            stray.emplace_back(::CreateMutexW(nullptr, TRUE, platform::widen(name).c_str()));
            ASSERT_TRUE(stray.back().valid());
        }

    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 1u) << "put back";
    EXPECT_EQ(treeOf(plan.current), oldVersion);
    EXPECT_FALSE(pathExists(plan.backup));
    EXPECT_FALSE(pathExists(plan.current + ".update-lock"));
    EXPECT_FALSE(pathExists(plan.statusPath + ".update-lock"));
}

// A helper killed while it holds the lock leaves no lock: the system closes its file, which goes
// with it, and the next run proceeds. A lock file that stayed (a machine that stopped: nothing
// closed it) is taken over by the next run, which removes it when it ends; recovery never takes
// it for anything of the installation's.
TEST(runLock, aKilledHoldersLockIsGoneAndAStaleLockFileIsTakenOver) {
    Plan plan("lock-killed-holder");
    const std::string lockFile = plan.current + ".update-lock";
    const std::string sleeper = fixtureExecutable("sleeper");
    Running application(startProgram(sleeper, inQuotes(sleeper) + " forever"));
    ASSERT_TRUE(application.process.process.valid());
    const std::string updater = updaterExecutable();
    {
        Running holder(startProgram(
            updater, inQuotes(updater) + plan.arguments(std::to_string(application.process.id)) +
                         " --silent"));
        ASSERT_TRUE(waitForFileContent(plan.statusPath, readyMarker)) << "the holder waits";
        EXPECT_TRUE(pathExists(lockFile));
        EXPECT_TRUE(pathExists(plan.statusPath + ".update-lock"));
        EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 3u) << "held off while it lives";
    }
    // The holder was killed (Running ends it).
    EXPECT_FALSE(pathExists(lockFile));
    EXPECT_FALSE(pathExists(plan.statusPath + ".update-lock"));
    const Tree installed = treeOf(plan.current);
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 0u) << "the stale ready marker goes";
    EXPECT_FALSE(pathExists(plan.statusPath));

    ASSERT_TRUE(writeWholeFile(lockFile, "left by a machine that stopped"));
    ASSERT_TRUE(writeWholeFile(plan.statusPath + ".update-lock", ""));
    ASSERT_TRUE(writeWholeFile(plan.statusPath, readyMarker));
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 0u);
    EXPECT_FALSE(pathExists(lockFile));
    EXPECT_FALSE(pathExists(plan.statusPath + ".update-lock"));
    EXPECT_FALSE(pathExists(plan.statusPath));
    EXPECT_EQ(treeOf(plan.current), installed);
}

TEST(recover, aBackupLeftByAHelperThatDiedGoesBackWhateverStandsAtTheInstallPath) {
    for (const bool partialCopy : {false, true}) {
        SCOPED_TRACE(partialCopy ? "a partial copy at the install path" : "nothing there");
        Plan plan("recover-backup");
        // What a helper killed between the move aside and the end of the copy leaves.
        writeWholeFile(plan.current + "\\data.txt", "old data");
        ASSERT_TRUE(makeDirectories(plan.root / "Data"));
        ASSERT_TRUE(writeWholeFile(plan.statusPath, readyMarker));
        const Tree oldVersion = treeOf(plan.current);
        const Tree staged = treeOf(plan.staged);
        ASSERT_TRUE(::MoveFileExW(platform::extendedPath(plan.current).c_str(),
                                  platform::extendedPath(plan.backup).c_str(), 0));
        if (partialCopy)
            writeWholeFile(plan.current + "\\Tool.exe", "new vers");

        // No process id: there is no application to wait for.
        const std::string arguments = plan.arguments();
        const std::string withoutId = arguments.substr(arguments.find(" --current-directory"));
        EXPECT_EQ(runUpdater(withoutId + " --recover"), 1u);
        EXPECT_EQ(treeOf(plan.current), oldVersion);
        EXPECT_FALSE(pathExists(plan.backup));
        EXPECT_EQ(treeOf(plan.staged), staged);
        EXPECT_EQ(readWholeFile(plan.statusPath), recoveredMarker);
    }
}

TEST(recover, withoutABackupLeftoversAndTheStaleReadyMarkerGoAndTheExitCodeIsZero) {
    Plan plan("recover-nothing");
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    ASSERT_TRUE(writeWholeFile(plan.statusPath, readyMarker));
    ASSERT_TRUE(writeWholeFile(plan.statusPath + ".tmp-4242", "{\"sta"));
    makeDirectories(plan.backup + ".removing\\part");
    writeWholeFile(plan.backup + ".removing\\part\\old.dll", "left by a removal cut short");
    const std::string setAside = plan.current + ".update-restore-1.2.3";
    writeWholeFile(setAside + "\\Tool.exe", "left by a restore cut short");
    const Tree install = treeOf(plan.current);

    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 0u);
    EXPECT_FALSE(pathExists(plan.backup + ".removing"));
    EXPECT_FALSE(pathExists(setAside));
    EXPECT_FALSE(pathExists(plan.statusPath + ".tmp-4242"));
    EXPECT_FALSE(pathExists(plan.statusPath)) << "no helper runs: the ready marker was stale";
    EXPECT_EQ(treeOf(plan.current), install);
    EXPECT_FALSE(pathExists(plan.backup));
}

// An empty directory at the backup path once replaced a working installation, and the marker
// then said the old version was back. Only a plain directory holding the executable counts.
TEST(recover, somethingAtTheBackupPathThatIsNotAWholeVersionLeavesTheInstallationAsItWas) {
    for (const bool withData : {false, true}) {
        SCOPED_TRACE(withData ? "a directory without the executable" : "an empty directory");
        Plan plan("recover-untrusted");
        ASSERT_TRUE(makeDirectories(plan.root / "Data"));
        ASSERT_TRUE(writeWholeFile(plan.statusPath, readyMarker));
        ASSERT_TRUE(makeDirectories(plan.backup));
        if (withData) {
            ASSERT_TRUE(writeWholeFile(plan.backup + "\\data.txt", "not a version"));
        }
        const Tree before = plan.snapshot();
        EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 3u);
        EXPECT_EQ(plan.snapshot(), before);
    }
}

TEST(recover, neitherAnInstallDirectoryNorABackupExitsThreeAndTouchesNothing) {
    // A wrong version given: the backup, if any, sits at another version's path.
    Plan plan("recover-no-install");
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    ASSERT_TRUE(writeWholeFile(plan.statusPath, readyMarker));
    removeEverything(plan.current);
    ASSERT_TRUE(makeDirectories(plan.current + ".update-backup-1.2.2"));
    ASSERT_TRUE(writeWholeFile(plan.current + ".update-backup-1.2.2\\Tool.exe", "old version"));
    const Tree before = plan.snapshot();
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 3u);
    EXPECT_EQ(plan.snapshot(), before);
}

// "helper_cleanup": the new version ran through its watch and stays; the old one goes.
TEST(recover, afterACleanUpFailureTheNewVersionStaysAndTheBackupGoes) {
    Plan plan("recover-cleanup");
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    const std::string cleanupMarker =
        R"({"status":"failed","version":"1.2.3","reason":"helper_cleanup"})";
    ASSERT_TRUE(writeWholeFile(plan.statusPath, cleanupMarker));
    ASSERT_TRUE(makeDirectories(plan.backup));
    ASSERT_TRUE(writeWholeFile(plan.backup + "\\Tool.exe", "old version"));
    ASSERT_TRUE(writeWholeFile(plan.current + "\\Tool.exe", "new version"));
    const Tree install = treeOf(plan.current);
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 0u);
    EXPECT_EQ(treeOf(plan.current), install);
    EXPECT_FALSE(pathExists(plan.backup));
    EXPECT_FALSE(pathExists(plan.backup + ".removing"));
    EXPECT_EQ(readWholeFile(plan.statusPath), cleanupMarker);
}

TEST(recover, aMalformedCommandLineStillGivesTwoAndARefusedPlanThreeWritingNothing) {
    Plan plan("recover-refused");
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    ASSERT_TRUE(writeWholeFile(plan.statusPath, readyMarker));
    const Tree before = plan.snapshot();
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover --stray"), 2u);
    EXPECT_EQ(runUpdater(plan.arguments("0") + " --recover"), 2u);
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover --version x"), 3u);
    EXPECT_EQ(plan.snapshot(), before);
}

} // namespace
} // namespace updater::testing::recovery_e2e_cases
