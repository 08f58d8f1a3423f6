#pragma once
// Starting the new version and watching its first seconds; the programs running from the install
// directory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/win32/handle.h"

namespace updater::platform {

// Starts the executable at `executablePath` (a full path) with that path as the first argument,
// quoted only when it holds a blank or a tab, and `argument` after it when not empty (quoted so
// that the standard splitter gives it back unchanged), in `workingDirectory`, with the helper's own
// environment and the NUL device as standard input, output and error. No other handle of the
// helper reaches the new process. Returns the process handle (the thread handle is already
// closed); the error is CreateProcessW's, or that of a step preparing it. A working directory
// longer than MAX_PATH - 2 characters gives ERROR_FILENAME_EXCED_RANGE and starts nothing.
[[nodiscard]] Result<KernelHandle> startProcess(std::string_view executablePath,
                                                std::string_view workingDirectory,
                                                std::string_view argument = {});

// Starts the executable as startProcess does, but as the user and with the rights of `token` (a
// primary token with TOKEN_QUERY, TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY), through
// CreateProcessWithTokenW, with that user's own environment (CreateEnvironmentBlock). No handle
// of the helper is inherited; the standard handles are the NUL device. The error is the first
// failing call's.
[[nodiscard]] Result<KernelHandle> startProcessWithToken(HANDLE token,
                                                         std::string_view executablePath,
                                                         std::string_view workingDirectory,
                                                         std::string_view argument = {});

// Starts an exit watcher thread, which takes the handle and waits for the process to end, and a
// timer of `watch`; returns true when the watcher reported first. Nothing is cancelled: after the
// timer won, the watcher keeps waiting until the process or the helper ends. The error is
// "could not start the exit watcher" when no thread could be made. When the process ended first,
// `exitCode` (when given) receives its exit code (GetExitCodeProcess), where that could be read.
// With `confirmation` (an event the new version may set, platform/start_confirmation.h), the
// watch also ends when that is set first: false then, with `confirmed` (when given) set.
[[nodiscard]] Result<bool> endedWithin(KernelHandle process, std::chrono::nanoseconds watch,
                                       std::optional<std::uint32_t>* exitCode = nullptr,
                                       HANDLE confirmation = nullptr, bool* confirmed = nullptr);

// Whether a process other than this one runs an executable whose full path lies in `directory`
// or below it, by any spelling: compared as texts ignoring case, then by the identity of the
// image's ancestors (plan/places.h). Processes that cannot be opened for
// PROCESS_QUERY_LIMITED_INFORMATION, or whose image's place cannot be read, are not counted.
[[nodiscard]] Result<bool> programRunsFrom(std::string_view directory);
// Those processes, each as "process <id> (<executable's path>)".
[[nodiscard]] Result<std::vector<std::string>> programsRunningFrom(std::string_view directory);

// The same questions about one directory, asked with what was learned before (learn, while the
// application still runs): a process whose id and creation time are known keeps its answer, so
// that a question examines only the processes that started since, and what it costs no longer
// grows with the number of processes running. The answers are those above: a process's image
// and the folders above it cannot change while it runs (Windows refuses to rename a folder
// above an open file), and the directory's own identity is read again at every question, all
// answers found anew when it changed. Questions come from one thread; learn may run on another.
class ProgramWatch {
  public:
    explicit ProgramWatch(std::string directory);
    ~ProgramWatch(); // a learning still under way stops after the process it is examining
    ProgramWatch(const ProgramWatch&) = delete;
    ProgramWatch& operator=(const ProgramWatch&) = delete;

    const std::string& directory() const;
    // Examines every process running now. It stops once a question has been asked: the question
    // examines what it did not get to.
    void learn();
    // learn() on a thread of its own; false when no thread could be made.
    bool learnInBackground();

    // As programRunsFrom(directory()) and programsRunningFrom(directory()).
    [[nodiscard]] Result<bool> programRuns();
    [[nodiscard]] Result<std::vector<std::string>> programsRunning();
    // The ids of the processes the last question had to examine; the others' answers were known.
    const std::vector<std::uint32_t>& lastExamined() const { return lastExamined_; }

    struct State;

  private:
    template <typename Found> Status forEachProgram(Found found);

    std::shared_ptr<State> state_;
    std::vector<std::uint32_t> lastExamined_;
};

} // namespace updater::platform
