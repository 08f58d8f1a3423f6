// The one-call update under Wine with the real helper, and the new version's confirmation through
// the C API: a new version that says it started well and exits within the 5-second watch keeps
// the update; one that exits without a word is rolled back as always.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "client_system.h"
#include "marker/outcome.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "startup.h"
#include "support/win_test_support.h"

namespace updater::client::startup_win_cases {
namespace {

using namespace std::chrono_literals;
using testing::fixtureExecutable;
using testing::readWholeFile;
using testing::treeOf;
using testing::updaterExecutable;
using testing::writeWholeFile;

// A Wine start, the copy beside the installation, the watch and the rollback's pause.
constexpr auto helperLimit = 60s;

// The helper's record once its run has ended; nothing within the limit.
std::optional<outcomeRecord> endedRecord(const std::string& statusPath) {
    const auto deadline = std::chrono::steady_clock::now() + helperLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        const Result<std::optional<outcomeRecord>> record =
            readOutcome(clientFileSystem(), statusPath);
        if (record && *record && (*record)->state == "ended")
            return **record;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(clientStartConfirmation,
     aConfirmedStartSurvivesAnExitWithinTheWatchAnUnconfirmedOneIsRolledBack) {
    for (const bool confirms : {true, false}) {
        SCOPED_TRACE(confirms ? "the new version confirms, then exits" : "it exits without a word");
        testing::ScratchDirectory root(confirms ? "confirmed-start" : "unconfirmed-start");
        const std::string install = root / "App";
        const std::string staged = root / "Data\\staged-2.0.0";
        const std::string statusPath = root / "Data\\update-result.json";
        const std::string report = root / "new-version.txt";
        ASSERT_TRUE(testing::makeDirectories(install));
        ASSERT_TRUE(writeWholeFile(install + "\\Tool.exe", "old version"));
        ASSERT_TRUE(::CopyFileW(platform::extendedPath(updaterExecutable()).c_str(),
                                platform::extendedPath(install + "\\updater.exe").c_str(), FALSE));
        ASSERT_TRUE(testing::makeDirectories(staged));
        ASSERT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("confirming_app")).c_str(),
                                platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
        ASSERT_TRUE(writeWholeFile(staged + "\\Tool.exe.cfg",
                                   "status=" + statusPath + "\nreport=" + report + "\n" +
                                       (confirms ? "" : "confirm=no\n")));
        const testing::Tree oldTree = treeOf(install);
        const testing::Tree stagedTree = treeOf(staged);

        // The application the helper waits for.
        const std::string sleeper = fixtureExecutable("sleeper");
        const testing::StartedProcess application =
            testing::startProgram(sleeper, testing::inQuotes(sleeper) + " forever");
        ASSERT_TRUE(application.process.valid());
        const Plan plan{install, staged, "2.0.0", "Tool.exe", statusPath, true};
        StartOptions options;
        options.helperPath = install + "\\updater.exe";
        options.processId = application.id;
        const Status applied =
            applyUpdate(plan, options, helperLimit, clientFileSystem(), clientSystem());
        ASSERT_TRUE(applied) << applied.error().text() << " " << applied.error().win32Code();
        // Exit now: the new version stands complete beside the installation.
        EXPECT_TRUE(testing::pathExists(install + ".update-new-2.0.0"));
        testing::terminate(application);

        const std::optional<outcomeRecord> ended = endedRecord(statusPath);
        ASSERT_TRUE(ended);
        const std::optional<testing::Report> said = testing::waitForReport(report);
        ASSERT_TRUE(said);
        EXPECT_EQ(said->at("confirmed"), confirms ? "1" : "0");
        if (confirms) {
            EXPECT_EQ(ended->status, "succeeded");
            EXPECT_EQ(ended->helperExitCode, std::optional<std::uint32_t>(0));
            EXPECT_EQ(treeOf(install), stagedTree);
            EXPECT_FALSE(readWholeFile(statusPath));
        } else {
            EXPECT_EQ(ended->status, "failed");
            EXPECT_EQ(ended->reason, "helper_restart");
            EXPECT_EQ(ended->newVersionExitCode, std::optional<std::uint32_t>(0));
            EXPECT_EQ(treeOf(install), oldTree);
        }
    }
}

} // namespace
} // namespace updater::client::startup_win_cases
