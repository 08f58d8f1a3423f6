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
