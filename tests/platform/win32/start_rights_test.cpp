// Starting the new version with a kept token, for real under Wine: the sample_app fixture reports
// its working directory and whether a handle of ours reached it, and its exit code is read back.
// Wine does not enforce rights and reads every token as elevated, so which token is chosen is
// shown through an elevation reader of the test's (the decision itself: start_token_test.cpp).
#include "platform/win32/start_rights_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "plan/command_line.h"
#include "platform/start_confirmation.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/update_system_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/fake_update_system.h"
#include "support/win_test_support.h"

#include <sddl.h>

namespace updater::testing::start_rights_cases {
namespace {

using namespace std::chrono_literals;

// Copies the fixture to `directory\App.exe` with its settings file beside it; returns its path.
std::string installSampleApp(const std::string& directory, const std::string& settings) {
    EXPECT_TRUE(makeDirectories(directory)) << directory;
    const std::string executable = directory + "\\App.exe";
    EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                            platform::extendedPath(executable).c_str(), TRUE))
        << ::GetLastError();
    EXPECT_TRUE(writeWholeFile(executable + ".cfg", settings));
    return executable;
}

platform::KernelHandle ownTokenForDuplication() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token))
        << ::GetLastError();
    return platform::KernelHandle(token);
}

std::optional<DWORD> exitCodeOf(HANDLE process) {
    if (::WaitForSingleObject(process, 10000) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code))
        return std::nullopt;
    return code;
}

// A primary token duplicated from the test's own, and one made from its linked token (which Wine
// gives), each start the fixture in the directory given, with the NUL device as its standard
// handles and no inheritable handle of ours in it, and its exit code comes back.
TEST(startProcessWithToken, aKeptTokenRunsTheProgramInItsDirectoryWithItsExitCodeAndNoStrayHandle) {
    const platform::KernelHandle own = ownTokenForDuplication();
    ASSERT_TRUE(own.valid());
    struct Case {
        const char* name;
        Result<platform::KernelHandle> (*make)(HANDLE);
    };
    const Case cases[] = {
        {"a duplicate of a process's token", platform::primaryTokenFrom},
        {"the linked token", platform::primaryLinkedToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory root("start-with-token");
        const std::string probePath = root / "probe-file-only-the-test-opened.txt";
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const platform::FileHandle probe(
            ::CreateFileW(platform::extendedPath(probePath).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(probe.valid());
        const std::string directory = root / "新 版本";
        const std::string reportPath = root / "report.txt";
        const std::string executable = installSampleApp(
            directory, "report=" + reportPath + "\nexit=7\nprobe=" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(probe.get())) + "\n");

        const Result<platform::KernelHandle> token = c.make(own.get());
        ASSERT_TRUE(token) << token.error().win32Code();
        const Result<platform::KernelHandle> started =
            platform::startProcessWithToken(token->get(), executable, directory);
        ASSERT_TRUE(started) << started.error().win32Code();
        EXPECT_EQ(exitCodeOf(started->get()), 7u);
        const std::optional<Report> report = waitForReport(reportPath);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("cwd"), directory);
        EXPECT_EQ(report->at("commandLine"), "\"" + executable + "\"");
        EXPECT_EQ(report->at("probe").find("probe-file-only-the-test-opened"), std::string::npos)
            << report->at("probe");
        for (const char* handle : {"stdin", "stdout", "stderr"}) {
            const std::string name = report->at(std::string(handle) + "Name");
            EXPECT_TRUE(name == R"(\Device\Null)" || name.ends_with(R"(\dev\null)"))
                << handle << ": " << name;
        }
    }
}

TEST(startProcessWithToken, failuresCarryThePlatformsCode) {
    ScratchDirectory root("start-with-token-failures");
    const std::string directory = root / "App";
    const std::string executable = installSampleApp(directory, "");
    const Result<platform::KernelHandle> token =
        platform::primaryTokenFrom(ownTokenForDuplication().get());
    ASSERT_TRUE(token);
    struct Case {
        const char* name;
        std::string executable;
        std::string directory;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"missing executable", directory + "\\Missing.exe", directory, 2},
        {"working directory past the classic limit", executable,
         directory + "\\" + std::string(260, 'a'), 206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<platform::KernelHandle> started =
            platform::startProcessWithToken(token->get(), c.executable, c.directory);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), Error::win32(c.code));
    }
}

