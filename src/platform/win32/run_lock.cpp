#include "platform/win32/run_lock.h"

#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater::platform {

Status holdRunLock(std::string_view name) {
    // Not inheritable: a child of the helper (the new version) must not keep the lock alive.
    KernelHandle mutex(::CreateMutexW(nullptr, FALSE, widen(name).c_str()));
    if (!mutex.valid()) {
        const DWORD error = ::GetLastError();
        // The mutex of another user's elevated helper may not be opened: that run holds it.
        if (error == ERROR_ACCESS_DENIED)
            return fail("another run holds the lock");
        return failWin32(error);
    }
    switch (::WaitForSingleObject(mutex.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:       // its holder died: the lock passes to this run
        (void)mutex.release(); // held until the process ends
        return {};
    case WAIT_TIMEOUT:
        return fail("another run holds the lock");
    default:
        return failWin32(::GetLastError());
    }
}

Result<bool> runLockHeld(std::string_view name) {
    const KernelHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, widen(name).c_str()));
    if (mutex.valid())
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
        return false;
    // Another user's elevated helper holds a mutex this process may not open.
    if (error == ERROR_ACCESS_DENIED)
        return true;
    return failWin32(error);
}

} // namespace updater::platform
