// The real updater.exe under Wine when the plan is accepted but its ready marker cannot be
// written: it ends with exit code 1 at once, without waiting for the application, which keeps
// running, and without touching anything on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/win_test_support.h"

namespace updater::testing::ready_marker_e2e_cases {
namespace {

using namespace std::chrono_literals;

// Far below the 120 s the helper would wait for the application, which never ends by itself.
constexpr auto updaterLimit = 30s;

TEST(entry, aReadyMarkerThatCannotBeWrittenEndsWithOneLeavingTheApplicationRunningAndNothingMoved) {
    struct Case {
        const char* label;
        const char* statusPath;  // below the scratch root
        const char* blockerFile; // a file put there first, below the scratch root
    };
    // Validation passes in both: the status path only has to be absolute, outside the three
    // directories and named update-result.json. Then the marker's directory cannot be created
    // (a file stands where it would be), or the marker cannot replace what stands at its path.
    const Case cases[] = {
        {"the status path's directory is a file", R"(Blocker\update-result.json)", "Blocker"},
        {"the status path is a directory that holds a file", R"(Data\update-result.json)",
         R"(Data\update-result.json\kept.txt)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDirectory root("ready-marker-fails");
        const std::string current = root / "App";
        const std::string staged = root / "Staged";
        const std::string backup = current + ".update-backup-1.2.3";
        const std::string blocker = root / c.blockerFile;
        ASSERT_TRUE(makeDirectories(current));
        ASSERT_TRUE(makeDirectories(staged));
        ASSERT_TRUE(writeWholeFile(current + "\\Tool.exe", "old version"));
        ASSERT_TRUE(writeWholeFile(staged + "\\Tool.exe", "new version"));
        ASSERT_TRUE(makeDirectories(blocker.substr(0, blocker.rfind('\\'))));
        ASSERT_TRUE(writeWholeFile(blocker, "in the way"));
        const Tree before = treeOf(root.path());

        const std::string sleeper = fixtureExecutable("sleeper");
        StartedProcess application = startProgram(sleeper, inQuotes(sleeper) + " forever");
        ASSERT_TRUE(application.process.valid());

        const std::string exe = updaterExecutable();
        const std::string commandLine =
            inQuotes(exe) + " --current-process-id " + std::to_string(application.id) +
            " --current-directory " + inQuotes(current) + " --staged-directory " +
            inQuotes(staged) + " --backup-directory " + inQuotes(backup) +
            " --executable-name Tool.exe --version 1.2.3 --status-path " +
            inQuotes(root / c.statusPath) + " --silent";
        EXPECT_EQ(runProgram(exe, commandLine, updaterLimit), 1u)
            << "ends at once, without waiting for the application";
        EXPECT_FALSE(waitForExit(application, 0ms)) << "the application keeps running";
        // Install, staged tree, the blocker, no backup, no marker nor temporary file anywhere.
        EXPECT_EQ(treeOf(root.path()), before);
        EXPECT_FALSE(pathExists(backup));
        terminate(application);
    }
}

} // namespace
} // namespace updater::testing::ready_marker_e2e_cases
