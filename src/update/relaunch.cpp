/*
 * Joins the plan's install directory and executable name, asks the system to start the result, and
 * turns the outcome into a log line and a bool.
 */
#include "update/relaunch.h"

#include <cstdint>
#include <string>

#include "plan/windows_path.h"

namespace updater {

bool relaunchOldVersion(const options& plan, UpdateSystem& system) {
    if (!plan.relaunchArgument)
        return false;
    const std::string executable = joinPath(plan.currentDirectory, plan.executableName);
    const Result<std::uint32_t> started =
        system.relaunchApplication(executable, plan.currentDirectory, *plan.relaunchArgument);
    if (!started) {
        // The error goes no further than the log; the caller sees only false.
        system.log().failure("did not relaunch " + executable, started.error());
        return false;
    }
    system.log().write("relaunched " + executable + " as process " + std::to_string(*started));
    return true;
}

} // namespace updater
