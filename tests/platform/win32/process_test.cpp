// Starting the new version for real: the sample_app fixture, installed under a test directory,
// reports what reached it (command line, working directory, standard handles, environment and
// whether a handle of ours leaked into it).
#include "platform/win32/process_win32.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plan/command_line.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::testing::process_cases {
namespace {

using namespace std::chrono_literals;

// Copies the fixture to `directory\name` with its settings file beside it; returns its path.
std::string installSampleApp(const std::string& directory, std::string_view name,
                             const std::string& settings) {
    EXPECT_TRUE(makeDirectories(directory)) << directory;
    const std::string executable = directory + "\\" + std::string(name);
    EXPECT_TRUE(::CopyFileW(platform::extendedPath(fixtureExecutable("sample_app")).c_str(),
                            platform::extendedPath(executable).c_str(), TRUE))
        << ::GetLastError();
    EXPECT_TRUE(writeWholeFile(executable + ".cfg", settings));
    return executable;
}

bool namesNullDevice(std::string_view name) {
    return name == R"(\Device\Null)" || name.ends_with(R"(\dev\null)");
}

// Runs the installed app through startProcess to its end (bounded) and returns its report.
std::optional<Report> startAndReport(const std::string& executable, const std::string& directory,
                                     const std::string& reportPath) {
    Result<platform::KernelHandle> started = platform::startProcess(executable, directory);
    EXPECT_TRUE(started) << (started ? 0 : started.error().win32Code());
    if (!started)
        return std::nullopt;
    EXPECT_EQ(::WaitForSingleObject(started->get(), 10000), WAIT_OBJECT_0);
    return waitForReport(reportPath);
}

TEST(startProcess, commandLineIsThePathAloneQuotedOnlyForBlanks) {
    struct Case {
        const char* directory;
        bool quoted;
    };
    const Case cases[] = {
        {"Plain", false},
        {"With Blank", true},
        {"新版本", false},
        {"新 版本", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        ScratchDirectory root("process-command-line");
        const std::string directory = root / c.directory;
        const std::string reportPath = root / "report.txt";
        const std::string executable =
            installSampleApp(directory, "App.exe", "report=" + reportPath + "\n");
        const std::optional<Report> report = startAndReport(executable, directory, reportPath);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("commandLine"), c.quoted ? "\"" + executable + "\"" : executable);
        EXPECT_EQ(report->at("cwd"), directory);
        EXPECT_EQ(report->at("module"), executable);
    }
}

// The relaunch's start: the one argument after the path, quoted so that the standard splitter
// gives it back unchanged; none at all when it is empty (the settings file then speaks).
TEST(startProcess, oneArgumentFollowsThePathAndArrivesUnchanged) {
    const char* reportNames[] = {"report.txt", "with blank\\report.txt", "新 版本\\report.txt", ""};
    for (const char* reportName : reportNames) {
        SCOPED_TRACE(reportName);
        ScratchDirectory root("process-argument");
        const std::string directory = root / "With Blank";
        const std::string fromSettings = root / "from-settings.txt";
        const std::string executable =
            installSampleApp(directory, "App.exe", "report=" + fromSettings + "\n");
        const std::string reportPath = *reportName ? root / reportName : fromSettings;
        if (*reportName) {
            ASSERT_TRUE(makeDirectories(reportPath.substr(0, reportPath.rfind('\\'))));
        }
        const std::string argument = *reportName ? "report=" + reportPath : "";
        Result<platform::KernelHandle> started =
            platform::startProcess(executable, directory, argument);
        ASSERT_TRUE(started) << started.error().win32Code();
        EXPECT_EQ(::WaitForSingleObject(started->get(), 10000), WAIT_OBJECT_0);
        const std::optional<Report> report = waitForReport(reportPath);
        ASSERT_TRUE(report) << "the report lands where the argument says";
        const std::string quotedPath = "\"" + executable + "\"";
        const bool blank = argument.find(' ') != std::string::npos;
        EXPECT_EQ(report->at("commandLine"),
                  argument.empty()
                      ? quotedPath
                      : quotedPath + " " + (blank ? "\"" + argument + "\"" : argument));
        const std::vector<std::string> split = splitCommandLine(report->at("commandLine"));
        ASSERT_EQ(split.size(), argument.empty() ? 1u : 2u);
        if (!argument.empty()) {
            EXPECT_EQ(split[1], argument);
        }
        EXPECT_EQ(report->at("cwd"), directory);
    }
}

// A directory of exactly `length` UTF-16 characters below `root`, with non-ASCII names.
std::string directoryOfLength(const std::string& root, std::size_t length) {
    std::string directory = root;
    const std::size_t base = platform::widen(directory).size();
    // Names of "ü新" and a run of up to 80 'a': 3 to 83 characters with their separator. The
    // runs are shared out so the total comes out exact whatever the scratch root's length.
    const std::size_t needed = length > base ? length - base : 0;
    if (needed > 0 && needed < 3) {
        ADD_FAILURE() << "the scratch root is too long to make a directory of " << length;
        return directory;
    }
    const std::size_t names = (needed + 82) / 83;
    std::size_t spare = needed - 3 * names;
    for (std::size_t i = 0; i < names; ++i) {
        const std::size_t run = std::min<std::size_t>(spare, 80);
        directory += "\\ü新";
        directory.append(run, 'a');
        spare -= run;
    }
    EXPECT_EQ(platform::widen(directory).size(), length);
    EXPECT_TRUE(makeDirectories(directory));
    return directory;
}

// The platform keeps a working directory of up to MAX_PATH - 2 characters (it adds the final
// backslash itself); a longer one is refused before anything starts. Under Wine a longer one
// passed on to CreateProcessW corrupts the caller's heap, so the refusal is tested here and the
// limit's far side never reaches the platform.
TEST(startProcess, aWorkingDirectoryUpToTheClassicLimitIsUsedAndALongerOneRefused) {
    ScratchDirectory root("process-long-cwd");
    const std::string reportPath = root / "report.txt";
    const std::string executable =
        installSampleApp(root / "App", "App.exe", "report=" + reportPath + "\n");

    const std::string longest = directoryOfLength(root / "L", 258);
    const std::optional<Report> report = startAndReport(executable, longest, reportPath);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("cwd"), longest);

