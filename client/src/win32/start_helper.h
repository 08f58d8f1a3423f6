#pragma once
// The steps of startUpdate that tests drive one at a time: starting a program detached from the
// application, and starting the helper with arguments no check has looked at.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "updater_client/updater_client.h"

namespace updater::client::detail {

// Starts `program` with `arguments` (quoted by commandLine) in the system directory. Plainly:
// CreateProcessW without inheriting any handle of this process. Elevated: startElevated, with
// --relocate-for-process-id and this process's id added; the helper that starts copies itself
// into a folder only administrators can write, starts the copy and ends, and the returned Helper
// follows that copy. "helper could not relocate" when it reports that it started nothing;
// "relocated helper not followed" when its end tells of no copy (one may run). `statusPath` and
// `version` are what the returned Helper waits for; `copied` and `logPath` are what it tells of the
// program's place and of its log.
[[nodiscard]] Result<Helper> startDetached(std::string_view program,
                                           const std::vector<std::string>& arguments, bool elevated,
                                           bool copied, std::string_view statusPath,
                                           std::string_view version, std::string_view logPath = {});

// The elevated start: ShellExecuteExW with the "runas" verb of `program` with `parameters` (the
// arguments as one text) in `directory`; the process handle, which the caller then owns, or
// nullptr when the shell gave none. Tests replace it with a plain start: Wine has no consent
// prompt, and runs "runas" as any start.
using ElevatedStarter = Result<void*> (*)(std::string_view program, std::string_view parameters,
                                          std::string_view directory);
extern ElevatedStarter startElevated;

// What startDetached calls with the started helper's process id to pass it this process's right
// to bring a window to the front (AllowSetForegroundWindow), so the helper can pass it on to the
// new version. Its failure is ignored. Tests replace it to see the id; under Wine the real call
// always succeeds and shows nothing.
using ForegroundRightPasser = updater::Status (*)(std::uint32_t processId);
extern ForegroundRightPasser passForegroundRight;

// The helper's path to run from: `helperPath` itself, or a copy of it in a fresh directory under
// the user's temporary directory when it lies inside the install, staged or backup directory.
// The second member says whether it was copied.
struct HelperLocation {
    std::string path;
    bool copied = false;
};
[[nodiscard]] Result<HelperLocation> locateHelper(const Plan& plan, std::string_view helperPath);

// Creates and deletes a probe file in `directory`: the Win32 error when either is refused.
[[nodiscard]] updater::Status probeWritable(std::string_view directory);

} // namespace updater::client::detail
