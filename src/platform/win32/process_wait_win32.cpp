// The real kernel32 procedures behind waitForProcess, bound by name from System32 on first use.

#include "platform/win32/process_wait_win32.h"

#include <bit>

#include "platform/win32/procedure.h"
#include "update/wait_for_process.h"

namespace updater::platform {

namespace {

Procedure<decltype(::OpenProcess)> openProcessProcedure{L"kernel32.dll", "OpenProcess"};
Procedure<decltype(::WaitForSingleObject)> waitForSingleObjectProcedure{L"kernel32.dll",
                                                                        "WaitForSingleObject"};
Procedure<decltype(::CloseHandle)> closeHandleProcedure{L"kernel32.dll", "CloseHandle"};

// The adapters run only after waitForProcess has bound all three, so get() returns the cached
// address here and cannot fail.
std::uintptr_t openProcess(std::uint32_t access, std::int32_t inherit, std::uint32_t processId) {
    return std::bit_cast<std::uintptr_t>((*openProcessProcedure.get())(access, inherit, processId));
}
std::uint32_t waitForSingleObject(std::uintptr_t handle, std::uint32_t milliseconds) {
    return (*waitForSingleObjectProcedure.get())(std::bit_cast<HANDLE>(handle), milliseconds);
}
std::int32_t closeHandle(std::uintptr_t handle) {
    return (*closeHandleProcedure.get())(std::bit_cast<HANDLE>(handle));
}

} // namespace

Status bindProcessWait() {
    if (auto bound = openProcessProcedure.get(); !bound)
        return std::unexpected(bound.error());
    if (auto bound = waitForSingleObjectProcedure.get(); !bound)
        return std::unexpected(bound.error());
    if (auto bound = closeHandleProcedure.get(); !bound)
        return std::unexpected(bound.error());
    return {};
}

Status waitForProcess(std::int64_t processId, std::chrono::nanoseconds timeout) {
    // Bind all three before opening the process: a handle must never be taken that could not
    // then be waited on and closed. kernel32 is always there; this only turns a broken system
    // into an error instead of a crash.
    if (Status bound = bindProcessWait(); !bound)
        return bound;
    static constexpr ProcessWaitProcedures kernel{openProcess, waitForSingleObject, closeHandle};
    return updater::waitForProcess(kernel, processId, timeout);
}

} // namespace updater::platform
