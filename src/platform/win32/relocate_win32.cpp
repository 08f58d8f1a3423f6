// The helper's relocation out of the install directory before an elevated run.

#include "platform/win32/relocate_win32.h"

#include <atomic>
#include <optional>

#include "plan/command_line.h"
#include "plan/utf.h"
#include "plan/windows_path.h"
#include "platform/relocation.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/procedure.h"
#include "platform/win32/security_procedures.h"
#include "platform/win32/wide.h"

#include <sddl.h>

namespace updater::platform {
namespace {

constexpr DWORD followAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

[[nodiscard]] Result<std::wstring> systemDirectory() {
    std::wstring buffer(MAX_PATH, L'\0');
    const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return failWin32(length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(length);
    return buffer;
}

// The caller, to hand it the copy's handle. The caller's own user may always open it; after an
// administrator's over-the-shoulder consent this process runs as another user, whom the caller's
// access list does not name, and only the debug privilege (every administrator holds it,
// disabled) opens it.
[[nodiscard]] Result<KernelHandle> openCaller(std::uint32_t callerId) {
    KernelHandle caller(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, callerId));
    if (caller.valid())
        return caller;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED)
        return failWin32(error);
    HANDLE token = nullptr;
    if (!security::openProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
        return failWin32(error);
    const KernelHandle ownToken(token);
    TOKEN_PRIVILEGES debug{};
    debug.PrivilegeCount = 1;
    debug.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges succeeds without the privilege too (ERROR_NOT_ALL_ASSIGNED): the
    // second open decides.
    if (!security::lookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &debug.Privileges[0].Luid) ||
        !security::adjustTokenPrivileges(ownToken.get(), FALSE, &debug, 0, nullptr, nullptr))
        return failWin32(error);
    caller.reset(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, callerId));
    if (!caller.valid())
        return failWin32(::GetLastError());
    return caller;
}

bool processRuns(std::uint32_t id) {
    const KernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, id));
    return process.valid() && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Removes the folder and the copy inside it; a copy still running stays for the next clean-up.
void removeFolder(std::string_view folder, std::string_view copy) {
    (void)::DeleteFileW(extendedPath(copy).c_str());
    (void)::RemoveDirectoryW(extendedPath(folder).c_str());
}

// Closes a handle this process made in the caller's table, when the caller is not to have it.
void closeInCaller(HANDLE caller, HANDLE remote) {
    (void)::DuplicateHandle(caller, remote, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
}

// Ends the copy that must not run, and waits for it to be gone so that its file can go too.
void endCopy(const PROCESS_INFORMATION& started) {
    (void)::TerminateProcess(started.hProcess, relocationFailedExitCode);
    (void)::WaitForSingleObject(started.hProcess, 5000);
}

} // namespace

Result<LocalMemory> relocationFolderDescriptor() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!security::convertStringSecurityDescriptorToSecurityDescriptorW(
            widen(relocationFolderAccess).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return failWin32(::GetLastError());
    return LocalMemory(descriptor);
}

