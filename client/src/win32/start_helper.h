#pragma once
// The Win32 steps of the helper's start that tests replace or drive one at a time: the elevated
// start, the passing of the foreground right, and the probe that decides elevation. (Tests start
// programs through startHelper with the real systems, clientFileSystem and clientSystem.)

#include <cstdint>
#include <string_view>

#include "error.h"

namespace updater::client::detail {

// The elevated start: ShellExecuteExW with the "runas" verb of `program` with `parameters` (the
// arguments as one text) in `directory`; the process handle, which the caller then owns, or
// nullptr when the shell gave none. Tests replace it with a plain start: Wine has no consent
// prompt, and runs "runas" as any start.
using ElevatedStarter = Result<void*> (*)(std::string_view program, std::string_view parameters,
                                          std::string_view directory);
extern ElevatedStarter startElevated;

// What a start calls with the started helper's process id to pass it this process's right to
// bring a window to the front (AllowSetForegroundWindow), so the helper can pass it on to the
// new version. Its failure is ignored. Tests replace it to see the id; under Wine the real call
// always succeeds and shows nothing.
using ForegroundRightPasser = updater::Status (*)(std::uint32_t processId);
extern ForegroundRightPasser passForegroundRight;

// Creates and deletes a probe file in `directory`: the Win32 error when either is refused.
[[nodiscard]] updater::Status probeWritable(std::string_view directory);

} // namespace updater::client::detail
