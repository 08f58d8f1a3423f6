#include "platform/win32/run_lock.h"

#include "platform/win32/handle.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

#include <sddl.h>

namespace updater::platform {
namespace {

// Full control to SYSTEM, Administrators and the file's owner (OWNER RIGHTS), nothing inherited:
// a user who can only read the folder cannot open a stale lock file, which would make every
// later open without sharing fail.
constexpr wchar_t lockFileAccess[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

} // namespace

Status holdLockFile(std::string_view path) {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(lockFileAccess, SDDL_REVISION_1,
                                                                &made, nullptr))
        return failWin32(::GetLastError());
    const LocalMemory descriptor(made);
    // Not inheritable: a child of the helper (the new version) must not keep the lock alive.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // No sharing: any other open for reading, writing or deleting fails with a sharing violation
    // while this one lasts. DELETE_ON_CLOSE: the file goes with the last handle, which the system
    // closes when the process ends. OPEN_ALWAYS: a stale file of a stopped machine is taken over
    // (and its own access list kept).
    FileHandle file(::CreateFileW(extendedPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  0, &attributes, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            return fail("another run holds the lock");
        return failWin32(error);
    }
    (void)file.release(); // held until the process ends
    return {};
}

Result<bool> lockFileExists(std::string_view path) {
    // Attributes come from the folder's listing: no open, so no sharing to meet.
    if (::GetFileAttributesW(extendedPath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return false;
    return failWin32(error);
}

void showRunLock(std::string_view name) {
    // Not inheritable, as the lock file; never closed.
    (void)KernelHandle(::CreateMutexW(nullptr, FALSE, widen(name).c_str())).release();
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
