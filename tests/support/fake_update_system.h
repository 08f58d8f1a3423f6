#pragma once
// An operating system in virtual time for the update sequence: time moves only when the code
// sleeps or a step is told to take time, and every call is recorded in an event log shared with
// the test, so order, pauses and deadlines are exact.

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/update_system.h"

namespace updater::testing {

inline std::string durationText(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// The system's StartedProcess, named in full: win_test_support.h has a testing::StartedProcess of
// its own, and a file may take both headers.
class FakeStartedProcess : public updater::StartedProcess {
  public:
    std::uint32_t id() const override { return 5151; }
};

// Keeps every line, and every failure as "what: " and the error's message or code.
class RecordingLog : public DiagnosticLog {
  public:
    void write(std::string_view line) noexcept override { lines.emplace_back(line); }
    void failure(std::string_view what, const Error& error) noexcept override {
        lines.push_back(std::string(what) + ": " +
                        (error.isWin32() ? "win32 error " + std::to_string(error.win32Code())
                                         : std::string(error.text())));
    }
    std::vector<std::string> lines;
};

class FakeUpdateSystem : public UpdateSystem {
  public:
    explicit FakeUpdateSystem(std::vector<std::string>& events) : events_(events) {}

    DiagnosticLog& log() override { return logged; }
    MonotonicTime now() override { return start + elapsed; }
    void sleep(std::chrono::nanoseconds duration) override {
        events_.push_back("sleep " + durationText(duration));
        elapsed += duration;
    }
    Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) override {
        events_.push_back("wait " + std::to_string(pid) + " " + durationText(timeout));
        elapsed += waitTakes;
        return waitResult;
    }
    Result<std::unique_ptr<updater::StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) override {
        events_.push_back("start " + std::string(executablePath) + " in " +
                          std::string(workingDirectory));
        if (startThrows)
            throw std::bad_alloc();
        if (startError)
            return std::unexpected(*startError);
        return std::make_unique<FakeStartedProcess>();
    }
    Result<bool> endedWithin(std::unique_ptr<updater::StartedProcess> process,
                             std::chrono::nanoseconds watch,
                             std::optional<std::uint32_t>* exitCode) override {
        events_.push_back(std::string("watch ") + (process ? "" : "nothing ") +
                          durationText(watch));
        if (watchError)
            return std::unexpected(*watchError);
        // A confirmation offered and given within the watch ends it there, before any end.
        if (startConfirmationOffered && confirmsAfter && *confirmsAfter < watch &&
            (!processEnds || *confirmsAfter < watch / 2)) {
            elapsed += *confirmsAfter;
            confirmedStart = true;
            return false;
        }
        elapsed += processEnds ? watch / 2 : watch;
        if (processEnds && exitCode)
            *exitCode = endedExitCode;
        return processEnds;
    }
    Status offerStartConfirmation() override {
        events_.emplace_back("offer start confirmation");
        startConfirmationOffered = true;
        return {};
    }
    bool startConfirmed() override { return confirmedStart; }
    Result<std::uint32_t> relaunchApplication(std::string_view executablePath,
                                              std::string_view workingDirectory,
                                              std::string_view argument) override {
        events_.push_back("relaunch " + std::string(executablePath) + " in " +
                          std::string(workingDirectory) + " with [" + std::string(argument) + "]");
        if (relaunchError)
            return std::unexpected(*relaunchError);
        return std::uint32_t{6262};
    }
    Result<bool> programRunsFrom(std::string_view directory) override {
        events_.push_back("running? " + std::string(directory));
        if (runningQueryError)
            return std::unexpected(*runningQueryError);
        return now() < programRunsUntil;
    }
    Result<std::vector<std::string>> programsRunningFrom(std::string_view directory) override {
        events_.push_back("programs? " + std::string(directory));
        if (programsQueryError)
            return std::unexpected(*programsQueryError);
        return now() < otherProgramsRunUntil ? otherPrograms : std::vector<std::string>();
    }
    void learnProgramsRunningFrom(std::string_view directory) override {
        learnedDirectory = directory;
        learnedAt = events_.size();
    }
    Result<std::vector<std::string>>
    programsHoldingFilesUnder(std::string_view directory) override {
        events_.push_back("holders? " + std::string(directory));
        if (holdersError)
            return std::unexpected(*holdersError);
        return holders;
    }
    Status holdSessionEnd(std::string_view reason) override {
        events_.push_back("hold session end: " + std::string(reason));
        if (sessionHoldError)
            return std::unexpected(*sessionHoldError);
        return {};
    }
    void releaseSessionEnd() override { events_.emplace_back("release session end"); }
    Status armRepair(std::string_view planRecord) override {
        events_.emplace_back("arm repair");
        if (armError)
            return std::unexpected(*armError);
        repairRecord = std::string(planRecord);
        return {};
    }
    void disarmRepairs(std::string_view installDirectory) override {
        events_.push_back("disarm repairs " + std::string(installDirectory));
    }
    Cryptography* cryptography() override { return crypto; }
    Result<std::string> systemDirectory() override {
        if (systemDirectoryError)
            return std::unexpected(*systemDirectoryError);
        return std::string(R"(C:\Windows\system32)");
    }
    Status setWorkingDirectory(std::string_view path) override {
        events_.push_back("cwd " + std::string(path));
        if (workingDirectoryError)
            return std::unexpected(*workingDirectoryError);
        return {};
    }

    MonotonicTime start = MonotonicTime{} + std::chrono::hours(1);
    RecordingLog logged;
    std::chrono::nanoseconds elapsed{};
    std::chrono::nanoseconds waitTakes{};
    Status waitResult;
    std::optional<Error> startError;
    bool startThrows = false;
    std::optional<Error> watchError;
    bool processEnds = false;
    // The exit code the new version ends with when it ends during the watch; nothing: the
    // system could not read it.
    std::optional<std::uint32_t> endedExitCode;
    std::optional<Error> relaunchError;
    // The new version confirms its start this long after the watch began (where offered); it
    // ends, where processEnds, half way through the watch.
    std::optional<std::chrono::nanoseconds> confirmsAfter;
    bool startConfirmationOffered = false;
    bool confirmedStart = false;
    // A program runs from the install directory until this moment.
    MonotonicTime programRunsUntil{};
    // Other programs running from the install directory when the application has ended (another
    // instance of it), as programsRunningFrom names them, until that time.
    std::vector<std::string> otherPrograms;
    MonotonicTime otherProgramsRunUntil{};
    std::optional<Error> programsQueryError;
    // What learnProgramsRunningFrom was asked to learn, and the number of events before it (kept
    // out of the event log, which the other tests compare whole).
    std::string learnedDirectory;
    std::optional<std::size_t> learnedAt;
    std::optional<Error> runningQueryError;
    // What programsHoldingFilesUnder answers.
    std::vector<std::string> holders;
    std::optional<Error> holdersError;
    std::optional<Error> systemDirectoryError;
    // The cryptography the system offers (a test's stand-in); none by default.
    Cryptography* crypto = nullptr;
    std::optional<Error> sessionHoldError;
    std::optional<Error> armError;
    // What the last armRepair was given.
    std::string repairRecord;
    std::optional<Error> workingDirectoryError;

  private:
    std::vector<std::string>& events_;
};

} // namespace updater::testing
