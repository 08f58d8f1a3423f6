// The real updater.exe holds off the end of the session while the install path changes hands:
// during its watch Wine's `wineboot --end-session` gives up (exit code 1), in a silent run and
// in a windowed one, whose progress window would agree; once the helper has exited nothing holds
// it off. `wineboot --end-session` ends every process of the session whose windows all agree, so
// these cases run only in a Wine session of their own (tests/e2e/own_session.sh), and are skipped
// anywhere else.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "e2e/plan_fixture.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::session_end_e2e_cases {
namespace {

using namespace std::chrono_literals;

TEST(sessionEndDuringUpdate, isHeldOffDuringTheWatchAndNotOnceTheHelperHasExited) {
    if (!inAWineSessionOfItsOwn())
        GTEST_SKIP() << "ends the processes of the session: runs in a session of its own";
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "windowed");
        ScratchDirectory root(silent ? "session-end-silent" : "session-end-windowed");
        const std::string current = root / "App", staged = root / "Staged";
        const std::string report = root / "new-version.txt", log = root / "update-log.txt";
        ASSERT_TRUE(makeDirectories(current) && makeDirectories(staged));
        ASSERT_TRUE(writeWholeFile(current + "\\Tool.exe", "old version"));
        ASSERT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                                platform::extendedPath(staged + "\\Tool.exe").c_str(), FALSE));
        ASSERT_TRUE(
            writeWholeFile(staged + "\\Tool.exe.cfg", "report=" + report + "\nsleep=forever\n"));
        ProcessReaper reaper;
        const std::string exe = updaterExecutable();
        const StartedProcess updater = startProgram(
            exe, inQuotes(exe) + " --current-process-id " + noSuchProcess +
                     " --current-directory " + inQuotes(current) + " --staged-directory " +
                     inQuotes(staged) + " --backup-directory " +
                     inQuotes(current + ".update-backup-2.0.0") +
                     " --executable-name Tool.exe --version 2.0.0 --status-path " +
                     inQuotes(root / "Data\\update-result.json") + " --log-file " + inQuotes(log) +
                     (silent ? " --silent" : ""));
        ASSERT_TRUE(updater.process.valid());
        const std::optional<Report> newVersion = waitForReport(report);
        ASSERT_TRUE(newVersion) << "the new version runs and is watched";
        reaper.add(*newVersion);

        EXPECT_EQ(endTheWineSession(), 1u) << "held off during the watch";
        EXPECT_EQ(waitForExit(updater, 30s), 0u) << "and the update completes";
        EXPECT_EQ(endTheWineSession(), 0u) << "nothing holds it off after the helper's exit";
        const std::string text = readWholeFile(log).value_or("");
        EXPECT_NE(text.find("the end of the session is held off\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("the end of the session is no longer held off\r\n"), std::string::npos)
            << text;
    }
}

} // namespace
} // namespace updater::testing::session_end_e2e_cases
