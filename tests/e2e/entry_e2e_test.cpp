// The real updater.exe under Wine, started with exact raw command lines: exit codes, what is
// written to the status file, and that nothing else on disk is touched before an accepted plan.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/plan_fixture.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::entry_e2e_cases {
namespace {

using namespace std::chrono_literals;

TEST(entry, malformedCommandLinesAndBadProcessIdsExitWithTwoAndTouchNothing) {
    Plan plan("entry-malformed");
    const std::string valid = plan.arguments();
    const std::string rest = valid.substr(valid.find(" --current-directory"));
    const std::vector<std::string> cases = {
        "",          // only the program's name
        " --silent", // no process id
        " --current-process-id 0" + rest,
        " --current-process-id -0" + rest,
        " --current-process-id -5" + rest,
        " --current-process-id \"\"" + rest,
        " --current-process-id \" 42\"" + rest,
        " --current-process-id \"42 \"" + rest,
        " --current-process-id 4_2" + rest,
        " --current-process-id 0x2A" + rest,
        " --current-process-id 9223372036854775808" + rest,
        valid + " --retries", // unrecognised option with no value
        valid + " - x",       // a single hyphen where a name belongs
        valid + " \"\" x",    // an empty argument where a name belongs
        " x" + valid,         // a lone character
    };
    const auto before = plan.snapshot();
    for (const std::string& arguments : cases) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(runUpdater(arguments), 2u);
        EXPECT_EQ(plan.snapshot(), before);
    }
}

// Refused plans are cases of the hostile-input table (hostile_input_e2e_test.cpp).

TEST(entry, loneSurrogateInTheCommandLineBecomesReplacementCharacterInTheMarker) {
    Plan plan("entry-surrogate");
    // Built as UTF-16 directly: a lone high surrogate cannot be written in UTF-8.
    const std::string exe = updaterExecutable();
    std::wstring commandLine =
        platform::widen(inQuotes(exe) + plan.arguments() + " --version 1.2.");
    commandLine.push_back(static_cast<wchar_t>(0xD800));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::wstring application = platform::widen(exe);
    ASSERT_TRUE(::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                 0, nullptr, nullptr, &startup, &info));
    ::CloseHandle(info.hThread);
    ASSERT_EQ(::WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(readWholeFile(plan.statusPath), "{\"status\":\"failed\",\"version\":\"1.2."
                                              "\xEF\xBF\xBD\",\"reason\":\"helper_validation\"}");
}

TEST(entry, acceptedPlanWritesTheReadyMarkerBeforeWaitingForTheApplication) {
    // A path with a blank, and one ending in a doubled backslash before its closing quote.
    Plan plan("entry-ready", "My App");
    StartedProcess application = startProgram(fixtureExecutable("sleeper"),
                                              inQuotes(fixtureExecutable("sleeper")) + " 60000");
    ASSERT_TRUE(application.process.valid());
    const std::string exe = updaterExecutable();
    const std::string arguments = plan.arguments(std::to_string(application.id)) +
                                  " --current-directory \"" + plan.current + "\\\\\" --silent";
    StartedProcess helper = startProgram(exe, inQuotes(exe) + arguments);
    ASSERT_TRUE(helper.process.valid());

    std::optional<std::string> marker;
    for (int i = 0; i < 200 && marker != R"({"status":"ready","version":"1.2.3"})"; ++i) {
        std::this_thread::sleep_for(50ms);
        marker = readWholeFile(plan.statusPath);
    }
    EXPECT_EQ(marker, R"({"status":"ready","version":"1.2.3"})");
    // Still waiting for the application: nothing has been moved.
    EXPECT_FALSE(waitForExit(helper, 300ms).has_value());
    EXPECT_TRUE(pathExists(plan.current + "\\Tool.exe"));
    EXPECT_FALSE(pathExists(plan.backup));
    terminate(helper);
    terminate(application);
}

} // namespace
} // namespace updater::testing::entry_e2e_cases
