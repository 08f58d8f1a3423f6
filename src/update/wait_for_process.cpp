#include "update/wait_for_process.h"

#include "platform/win32_numbers.h"

namespace updater {

Status waitForProcess(const ProcessWaitProcedures& procedures, std::int64_t processId,
                      std::chrono::nanoseconds timeout) {
    // SYNCHRONIZE alone: enough to wait, nothing more.
    const std::uintptr_t handle =
        procedures.openProcess(synchronizeAccess, 0, static_cast<std::uint32_t>(processId));
    // No handle: the process is gone, or may not be opened; either way there is nothing to wait
    // for, and the cause is deliberately not examined.
    if (handle == 0)
        return {};

    const auto milliseconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    const std::uint32_t waited = procedures.waitForSingleObject(handle, milliseconds);

    Status result;
    if (waited == waitTimeout)
        result = fail(applicationDidNotExitMessage);
    else if (waited != waitObject0)
        result = fail(couldNotWaitMessage);
    static_cast<void>(procedures.closeHandle(handle));
    return result;
}

} // namespace updater