    for (const std::size_t length : {259u, 400u}) {
        SCOPED_TRACE(length);
        const std::string directory = directoryOfLength(root / std::to_string(length), length);
        const Result<platform::KernelHandle> started =
            platform::startProcess(executable, directory);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), Error::win32(206)); // ERROR_FILENAME_EXCED_RANGE
    }
}

TEST(startProcess, standardHandlesAreTheNulDeviceReadableAndWritable) {
    ScratchDirectory root("process-std-handles");
    const std::string directory = root / "App";
    const std::string reportPath = root / "report.txt";
    const std::string executable =
        installSampleApp(directory, "App.exe", "report=" + reportPath + "\n");
    const std::optional<Report> report = startAndReport(executable, directory, reportPath);
    ASSERT_TRUE(report);
    for (const char* handle : {"stdin", "stdout", "stderr"}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(report->at(handle), "char");
        EXPECT_TRUE(namesNullDevice(report->at(std::string(handle) + "Name")))
            << report->at(std::string(handle) + "Name");
    }
    EXPECT_EQ(report->at("stdinRead"), "eof");
    EXPECT_EQ(report->at("stdoutWrite"), "ok");
    EXPECT_EQ(report->at("stderrWrite"), "ok");
}

TEST(startProcess, theHelpersOwnEnvironmentArrivesAsUnicode) {
    ScratchDirectory root("process-environment");
    const std::wstring name = L"UPDATER_SEQUENCE_PROBE";
    ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), platform::widen("值-ü").c_str()));
    const std::string directory = root / "App";
    const std::string reportPath = root / "report.txt";
    const std::string executable = installSampleApp(
        directory, "App.exe", "report=" + reportPath + "\nenv=UPDATER_SEQUENCE_PROBE\n");
    const std::optional<Report> report = startAndReport(executable, directory, reportPath);
    ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("env"), "值-ü");
}

// An inheritable handle of the helper must not reach the new version. The same probe started with
// plain inheritance shows that the child would see the handle if it were passed.
TEST(startProcess, noOtherInheritableHandleReachesTheNewVersion) {
    ScratchDirectory root("process-handle-list");
    const std::string probePath = root / "probe-file-only-the-test-opened.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    platform::FileHandle probe(::CreateFileW(platform::extendedPath(probePath).c_str(),
                                             GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
    ASSERT_TRUE(probe.valid());
    const std::string probeValue = std::to_string(reinterpret_cast<std::uintptr_t>(probe.get()));

    const std::string directory = root / "App";
    const std::string listedReport = root / "listed.txt";
    const std::string executable = installSampleApp(
        directory, "App.exe", "report=" + listedReport + "\nprobe=" + probeValue + "\n");
    const std::optional<Report> listed = startAndReport(executable, directory, listedReport);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at("probe").find("probe-file-only-the-test-opened"), std::string::npos)
        << listed->at("probe");

    const std::string inheritedReport = root / "inherited.txt";
    const std::optional<std::uint32_t> exited = runProgram(
        executable, executable + " report=" + inheritedReport + " probe=" + probeValue, 10s);
    ASSERT_TRUE(exited);
    const std::optional<Report> inherited = waitForReport(inheritedReport);
    ASSERT_TRUE(inherited);
    EXPECT_NE(inherited->at("probe").find("probe-file-only-the-test-opened"), std::string::npos)
        << inherited->at("probe");
}

