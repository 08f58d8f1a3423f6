// The repair at the next sign-in under Wine: the folder, its two files and the RunOnce value an
// arming makes, and a disarming that takes all of it back. Wine reads every token as elevated,
// so the standard user's repair is shown through Win32UpdateSystemSeams::readElevation; Wine runs
// the machine's RunOnce key when a session starts but never the user's (tests/e2e/sign_in_test.sh
// shows the machine's for real), so the user's value is only checked for being written.
#include "platform/win32/repair_win32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marker/outcome.h"
#include "plan/windows_path.h"
#include "platform/repair.h"
#include "platform/win32/procedure.h"
#include "platform/win32/system.h"
#include "platform/win32/update_system_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/fake_update_system.h"
#include "support/win_test_support.h"

namespace updater::testing::repair_win32_cases {
namespace {

constexpr const wchar_t* runOnceKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::string recordFor(const std::string& installDirectory) {
    outcomeRecord record;
    record.run = "update";
    record.state = "running";
    record.installDirectory = installDirectory;
    record.version = "2.0.0";
    return encodeOutcome(record);
}

platform::RepairParents systemParents() {
    const Result<platform::RepairParents> parents = platform::systemRepairParents();
    EXPECT_TRUE(parents);
    return parents.value_or(platform::RepairParents{});
}

TEST(repairAtSignIn, armingMakesTheFolderItsFilesAndTheMachinesValueAndDisarmingTakesAllBack) {
    ScratchDirectory root("repair-armed");
    const std::string install = root / "App";
    ASSERT_TRUE(makeDirectories(install));
    const platform::RepairParents parents = systemParents();
    // From the system, not the environment: C:\windows\temp under Wine.
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    EXPECT_EQ(parents.machine, platform::narrow(std::wstring_view(windows, length)) + "\\Temp");

    const std::string record = recordFor(install);
    const Result<std::string> folder =
        platform::armRepair(record, platform::RepairScope::machine, parents, systemFileSystem());
    ASSERT_TRUE(folder) << (folder ? "" : std::string(folder.error().text()));
    const std::string name = lastElement(*folder);
    EXPECT_EQ(parentPath(*folder), parents.machine);
    EXPECT_EQ(repairFolderProcessId(name), ::GetCurrentProcessId());
    EXPECT_EQ(treeOf(*folder).size(), 2u) << "the copy and the record, nothing else";
    const Result<std::string> self = platform::thisExecutablePath();
    ASSERT_TRUE(self);
    EXPECT_EQ(readWholeFile(*folder + "\\updater.exe"), readWholeFile(*self))
        << "a copy of this very executable";
    EXPECT_EQ(readWholeFile(*folder + "\\repair.json"), record);
    EXPECT_EQ(runOnceValue(HKEY_LOCAL_MACHINE, name), "\"" + *folder + "\\updater.exe\" --repair");
    EXPECT_EQ(runOnceValue(HKEY_CURRENT_USER, name), std::nullopt);

    // Another installation's disarming leaves it; this one's, in any spelling, takes it all back.
    RecordingLog log;
    platform::disarmRepairs(root / "Other", parents, systemFileSystem(), log);
    EXPECT_TRUE(pathExists(*folder + "\\repair.json"));
    EXPECT_TRUE(runOnceValue(HKEY_LOCAL_MACHINE, name));
    EXPECT_TRUE(log.lines.empty());
    platform::disarmRepairs(onSecondDrive(install), parents, systemFileSystem(), log);
    EXPECT_FALSE(pathExists(*folder));
    EXPECT_EQ(runOnceValue(HKEY_LOCAL_MACHINE, name), std::nullopt);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"took back the repair at the next sign-in in " + *folder});
}

// Once the install directory is gone (the repair is for the middle of the swap), the record's
// place is still told by its parent's identity and its name.
TEST(repairAtSignIn, isTakenBackForAnInstallDirectoryThatIsGone) {
    ScratchDirectory root("repair-gone");
    const std::string install = root / "App";
    const platform::RepairParents parents = systemParents();
    const Result<std::string> folder = platform::armRepair(
        recordFor(install), platform::RepairScope::machine, parents, systemFileSystem());
    ASSERT_TRUE(folder);
    RecordingLog log;
    platform::disarmRepairs(onSecondDrive(root / "app"), parents, systemFileSystem(), log);
    EXPECT_FALSE(pathExists(*folder));
    EXPECT_EQ(runOnceValue(HKEY_LOCAL_MACHINE, lastElement(*folder)), std::nullopt);
}

