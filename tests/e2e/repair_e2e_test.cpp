// --arm-repair with the real helpers: what an update cut short leaves armed for the next sign-in,
// the armed command run by hand as support would run it (the sign-in itself, with Wine's machine
// RunOnce key, is tests/e2e/sign_in_test.sh), and runs that settle leaving nothing armed.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/plan_fixture.h"
#include "marker/outcome.h"
#include "plan/windows_path.h"
#include "platform/win32/repair_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/step_names.h"
#include "support/win_test_support.h"

namespace updater::testing::repair_e2e_cases {
namespace {

using namespace std::chrono_literals;

// A repair under one of the system's parents whose record names the installation.
struct Armed {
    std::string folder;
    std::optional<std::string> machineValue, userValue;
};

std::vector<Armed> armedFor(const std::string& installDirectory) {
    std::vector<Armed> armed;
    const Result<platform::RepairParents> parents = platform::systemRepairParents();
    EXPECT_TRUE(parents);
    if (!parents)
        return armed;
    for (const std::string& parent : {parents->machine, parents->user})
        for (const std::string& folder : repairFoldersFor(parent, installDirectory))
            armed.push_back({folder, runOnceValue(HKEY_LOCAL_MACHINE, lastElement(folder)),
                             runOnceValue(HKEY_CURRENT_USER, lastElement(folder))});
    return armed;
}

// An installation of a runnable old version and a staged runnable new one (sample_app, told by
// its settings file what to do), with the order the client library gives.
struct Scene {
    explicit Scene(std::string_view label)
        : root(label), current(root / "App"), staged(root / "Staged"),
          backup(current + ".update-backup-2.0.0"), statusPath(root / "Data\\update-result.json") {
        for (const auto& [folder, version, settings] :
             {std::tuple{current, "old", std::string("sleep=0\n")},
              std::tuple{staged, "new",
                         "report=" + (root / "new-version.txt") + "\nsleep=forever\n"}}) {
            makeDirectories(folder);
            EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                                    platform::extendedPath(folder + "\\Tool.exe").c_str(), FALSE));
            writeWholeFile(folder + "\\Tool.exe.cfg", settings);
            writeWholeFile(folder + "\\version.txt", version);
        }
        oldTree = treeOf(current);
    }
    std::string arguments() const {
        return std::string(" --current-process-id ") + noSuchProcess + " --current-directory " +
               inQuotes(current) + " --staged-directory " + inQuotes(staged) +
               " --backup-directory " + inQuotes(backup) +
               " --executable-name Tool.exe --version 2.0.0 --status-path " + inQuotes(statusPath) +
               " --copy-before-swap --arm-repair --write-outcome --silent";
    }

    ScratchDirectory root;
    std::string current, staged, backup, statusPath;
    Tree oldTree;
    ProcessReaper reaper;
};

TEST(repairAtSignIn, theArmedCommandRunByHandPutsTheOldVersionBackAndLeavesNothingArmed) {
    Scene scene("repair-by-hand");
    const std::string stepped = windowsPathOf(UPDATER_BUILD_DIR "/updater_stepped.exe");
    {
        const ScopedVariable stopAt(stopAtVariable, "moved-aside");
        ASSERT_EQ(runProgram(stepped, inQuotes(stepped) + scene.arguments(), 60s),
                  stoppedAtStepExitCode);
    }
    ASSERT_FALSE(pathExists(scene.current)) << "cut short between the two renames";
    const std::vector<Armed> armed = armedFor(scene.current);
    ASSERT_EQ(armed.size(), 1u);
    const std::string copy = armed[0].folder + "\\updater.exe";
    const std::string command = "\"" + copy + "\" --repair";
    EXPECT_EQ(armed[0].machineValue, command) << "Wine reads every token as elevated";
    EXPECT_EQ(armed[0].userValue, std::nullopt);

    // The one command, exactly as the value holds it: the plan comes from the record alone.
    EXPECT_EQ(runProgram(copy, command, 60s), 1u) << "the old version was put back";
    EXPECT_EQ(treeOf(scene.current), scene.oldTree);
    EXPECT_FALSE(pathExists(scene.backup));
    EXPECT_TRUE(armedFor(scene.current).empty());
    EXPECT_EQ(runOnceValue(HKEY_LOCAL_MACHINE, lastElement(armed[0].folder)), std::nullopt);
    const std::optional<std::string> outcome = readWholeFile(outcomePathOf(scene.statusPath));
    ASSERT_TRUE(outcome);
    const std::optional<outcomeRecord> record = parseOutcome(*outcome);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->run, "recovery");
    EXPECT_EQ(record->helperExitCode, 1u);
    // The copy ran as the repair could not delete itself: it stays, no longer armed, until the
    // next arming finds its maker and its copy ended.
    EXPECT_TRUE(pathExists(copy));
    EXPECT_FALSE(pathExists(armed[0].folder + "\\repair.json"));

    // A run that settles takes its own repair back, and its arming removed the leftover.
    const std::string exe = updaterExecutable();
    EXPECT_EQ(runProgram(exe, inQuotes(exe) + scene.arguments(), 60s), 0u);
    const std::optional<Report> newVersion = waitForReport(scene.root / "new-version.txt");
    ASSERT_TRUE(newVersion);
    scene.reaper.add(*newVersion);
    EXPECT_EQ(readWholeFile(scene.current + "\\version.txt"), "new");
    EXPECT_TRUE(armedFor(scene.current).empty());
    EXPECT_FALSE(pathExists(armed[0].folder));
}

TEST(repairAtSignIn, aRefusedPlanArmsNothing) {
    Scene scene("repair-refused");
    removeEverything(scene.staged);
    const std::string exe = updaterExecutable();
    EXPECT_EQ(runProgram(exe, inQuotes(exe) + scene.arguments(), 60s), 1u);
    EXPECT_TRUE(armedFor(scene.current).empty());
    EXPECT_EQ(treeOf(scene.current), scene.oldTree);
}

} // namespace
} // namespace updater::testing::repair_e2e_cases