TEST(startProcess, failuresCarryThePlatformsCode) {
    ScratchDirectory root("process-failures");
    const std::string directory = root / "App";
    const std::string executable = installSampleApp(directory, "App.exe", "");
    ASSERT_TRUE(writeWholeFile(directory + "\\Text.exe", "not a program"));
    struct Case {
        const char* name;
        std::string executable;
        std::string directory;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"missing executable", directory + "\\Missing.exe", directory, 2},
        {"missing working directory", executable, root / "Gone", 267},
        {"text file as executable", directory + "\\Text.exe", directory, 193},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<platform::KernelHandle> started =
            platform::startProcess(c.executable, c.directory);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), Error::win32(c.code));
    }
}

TEST(endedWithin, anExitDuringTheWatchIsReportedWhateverTheExitCode) {
    for (const char* code : {"0", "3"}) {
        SCOPED_TRACE(code);
        ScratchDirectory root("process-watch-exit");
        const std::string directory = root / "App";
        const std::string executable =
            installSampleApp(directory, "App.exe", std::string("exit=") + code + "\n");
        Result<platform::KernelHandle> started = platform::startProcess(executable, directory);
        ASSERT_TRUE(started);
        // Far longer than the app lives; the answer comes as soon as it has ended.
        EXPECT_EQ(platform::endedWithin(std::move(*started), 20s), true);
    }
}

TEST(endedWithin, givesTheExitCodeOfAProcessThatEndedDuringTheWatch) {
    struct Case {
        const char* setting;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"exit=0\n", 0},
        {"exit=3\n", 3},
        {"exitAtOnce=-1073741819\n", 0xC0000005u}, // an access violation's status
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        ScratchDirectory root("process-watch-exit-code");
        const std::string directory = root / "App";
        const std::string executable = installSampleApp(directory, "App.exe", c.setting);
        Result<platform::KernelHandle> started = platform::startProcess(executable, directory);
        ASSERT_TRUE(started);
        std::optional<std::uint32_t> exitCode;
        EXPECT_EQ(platform::endedWithin(std::move(*started), 20s, &exitCode), true);
        EXPECT_EQ(exitCode, c.expected);
    }
}

