// Entry and start-up of the update helper: the only code that ends the process.
//
// Exit codes: 0 the update completed; 1 the plan was refused, the ready marker could not be
// written, or the update failed; 2 the command line was malformed or the process id bad.

#include <string>
#include <string_view>
#include <vector>

#include "marker/marker_writer.h"
#include "plan/command_line.h"
#include "plan/options.h"
#include "plan/validate.h"
#include "platform/win32/system.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace {

using namespace updater;

[[noreturn]] void endProcess(unsigned exitCode) {
    ::ExitProcess(exitCode);
}

void runEntry() {
    const std::vector<std::string> commandLine =
        splitCommandLine(platform::narrow(::GetCommandLineW()));
    // The first element is the program's own name; a command line of blanks alone has none.
    const std::vector<std::string> arguments(
        commandLine.empty() ? commandLine.end() : commandLine.begin() + 1, commandLine.end());
    Result<options> parsed = parseOptions(arguments);
    if (!parsed)
        endProcess(2);
    options plan = std::move(*parsed);

    FileSystem& files = systemFileSystem();
    if (!validate(plan, files)) {
        // The status path is as validation left it; the marker write may itself be refused.
        (void)writeMarker(files, plan.statusPath, "failed", plan.version, "helper_validation");
        endProcess(1);
    }
    if (!writeMarker(files, plan.statusPath, "ready", plan.version, ""))
        endProcess(1);

    const Status result =
        plan.silent ? performUpdate(plan, [](std::string_view) {}) : runWithProgress(plan);
    if (!result)
        endProcess(1);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything else: no DLL is ever loaded from the executable's folder or the working
    // directory, which a user may be able to write to; only from System32.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    runEntry();
    // The exit watcher of the new version is still waiting; the process does not wait for it.
    endProcess(0);
}