Result<std::string> accessListText(PSECURITY_DESCRIPTOR descriptor) {
    wchar_t* text = nullptr;
    if (!security::convertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return failWin32(::GetLastError());
    const LocalMemory owned(text);
    return narrow(text);
}

Result<std::string> relocationParent() {
    std::wstring buffer(MAX_PATH, L'\0');
    const UINT length =
        ::GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return failWin32(length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(length);
    return joinPath(narrow(buffer), "Temp");
}

Result<std::string> makeRelocationFolder(std::string_view parent) {
    Result<LocalMemory> descriptor = relocationFolderDescriptor();
    if (!descriptor)
        return std::unexpected(descriptor.error());
    // Not inheritable; the access list is given whole at creation, so there is no moment in which
    // the folder has the parent's (Users may create folders in the Windows Temp folder, and own
    // what they create).
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string folder = joinPath(
            parent, relocationFolderName(::GetCurrentProcessId(), ::GetTickCount64(), counter++));
        // CreateDirectoryW fails on anything already there, a link a user made included: the
        // folder is always one this call made.
        if (::CreateDirectoryW(extendedPath(folder).c_str(), &attributes))
            return folder;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return failWin32(error);
    }
    return fail("no fresh relocation folder");
}

void removeStaleRelocationFolders(std::string_view parent) {
    Win32FileSystem files;
    updater::removeStaleRelocationFolders(files, parent, processRuns);
}

Result<std::uint64_t> relocate(const std::vector<std::string>& arguments, std::uint32_t callerId) {
    // The command line is made again from the parsed arguments: a lone surrogate would not
    // survive the conversion back to UTF-16 and the copy would be given another path. Such a plan
    // is refused by validation anyway.
    for (const std::string& argument : arguments)
        if (!isWellFormedUtf8(argument))
            return fail("argument not fit for relocation");
    const Result<std::string> self = thisExecutablePath();
    if (!self)
        return std::unexpected(self.error());
    const Result<std::wstring> directory = systemDirectory();
    if (!directory)
        return std::unexpected(directory.error());
    const Result<KernelHandle> caller = openCaller(callerId);
    if (!caller)
        return std::unexpected(caller.error());
    const Result<std::string> parent = relocationParent();
    if (!parent)
        return std::unexpected(parent.error());
    removeStaleRelocationFolders(*parent);
    const Result<std::string> folder = makeRelocationFolder(*parent);
    if (!folder)
        return std::unexpected(folder.error());
    const std::string copy = joinPath(*folder, lastElement(*self));
    // The folder is new and only administrators may write it: the copy is this very file, and
    // nobody else can replace it before it starts.
    if (!::CopyFileW(extendedPath(*self).c_str(), extendedPath(copy).c_str(), TRUE)) {
        const DWORD error = ::GetLastError();
        removeFolder(*folder, copy);
        return failWin32(error);
    }

    std::string line = quoteArgument(copy);
    for (const std::string& argument : arguments)
        line += ' ' + quoteArgument(argument);
    std::wstring writable = widen(line); // CreateProcessW writes into it
    const std::wstring program = widen(copy);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // Suspended until the caller holds its handle: a copy the caller cannot follow never runs.
    // No handle is inherited. Out of the caller's job where the job allows it, as the client
    // starts the helper.
    const auto create = [&](DWORD flags) -> DWORD {
        return ::CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_SUSPENDED, nullptr, directory->c_str(), &startup,
                                &started)
                   ? 0
                   : ::GetLastError();
    };
    DWORD error = create(CREATE_BREAKAWAY_FROM_JOB);
    if (error == ERROR_ACCESS_DENIED)
        error = create(0);
    if (error != 0) {
        removeFolder(*folder, copy);
        return failWin32(error);
    }
    const KernelHandle process(started.hProcess);
    const KernelHandle thread(started.hThread);
    HANDLE remote = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), process.get(), caller->get(), &remote,
                           followAccess, FALSE, 0)) {
        error = ::GetLastError();
        endCopy(started);
        removeFolder(*folder, copy);
        return failWin32(error);
    }
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(remote));
    if (!exitCodeOfRelocatedHandle(value)) {
        closeInCaller(caller->get(), remote);
        endCopy(started);
        removeFolder(*folder, copy);
        return fail("handle value out of range");
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        error = ::GetLastError();
        closeInCaller(caller->get(), remote);
        endCopy(started);
        removeFolder(*folder, copy);
        return failWin32(error);
    }
    // The copy cannot delete its own running file: the folder goes with the next relocation's
    // clean-up, through handles. No deletion at the next restart is asked for
    // (MOVEFILE_DELAY_UNTIL_REBOOT): the system would carry it out by path, as SYSTEM, following
    // whatever then stands there, and once this folder is gone (that clean-up, a disk clean-up
    // tool) any user may make a folder of its name in the Temp folder, with a link named as the
    // copy inside, and have that deletion reach any file. The registration cannot be dropped
    // again when the folder goes, and would only save a leftover folder from waiting for the
    // next elevated update.
    return value;
}

} // namespace updater::platform