// A helper that is not elevated repairs as its user: the user's key and temporary directory.
TEST(repairAtSignIn, aStandardUsersRepairGoesToTheUsersKeyAndTemporaryDirectory) {
    ScratchDirectory root("repair-user");
    const std::string install = root / "App";
    ASSERT_TRUE(makeDirectories(install));
    Win32UpdateSystemSeams seams;
    seams.readElevation = [](HANDLE, platform::TokenOwner) -> Result<bool> { return false; };
    RecordingLog log;
    Win32UpdateSystem system(log, seams);
    ASSERT_TRUE(system.armRepair(recordFor(install)));
    const platform::RepairParents parents = systemParents();
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temporary);
    EXPECT_EQ(parents.user, cleanPath(platform::narrow(std::wstring_view(temporary, length))));
    const std::vector<std::string> armed = repairFoldersFor(parents.user, install);
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_TRUE(repairFoldersFor(parents.machine, install).empty());
    const std::string name = lastElement(armed[0]);
    const std::string command = "\"" + armed[0] + "\\updater.exe\" --repair";
    EXPECT_EQ(runOnceValue(HKEY_CURRENT_USER, name), command);
    EXPECT_EQ(runOnceValue(HKEY_LOCAL_MACHINE, name), std::nullopt);
    // Support finds the command in the log.
    EXPECT_EQ(log.lines, std::vector<std::string>{"HKCU RunOnce value " + name + ": " + command});

    system.disarmRepairs(install);
    EXPECT_FALSE(pathExists(armed[0]));
    EXPECT_EQ(runOnceValue(HKEY_CURRENT_USER, name), std::nullopt);
}

// The system runs at most 260 characters of the command: a folder whose command would be longer
// is never made, and nothing else is either.
TEST(repairAtSignIn, aCommandTooLongArmsNothingAndLeavesNothing) {
    ScratchDirectory root("repair-long");
    std::string parent = root.path();
    while (parent.size() < 240)
        parent += "\\a-folder-with-a-long-name";
    ASSERT_TRUE(makeDirectories(parent));
    for (const platform::RepairScope scope :
         {platform::RepairScope::machine, platform::RepairScope::user}) {
        SCOPED_TRACE(scope == platform::RepairScope::machine ? "machine" : "user");
        const Result<std::string> folder =
            platform::armRepair(recordFor(root / "App"), scope,
                                platform::RepairParents{parent, parent}, systemFileSystem());
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), Error::message("repair command too long"));
        EXPECT_TRUE(treeOf(parent).empty());
    }
    // No value of this process's (its folders' names begin with its id) names that parent.
    for (const HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(hive, runOnceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            continue;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD size = 256;
            if (::RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            EXPECT_EQ(runOnceValue(hive, platform::narrow(name)).value_or("").find(parent),
                      std::string::npos);
        }
        ::RegCloseKey(key);
    }
}

// An arming first removes what earlier repairs left that is no longer armed: a folder without a
// record, once its maker has ended (process id 10 is none under Wine, whose ids start at 32).
// Kept: a folder with a record (armed, or one a repair left for support), one whose maker lives
// (it may be on its way to being armed), one whose copy runs, and anything not named as a
// repair's folder.
TEST(repairAtSignIn, anArmingRemovesTheLeftoversOfRepairsNoLongerArmed) {
    ScratchDirectory parent("repair-leftovers");
    const std::string left = parent / "updater-repair-10-20-0";
    const std::string withRecord = parent / "updater-repair-10-20-1";
    const std::string running = parent / "updater-repair-10-20-2";
    const std::string makerLives = parent / repairFolderName(::GetCurrentProcessId(), 20, 3);
    const std::string otherName = parent / "updater-repair-10-20";
    for (const std::string& folder : {left, withRecord, running, makerLives, otherName}) {
        ASSERT_TRUE(makeDirectories(folder));
        ASSERT_TRUE(writeWholeFile(folder + "\\updater.exe", "a copy"));
    }
    ASSERT_TRUE(writeWholeFile(withRecord + "\\repair.json", recordFor(parent / "Elsewhere")));
    const std::string sleeper = running + "\\sleeper.exe";
    ASSERT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sleeper")).c_str(),
                            platform::extendedPath(sleeper).c_str(), TRUE));
    const StartedProcess runs = startProgram(sleeper, inQuotes(sleeper) + " forever");
    ASSERT_TRUE(runs.process.valid());

    const std::string install = parent / "App";
    const Result<std::string> folder = platform::armRepair(
        recordFor(install), platform::RepairScope::machine,
        platform::RepairParents{parent.path(), parent.path()}, systemFileSystem());
    terminate(runs);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(pathExists(left));
    for (const std::string& kept : {withRecord, running, makerLives, otherName}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(pathExists(kept));
    }
    RecordingLog log;
    platform::disarmRepairs(install, platform::RepairParents{parent.path(), parent.path()},
                            systemFileSystem(), log);
    EXPECT_FALSE(pathExists(*folder));
    EXPECT_TRUE(pathExists(withRecord + "\\repair.json")) << "another installation's";
}

TEST(repairAtSignIn, aHelperOutsideARepairsFolderHasNoRecord) {
    const Result<std::string> record = platform::repairRecordBesideThisHelper();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), Error::message("not a repair's folder"));
}

} // namespace
} // namespace updater::testing::repair_win32_cases
