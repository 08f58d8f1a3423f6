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

// A lock is made new, or taken over when it is one a helper left (an empty hidden file or
// directory nobody holds). Anything else at a lock's name is someone's and stays as it is: the
// run is refused, and its log names the lock (a user's file at the run lock's name still gets the
// failed marker; a folder at the status lock's name, none, since no marker may be written without
// that lock). A sign beside a lock nobody holds, made and held by anyone, holds no run off.
TEST(runLock, whatIsNoLockStaysAndAStraySignHoldsNoRunOff) {
    Plan plan("lock-not-ours");
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    const std::string runLock = plan.current + ".update-lock";
    const std::string statusLock = plan.statusPath + ".update-lock";
    const std::string log = plan.root / "update-log.txt";
    ASSERT_TRUE(writeWholeFile(runLock, "a user's notes"));
    const Tree installed = treeOf(plan.current);
    EXPECT_EQ(runUpdater(plan.arguments() + " --silent --log-file " + inQuotes(log)), 1u);
    EXPECT_EQ(readWholeFile(runLock), "a user's notes");
    EXPECT_EQ(treeOf(plan.current), installed);
    EXPECT_EQ(readWholeFile(plan.statusPath),
              R"({"status":"failed","version":"1.2.3","reason":"helper_validation"})");
    EXPECT_NE(readWholeFile(log).value_or("").find("taking the run lock " + runLock +
                                                   ": something that is not a lock stands at "
                                                   "its name"),
              std::string::npos)
        << readWholeFile(log).value_or("");
    ASSERT_TRUE(::DeleteFileW(platform::extendedPath(runLock).c_str()));
    ASSERT_TRUE(::DeleteFileW(platform::extendedPath(plan.statusPath).c_str()));

    ASSERT_TRUE(makeDirectories(statusLock));
    ASSERT_TRUE(writeWholeFile(statusLock + "\\kept.txt", "kept"));
    EXPECT_EQ(runUpdater(plan.arguments() + " --silent --log-file " + inQuotes(log)), 1u);
    EXPECT_EQ(readWholeFile(statusLock + "\\kept.txt"), "kept");
    EXPECT_FALSE(pathExists(plan.statusPath)) << "no marker without the status lock";
    EXPECT_EQ(treeOf(plan.current), installed);
    EXPECT_NE(readWholeFile(log).value_or("").find("taking the status lock " + statusLock + ":"),
              std::string::npos);
    removeEverything(statusLock);

    // A lock left by a machine that stopped, and a sign beside it made by someone else.
    const Tree oldVersion = treeOf(plan.current);
    ASSERT_TRUE(::MoveFileExW(platform::extendedPath(plan.current).c_str(),
                              platform::extendedPath(plan.backup).c_str(), 0));
    ASSERT_TRUE(writeWholeFile(runLock, ""));
    ASSERT_TRUE(
        ::SetFileAttributesW(platform::extendedPath(runLock).c_str(), FILE_ATTRIBUTE_HIDDEN));
    const Result<FileIdentity> identity = systemFileSystem().identityOf(runLock);
    ASSERT_TRUE(identity);
    const platform::KernelHandle stray(
        ::CreateMutexW(nullptr, TRUE, platform::widen(lockSignName(*identity)).c_str()));
    ASSERT_TRUE(stray.valid());
    EXPECT_EQ(runUpdater(plan.arguments() + " --recover"), 1u) << "put back";
    EXPECT_EQ(treeOf(plan.current), oldVersion);
    EXPECT_FALSE(pathExists(plan.backup));
    EXPECT_FALSE(pathExists(runLock)) << "taken over and gone with the run";
    EXPECT_FALSE(pathExists(statusLock));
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

    // What a machine that stopped leaves: empty hidden files (a directory where no file could be
    // made), which nobody holds.
    for (const std::string& lock : {lockFile, plan.statusPath + ".update-lock"}) {
        ASSERT_TRUE(lock == lockFile ? makeDirectories(lock) : writeWholeFile(lock, ""));
        ASSERT_TRUE(
            ::SetFileAttributesW(platform::extendedPath(lock).c_str(), FILE_ATTRIBUTE_HIDDEN));
    }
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
