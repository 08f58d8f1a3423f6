// What a standard user can leave where an elevated helper looks (the status folder, the folder
// of the application it is asked to update), with the real updater.exe under Wine. Wine enforces
// no access lists, so these show the helper's logic, not the rights.

#include <gtest/gtest.h>

#include <string>

#include "e2e/plan_fixture.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::user_writable_cases {
namespace {

// The relocation folders under the Windows directory's Temp folder, where an elevated start puts
// the helper's copy.
int relocationFolders() {
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring pattern = std::wstring(windows, length) + L"\\Temp\\updater-relocated-*";
    WIN32_FIND_DATAW found{};
    const platform::FindHandle find(::FindFirstFileW(pattern.c_str(), &found));
    int count = 0;
    if (find.valid())
        do
            ++count;
        while (::FindNextFileW(find.get(), &found));
    return count;
}

// The helper an elevated start runs in place, from the install directory it ships in, given
// another application's folders: it neither relocates nor starts anything, and exits 1.
TEST(userWritable, theInPlaceHelperForAnotherFolderRefusesAndTouchesNothing) {
    Plan own("in-place-own", "Tool");
    Plan other("in-place-other", "Other");
    const std::string helper = own.current + "\\updater.exe";
    ASSERT_TRUE(::CopyFileW(platform::extendedPath(updaterExecutable()).c_str(),
                            platform::extendedPath(helper).c_str(), TRUE));
    const Tree before = other.snapshot();
    const int foldersBefore = relocationFolders();
    const std::string relocation =
        " --relocate-for-process-id " + std::to_string(::GetCurrentProcessId());
    EXPECT_EQ(runProgram(helper, inQuotes(helper) + relocation + other.arguments(),
                         std::chrono::seconds(60)),
              1u);
    EXPECT_EQ(other.snapshot(), before);
    EXPECT_EQ(relocationFolders(), foldersBefore) << "no copy was made";
}

// A log path where a user put a hard link to a file elsewhere: the helper never appends to it.
TEST(userWritable, aLogPathHoldingAHardLinkIsNotWrittenThrough) {
    Plan plan("log-hard-link");
    const std::string elsewhere = plan.root / "elsewhere.txt";
    const std::string log = plan.root / "Data\\update-log.txt";
    ASSERT_TRUE(writeWholeFile(elsewhere, "someone else's file"));
    ASSERT_TRUE(makeDirectories(plan.root / "Data"));
    ASSERT_TRUE(::CreateHardLinkW(platform::extendedPath(log).c_str(),
                                  platform::extendedPath(elsewhere).c_str(), nullptr));
    // A refused plan writes its log lines too.
    std::string arguments = plan.arguments() + " --log-file " + inQuotes(log);
    arguments.replace(arguments.find("--version 1.2.3"), 15, "--version 1.2");
    EXPECT_EQ(runUpdater(arguments), 1u);
    EXPECT_EQ(readWholeFile(elsewhere), "someone else's file");
}

} // namespace
} // namespace updater::testing::user_writable_cases

namespace updater::testing::user_writable_cases {
namespace {

// An install directory directly under a drive root: the prefix's Y: is the scratch root, so a
// folder made there is one (C:\App on Windows, where a standard user may make folders in C:\ but
// not files: the run lock then takes the form of a folder, shown in
// tests/platform/win32/run_lock_test.cpp). It updates as any other.
TEST(userWritable, anInstallDirectlyUnderADriveRootUpdates) {
    ScratchDirectory root("drive-root-install");
    const std::string current = "Y:\\drive-root-app-" + std::to_string(::GetCurrentProcessId());
    // Not below a scratch directory of its own: removed here, after the new version has ended.
    struct Removed {
        std::string path;
        ~Removed() { removeEverything(path); }
    } removed{current};
    ASSERT_TRUE(makeDirectories(current));
    ASSERT_TRUE(writeWholeFile(current + "\\Tool.exe", "old version"));
    const std::string staged = root / "Staged";
    ASSERT_TRUE(makeDirectories(staged));
    ASSERT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                            platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
    const std::string report = root / "report.txt";
    const std::string settings = "report=" + report + "\nsleep=forever\n";
    ASSERT_TRUE(writeWholeFile(staged + "\\Tool.exe.cfg", settings));
    const std::string status = root / "Data\\update-result.json";
    const std::string arguments =
        std::string(" --current-process-id ") + noSuchProcess + " --current-directory " +
        inQuotes(current) + " --staged-directory " + inQuotes(staged) + " --backup-directory " +
        inQuotes(current + ".update-backup-2.0.0") +
        " --executable-name Tool.exe --version 2.0.0 --status-path " + inQuotes(status) +
        " --silent";
    ProcessReaper reaper;
    EXPECT_EQ(runUpdater(arguments), 0u);
    const std::optional<Report> started = waitForReport(report);
    ASSERT_TRUE(started);
    reaper.add(*started);
    EXPECT_EQ(readWholeFile(current + "\\Tool.exe.cfg"), settings);
    EXPECT_FALSE(pathExists(current + ".update-backup-2.0.0"));
    EXPECT_FALSE(pathExists(current + ".update-lock"));
}

} // namespace
} // namespace updater::testing::user_writable_cases