TEST(endedWithin, aProcessStillRunningWhenTheTimerFiresIsLeftRunning) {
    ScratchDirectory root("process-watch-running");
    // A name long enough for Wine to give it an 8.3 short name.
    const std::string directory = root / "Application Folder";
    const std::string reportPath = root / "report.txt";
    const std::string executable =
        installSampleApp(directory, "App.exe", "report=" + reportPath + "\nsleep=forever\n");
    Result<platform::KernelHandle> started = platform::startProcess(executable, directory);
    ASSERT_TRUE(started);
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), started->get(), ::GetCurrentProcess(),
                                  &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    platform::KernelHandle ours(copy);

    EXPECT_EQ(platform::endedWithin(std::move(*started), 300ms), false);
    EXPECT_EQ(::WaitForSingleObject(ours.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the watch never ends the process";
    ::TerminateProcess(ours.get(), 0);
    ::WaitForSingleObject(ours.get(), 5000);
}

TEST(programRunsFrom, seesAProgramWhoseExecutableLiesInTheDirectoryUntilItEnds) {
    ScratchDirectory root("process-runs-from");
    // A name long enough for Wine to give it an 8.3 short name.
    const std::string directory = root / "Application Folder";
    const std::string reportPath = root / "report.txt";
    const std::string executable =
        installSampleApp(directory, "App.exe", "report=" + reportPath + "\nsleep=forever\n");
    ASSERT_TRUE(testing::makeDirectories(root / "Other"));
    EXPECT_EQ(platform::programRunsFrom(directory), false);

    Result<platform::KernelHandle> started = platform::startProcess(executable, directory);
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitForReport(reportPath));
    EXPECT_EQ(platform::programRunsFrom(directory), true);
    EXPECT_EQ(platform::programRunsFrom(root.path()), true) << "below the directory counts too";
    EXPECT_EQ(platform::programRunsFrom(root / "Other"), false);
    EXPECT_EQ(platform::programRunsFrom(root / "Ap"), false) << "a name that only begins alike";
    // The place, not its spelling: the same folder through a second drive letter and through the
    // short name Wine made for it.
    EXPECT_EQ(platform::programRunsFrom(onSecondDrive(directory)), true)
        << onSecondDrive(directory);
    const std::string shortName = shortPathOf(directory);
    ASSERT_NE(shortName, directory);
    EXPECT_EQ(platform::programRunsFrom(shortName), true) << shortName;
    // The log's names for them: the process's id and its executable's path, as the system
    // gives it.
    const Result<std::vector<std::string>> named = platform::programsRunningFrom(shortName);
    ASSERT_TRUE(named);
    ASSERT_EQ(named->size(), 1u);
    EXPECT_TRUE(named->front().starts_with("process " +
                                           std::to_string(::GetProcessId(started->get())) + " ("))
        << named->front();
    EXPECT_TRUE(named->front().ends_with("\\App.exe)")) << named->front();
    EXPECT_EQ(platform::programsRunningFrom(root / "Other"),
              (Result<std::vector<std::string>>(std::vector<std::string>{})));

    ::TerminateProcess(started->get(), 0);
    ASSERT_EQ(::WaitForSingleObject(started->get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(platform::programRunsFrom(directory), false);
    EXPECT_EQ(platform::programsRunningFrom(directory),
              (Result<std::vector<std::string>>(std::vector<std::string>{})));
}

// The fixture installed as `name` in `folder` and started there; it runs until it is ended. Its
// report, written once it runs, lies beside the folder.
platform::KernelHandle startSleeper(const std::string& folder, std::string_view name) {
    const std::string report = folder + "." + std::string(name) + ".txt";
    const std::string executable =
        installSampleApp(folder, name, "report=" + report + "\nsleep=forever\n");
    Result<platform::KernelHandle> started = platform::startProcess(executable, folder);
    EXPECT_TRUE(started && waitForReport(report)) << executable;
    return started ? std::move(*started) : platform::KernelHandle();
}

void endSleeper(platform::KernelHandle& process) {
    ::TerminateProcess(process.get(), 0);
    EXPECT_EQ(::WaitForSingleObject(process.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// A watch answers as the scan does, from what it learned while the programs ran: a question
// examines only the processes started since, and a program that ended is no longer counted. The
// directory is spelled two ways, so that the learned answers are by identity too.
TEST(programWatch, answersAsTheScanExaminingOnlyTheProcessesStartedSinceItLearned) {
    ScratchDirectory root("process-watch-learned");
    const auto examined = [](const platform::ProgramWatch& watch,
                             const platform::KernelHandle& process) {
        return std::ranges::count(watch.lastExamined(), ::GetProcessId(process.get())) != 0;
    };
    for (const bool secondDrive : {false, true}) {
        const std::string base = root / (secondDrive ? "second-drive" : "plain");
        const std::string directory = base + "\\Application Folder";
        const std::string spelling = secondDrive ? onSecondDrive(directory) : directory;
        SCOPED_TRACE(spelling);
        platform::KernelHandle first = startSleeper(directory, "First.exe");
        platform::KernelHandle elsewhere = startSleeper(base + "\\Other", "Tool.exe");
        ASSERT_TRUE(first.valid() && elsewhere.valid());
        platform::ProgramWatch watch(spelling);
        watch.learn();

        Result<std::vector<std::string>> running = watch.programsRunning();
        EXPECT_EQ(running, platform::programsRunningFrom(spelling));
        ASSERT_TRUE(running);
        EXPECT_EQ(running->size(), 1u);
        EXPECT_FALSE(examined(watch, first) || examined(watch, elsewhere)) << "both were learned";

        platform::KernelHandle second = startSleeper(directory, "Second.exe");
        ASSERT_TRUE(second.valid());
        running = watch.programsRunning();
        EXPECT_EQ(running, platform::programsRunningFrom(spelling));
        ASSERT_TRUE(running);
        EXPECT_EQ(running->size(), 2u);
        EXPECT_TRUE(examined(watch, second)) << "started since";
        EXPECT_FALSE(examined(watch, first) || examined(watch, elsewhere));
        EXPECT_EQ(watch.programRuns(), true);
        EXPECT_FALSE(examined(watch, second)) << "known from the question before";

        endSleeper(first);
        running = watch.programsRunning();
        ASSERT_TRUE(running);
        ASSERT_EQ(running->size(), 1u);
        EXPECT_TRUE(running->front().ends_with("\\Second.exe)")) << running->front();
        endSleeper(second);
        EXPECT_EQ(watch.programRuns(), false);
        endSleeper(elsewhere);
    }
}

// A question asked while the learning still runs on its thread takes over from it and gives the
// scan's answer.
TEST(programWatch, aQuestionWhileTheLearningRunsAnswersAsTheScan) {
    ScratchDirectory root("process-watch-early");
    const std::string directory = root / "App";
    platform::KernelHandle running = startSleeper(directory, "App.exe");
    ASSERT_TRUE(running.valid());
    for (int round = 0; round < 3; ++round) {
        platform::ProgramWatch watch(directory);
        ASSERT_TRUE(watch.learnInBackground());
        EXPECT_EQ(watch.programRuns(), true) << round;
    }
    endSleeper(running);
}

} // namespace
} // namespace updater::testing::process_cases
