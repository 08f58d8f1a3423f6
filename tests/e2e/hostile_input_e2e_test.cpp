// Hostile and unlucky input handed to the real updater.exe under Wine: each is refused before
// anything is touched, and a refused plan's failed marker lands only where it may.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/plan_fixture.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing {
namespace {

const std::string refusedMarker =
    R"({"status":"failed","version":"1.2.3","reason":"helper_validation"})";

// Each case replaces one option of a valid plan (the later value wins) and must end with exit
// 1 and nothing on disk changed but, where `markerAt` names it, a failed marker there.
TEST(hostileInput, refusedPlansTouchNothingAndWriteTheMarkerOnlyWhereItMayGo) {
    struct Case {
        std::string label;
        std::string option; // name and value, appended to the valid plan
        bool markerAtStatusPath;
    };
    Plan layout("hostile-layout");
    const std::string root = layout.root.path();
    const std::string drive = root.substr(0, 2);
    const std::string afterDrive = root.substr(2);
    const std::vector<Case> cases = {
        {"executable is the NUL device", " --executable-name NUL.exe", true},
        {"executable is a console device", " --executable-name CONIN$.exe", true},
        {"executable is a COM port", " --executable-name com1.Exe", true},
        {"staged spelled with \\\\?\\ inside the install directory",
         " --staged-directory " + inQuotes("\\\\?\\" + root + "\\App\\new"), true},
        {"staged spelled with \\\\?\\ as the install directory's parent",
         " --staged-directory " + inQuotes("\\\\?\\" + root), true},
        {"staged in the device namespace", " --staged-directory " + inQuotes("\\\\.\\" + root),
         true},
        {"staged in the NT namespace", " --staged-directory " + inQuotes("\\??\\" + root + "\\S"),
         true},
        {"staged relative", " --staged-directory Staged", true},
        {"staged drive-relative", " --staged-directory " + drive + "Staged", true},
        {"staged rooted without a drive", " --staged-directory " + inQuotes(afterDrive), true},
        {"staged named after a device", " --staged-directory " + inQuotes(root + "\\con"), true},
        {"status inside the backup path",
         " --status-path " + inQuotes(root + "\\App.update-backup-1.2.3\\update-result.json"),
         false},
        {"status inside the install directory",
         " --status-path " + inQuotes(root + "\\App\\update-result.json"), false},
        {"status inside the install directory through \\\\?\\",
         " --status-path " + inQuotes("\\\\?\\" + root + "\\App\\update-result.json"), false},
        {"status inside the staged directory",
         " --status-path " + inQuotes(root + "\\Staged\\sub\\update-result.json"), false},
        {"status relative", " --status-path update-result.json --staged-directory Staged", false},
        {"status with another name", " --status-path " + inQuotes(root + "\\Data\\result.json"),
         false},
        {"install directory with a lone surrogate",
         " --current-directory " + inQuotes(root + "\\App\xED\xA0\x80"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Plan plan("hostile");
        const Tree before = plan.snapshot();
        // In the plan's root, so that a marker written relative to the helper's working
        // directory would show in the snapshot.
        EXPECT_EQ(runUpdater(plan.arguments() + c.option, plan.root.path()), 1u);
        Tree after = plan.snapshot();
        if (c.markerAtStatusPath) {
            EXPECT_EQ(readWholeFile(plan.statusPath), refusedMarker);
            after.erase("Data");
            after.erase("Data\\update-result.json");
        }
        EXPECT_EQ(after, before);
    }
}

TEST(hostileInput, aProcessIdAbove32BitsIsRefusedAsInvalid) {
    Plan plan("hostile-pid");
    const Tree before = plan.snapshot();
    // 2^32 + 42 would otherwise be cut to 42, which names some other process.
    EXPECT_EQ(runUpdater(plan.arguments("4294967338")), 2u);
    EXPECT_EQ(runUpdater(plan.arguments("4294967296")), 2u);
    EXPECT_EQ(plan.snapshot(), before);
}

// A plan whose staged executable is the sample_app fixture that runs for 6 s, past the 5 s
// watch, and then ends by itself; the test waits for it before the scratch tree goes.
struct RunnableUpdate : Plan {
    explicit RunnableUpdate(std::string_view label) : Plan(label) {
        EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                                platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
        EXPECT_TRUE(writeWholeFile(staged + "\\Tool.exe.cfg",
                                   "report=" + (root / "new-version.txt") + "\nsleep=6000\n"));
    }
    ~RunnableUpdate() {
        if (const std::optional<Report> report = waitForReport(root / "new-version.txt")) {
            const platform::KernelHandle process(::OpenProcess(
                SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(report->at("pid")))));
            if (process.valid())
                ::WaitForSingleObject(process.get(), 15000);
        }
    }
};

TEST(hostileInput, aTwoHundredLevelTreeWithAnEmptyFileAtItsBottomIsCopiedWhole) {
    RunnableUpdate update("hostile-deep");
    std::string deep = update.staged;
    for (int level = 0; level < 200; ++level)
        deep += "\\d";
    ASSERT_TRUE(makeDirectories(deep));
    ASSERT_TRUE(writeWholeFile(deep + "\\empty.dat", ""));
    const Tree staged = treeOf(update.staged);
    EXPECT_EQ(runUpdater(update.arguments() + " --silent"), 0u);
    EXPECT_EQ(treeOf(update.current), staged);
    EXPECT_EQ(readWholeFile(update.current + deep.substr(update.staged.size()) + "\\empty.dat"),
              "");
    EXPECT_FALSE(pathExists(update.backup));
}

TEST(hostileInput, aCommandLineOfTheLongestLengthWindowsTakesIsReadWhole) {
    RunnableUpdate update("hostile-long-line");
    const std::string exe = updaterExecutable();
    // 32,767 characters with the terminating zero: an unrecognised option pads the line, and the
    // real options come after it, so a line cut short would lose them.
    const std::string rest = update.arguments() + " --silent";
    const std::string head = inQuotes(exe) + " --padding ";
    const std::size_t padding = 32766 - head.size() - rest.size();
    const std::string commandLine = head + std::string(padding, 'x') + rest;
    ASSERT_EQ(commandLine.size(), 32766u);
    EXPECT_EQ(runProgram(exe, commandLine, std::chrono::seconds(60)), 0u);
    EXPECT_FALSE(pathExists(update.backup));
    EXPECT_EQ(readWholeFile(update.current + "\\Tool.exe.cfg").has_value(), true);
}

} // namespace
} // namespace updater::testing