// The environment is the token's user's own (CreateEnvironmentBlock), not the helper's: a variable
// only this process has does not arrive, where the plain start passes it on
// (startProcess.theHelpersOwnEnvironmentArrivesAsUnicode).
TEST(startProcessWithToken, theEnvironmentIsTheTokensUsersNotTheHelpers) {
    ScratchDirectory root("start-with-token-environment");
    const std::wstring name = L"UPDATER_TOKEN_START_PROBE";
    ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), L"only-the-helper-has-it"));
    const std::string directory = root / "App";
    const std::string reportPath = root / "report.txt";
    const std::string executable =
        installSampleApp(directory, "report=" + reportPath + "\nenv=UPDATER_TOKEN_START_PROBE\n");
    const Result<platform::KernelHandle> token =
        platform::primaryTokenFrom(ownTokenForDuplication().get());
    ASSERT_TRUE(token);
    const Result<platform::KernelHandle> started =
        platform::startProcessWithToken(token->get(), executable, directory);
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ASSERT_TRUE(started) << started.error().win32Code();
    EXPECT_EQ(exitCodeOf(started->get()), 0u);
    const std::optional<Report> report = waitForReport(reportPath);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("env"), "(unset)");
}

// Readers of the test's: what each side's token says of its elevation.
Result<bool> helperElevatedApplicationNot(HANDLE, platform::TokenOwner owner) {
    return owner == platform::TokenOwner::helper;
}
Result<bool> neitherElevated(HANDLE, platform::TokenOwner) {
    return false;
}

// The application (the fixture, running) and the new version (the fixture again, reporting).
struct RunningApplication {
    ScratchDirectory root{"start-rights"};
    StartedProcess application;
    std::string newVersion;
    std::string newVersionDirectory = root / "Install";
    std::string reportPath = root / "report.txt";

    RunningApplication() {
        const std::string sampleApp = fixtureExecutable("sample_app");
        application = startProgram(sampleApp, inQuotes(sampleApp) + " sleep=forever");
        EXPECT_TRUE(application.process.valid());
        newVersion = installSampleApp(newVersionDirectory, "report=" + reportPath + "\nexit=4\n");
    }
    ~RunningApplication() { terminate(application); }
};

TEST(startRightsKeeper, anElevatedHelperStartsTheNewVersionWithTheApplicationsToken) {
    RunningApplication run;
    platform::StartRightsKeeper keeper(helperElevatedApplicationNot);
    RecordingLog log;
    keeper.keepApplicationRights(run.application.id, log);
    const StartRights rights = keeper.rights();
    EXPECT_TRUE(rights.helperElevated);
    EXPECT_EQ(rights.applicationElevated, std::optional<bool>(false));
    EXPECT_TRUE(rights.applicationTokenKept);
    EXPECT_TRUE(rights.linkedTokenKept);
    EXPECT_TRUE(log.lines.empty()) << log.lines.front();

    // Kept while it ran: the start still has it once the application has ended.
    terminate(run.application);
    Result<platform::KernelHandle> started =
        keeper.startNewVersion(run.newVersion, run.newVersionDirectory, log);
    ASSERT_TRUE(started) << started.error().win32Code();
    EXPECT_EQ(exitCodeOf(started->get()), 4u);
    const std::optional<Report> report = waitForReport(run.reportPath);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("cwd"), run.newVersionDirectory);
    EXPECT_EQ(log.lines, std::vector<std::string>{"started " + run.newVersion +
                                                  " with the application's token"});
}

