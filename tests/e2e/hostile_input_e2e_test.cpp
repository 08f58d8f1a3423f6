// Hostile and unlucky input handed to the real updater.exe under Wine: each is refused before
// anything is touched, and a refused plan's failed marker lands only where it may.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/plan_fixture.h"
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

} // namespace
} // namespace updater::testing
