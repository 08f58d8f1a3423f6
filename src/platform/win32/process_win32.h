#pragma once
// Starting the new version and watching its first seconds.

#include <chrono>
#include <cstdint>
#include <optional>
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

} // namespace updater::platform