// Nothing differs: the helper not elevated (it never opens the application), both elevated (as
// every process under Wine reads, with the real reader), or the application's rights unknown
// because it is gone. The start is the plain one and the log says nothing.
TEST(startRightsKeeper, withoutAKnownDifferenceTheStartIsThePlainOneAndLogsNothing) {
    struct Case {
        const char* name;
        platform::ElevationReader reader;
        bool applicationGone;
        StartRights expected;
    };
    const Case cases[] = {
        {"neither elevated", neitherElevated, false, {false, std::nullopt, false, false}},
        {"both elevated (Wine's own reading)",
         platform::tokenElevation,
         false,
         {true, true, false, false}},
        {"the application gone",
         helperElevatedApplicationNot,
         true,
         {true, std::nullopt, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApplication run;
        platform::StartRightsKeeper keeper(c.reader);
        RecordingLog log;
        keeper.keepApplicationRights(c.applicationGone ? 0x7FFFFFF0u : run.application.id, log);
        const StartRights rights = keeper.rights();
        EXPECT_EQ(rights.helperElevated, c.expected.helperElevated);
        EXPECT_EQ(rights.applicationElevated, c.expected.applicationElevated);
        EXPECT_EQ(rights.applicationTokenKept, c.expected.applicationTokenKept);
        EXPECT_EQ(rights.linkedTokenKept, c.expected.linkedTokenKept);
        EXPECT_EQ(startTokenOrder(rights), std::vector<StartToken>{StartToken::unchanged});

        Result<platform::KernelHandle> started =
            keeper.startNewVersion(run.newVersion, run.newVersionDirectory, log);
        ASSERT_TRUE(started) << started.error().win32Code();
        EXPECT_EQ(exitCodeOf(started->get()), 4u);
        EXPECT_TRUE(log.lines.empty()) << log.lines.front();
    }
}

// The rights are read once: a later call, even for another process, changes nothing.
TEST(startRightsKeeper, theApplicationsRightsAreReadOnce) {
    RunningApplication run;
    platform::StartRightsKeeper keeper(helperElevatedApplicationNot);
    RecordingLog log;
    keeper.keepApplicationRights(0x7FFFFFF0u, log);
    keeper.keepApplicationRights(run.application.id, log);
    EXPECT_EQ(keeper.rights().applicationElevated, std::nullopt);
    EXPECT_FALSE(keeper.rights().applicationTokenKept);
}

// The relaunch after a rollback: with the application's token where the helper has more rights,
// plainly where nothing differs, and not at all where an elevated helper knows nothing of the
// application's rights (never read: a recovery without its process; or the application gone).
TEST(startRightsKeeper, theRelaunchNeverStartsTheApplicationElevatedWhereItWasNot) {
    struct Case {
        const char* name;
        platform::ElevationReader reader;
        std::optional<bool> read; // nothing: never read; else whether the application still ran
        bool started;
        std::vector<std::string> expectedLog;
    };
    const Case cases[] = {
        {"helper elevated, application not",
         helperElevatedApplicationNot,
         true,
         true,
         {"started {exe} with the application's token"}},
        {"neither elevated, never read", neitherElevated, std::nullopt, true, {}},
        {"both elevated (Wine's own reading)", platform::tokenElevation, true, true, {}},
        {"helper elevated, never read (Wine's own reading)",
         platform::tokenElevation,
         std::nullopt,
         false,
         {}},
        {"helper elevated, the application gone", helperElevatedApplicationNot, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApplication run;
        platform::StartRightsKeeper keeper(c.reader);
        RecordingLog log;
        if (c.read)
            keeper.keepApplicationRights(*c.read ? run.application.id : 0x7FFFFFF0u, log);
        terminate(run.application);
        const std::string argument = "report=" + run.reportPath;
        Result<platform::KernelHandle> started =
            keeper.relaunchApplication(run.newVersion, run.newVersionDirectory, argument, log);
        std::vector<std::string> expectedLog;
        for (std::string line : c.expectedLog)
            expectedLog.push_back(line.replace(line.find("{exe}"), 5, run.newVersion));
        EXPECT_EQ(log.lines, expectedLog);
        if (!c.started) {
            EXPECT_EQ(started, std::unexpected(Error::message(
                                   "the helper runs elevated without the application's rights")));
            EXPECT_FALSE(pathExists(run.reportPath));
            continue;
        }
        ASSERT_TRUE(started) << started.error().win32Code();
        EXPECT_EQ(exitCodeOf(started->get()), 0u) << "the argument's settings, not the file's";
        const std::optional<Report> report = waitForReport(run.reportPath);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("commandLine"),
                  quoteArgument(run.newVersion) + " " + quoteArgument(argument));
    }
}

std::vector<std::uint32_t> foregroundCalls;
Status recordForeground(std::uint32_t processId) {
    foregroundCalls.push_back(processId);
    return {};
}
Status refuseForeground(std::uint32_t processId) {
    foregroundCalls.push_back(processId);
    return failWin32(5);
}

// Under Wine AllowSetForegroundWindow always succeeds, so the call is seen through the system's
// seam: made with the new version's id once it started; a refusal is logged and changes nothing.
TEST(win32UpdateSystem, passesTheForegroundRightToTheNewVersionAndOnlyLogsARefusal) {
    struct Case {
        const char* name;
        Status (*pass)(std::uint32_t);
        bool refused;
    };
    const Case cases[] = {{"passed", recordForeground, false}, {"refused", refuseForeground, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApplication run;
        foregroundCalls.clear();
        RecordingLog log;
        Win32UpdateSystem system(log, {platform::tokenElevation, c.pass});
        Result<std::unique_ptr<updater::StartedProcess>> started =
            system.startProcess(run.newVersion, run.newVersionDirectory);
        ASSERT_TRUE(started) << started.error().win32Code();
        const std::uint32_t id = (*started)->id();
        EXPECT_EQ(foregroundCalls, std::vector<std::uint32_t>{id});
        EXPECT_EQ(system.endedWithin(std::move(*started), 10s, nullptr), true);
        const std::vector<std::string> expected =
            c.refused ? std::vector<std::string>{"passing the foreground right to process " +
                                                 std::to_string(id) + " (ignored): win32 error 5"}
                      : std::vector<std::string>{};
        EXPECT_EQ(log.lines, expected);
    }
}

} // namespace
} // namespace updater::testing::start_rights_cases

namespace updater::testing::start_rights_cases {
namespace {

// --confirmable-start for real: the new version (the fixture) sets the event named from the
// helper's process id (this test's) right after its report and then ends: the watch ends at the
// confirmation, not at the end, and without the offer the same program fails its start.
TEST(win32UpdateSystem, aNewVersionThatConfirmsItsStartEndsItsWatchAndMayThenEnd) {
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "offered" : "not offered");
        ScratchDirectory root("start-confirmation");
        const std::string name = startConfirmationEventName(::GetCurrentProcessId());
        const std::string executable =
            installSampleApp(root / "Install", "report=" + (root / "report.txt") +
                                                   "\nconfirm=" + name + "\nsleep=300\nexit=0\n");
        RecordingLog log;
        Win32UpdateSystem system(log);
        if (offered) {
            ASSERT_TRUE(system.offerStartConfirmation());
        }
        Result<std::unique_ptr<updater::StartedProcess>> started =
            system.startProcess(executable, root / "Install");
        ASSERT_TRUE(started) << started.error().win32Code();
        const auto begun = std::chrono::steady_clock::now();
        const Result<bool> ended = system.endedWithin(std::move(*started), 20s, nullptr);
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, !offered);
        EXPECT_EQ(system.startConfirmed(), offered);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s) << "neither waited for the timer";
        EXPECT_TRUE(waitForReport(root / "report.txt"));
    }
}

// What the event lets others do: the new version's user may set and wait for it, no more.
TEST(win32UpdateSystem, theStartConfirmationOpensOnlyToTheNewVersionsUser) {
    EXPECT_EQ(platform::startConfirmationAccess("S-1-5-21-1-2-3-1001"),
              "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;S-1-5-21-1-2-3-1001)S:(ML;;NW;;;ME)");
    EXPECT_EQ(platform::startConfirmationAccess(""),
              "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;OW)S:(ML;;NW;;;ME)");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        platform::widen(platform::startConfirmationAccess("S-1-5-21-1-2-3-1001")).c_str(),
        SDDL_REVISION_1, &descriptor, nullptr))
        << "the system reads it";
    ::LocalFree(descriptor);
}

} // namespace
} // namespace updater::testing::start_rights_cases
