#include "platform/win32/run_lock.h"

#include <chrono>
#include <optional>

#include "platform/file_system.h"
#include "platform/win32/clock_win32.h"
#include "platform/win32/file_system_win32.h"
#include "platform/win32/handle.h"
#include "platform/win32/relocate_win32.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater::platform {
namespace {

// A moment's open by a reader (the client library looking) refuses a take-over for as long: it
// is tried again this often, this far apart.
constexpr int takeOverAttempts = 4;
constexpr std::chrono::milliseconds takeOverPause{25};

// What stands at the name, read through a handle that opens the entry as itself and disturbs
// nobody (attributes only, every sharing mode).
struct Standing {
    DWORD attributes = 0;
    std::uint64_t size = 0;
    DWORD links = 0;
    FileIdentity identity;
};

Result<Standing> lookAt(const std::wstring& path) {
    const FileHandle handle(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    if (!handle.valid())
        return failWin32(::GetLastError());
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information))
        return failWin32(::GetLastError());
    return Standing{information.dwFileAttributes,
                    (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
                    information.nNumberOfLinks,
                    FileIdentity{information.dwVolumeSerialNumber,
                                 (std::uint64_t{information.nFileIndexHigh} << 32) |
                                     information.nFileIndexLow}};
}

bool isDirectory(const Standing& standing) {
    return (standing.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What a helper leaves when its machine stops before the system could delete its lock: a hidden
// file of no bytes and one name, or a hidden directory (empty: checked once it is held); never a
// link or a junction.
bool looksLikeALock(const Standing& standing) {
    if ((standing.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (standing.attributes & FILE_ATTRIBUTE_HIDDEN) == 0)
        return false;
    return isDirectory(standing) || (standing.size == 0 && standing.links <= 1);
}

bool signShown(const FileIdentity& identity, bool& accessDenied) {
    const KernelHandle mutex(
        ::OpenMutexW(SYNCHRONIZE, FALSE, widen(lockSignName(identity)).c_str()));
    accessDenied = !mutex.valid() && ::GetLastError() == ERROR_ACCESS_DENIED;
    return mutex.valid() || accessDenied;
}

// The sign beside a held lock, named from the held lock's identity, never inherited. A sign that
// cannot be made only leaves readers without it: they then take the lock for some other
// program's.
KernelHandle showSign(HANDLE held) {
    const Result<FileIdentity> identity = identityOfOpenFile(held);
    if (!identity)
        return {};
    return KernelHandle(::CreateMutexW(nullptr, FALSE, widen(lockSignName(*identity)).c_str()));
}

// Deleted when the last handle goes: the system closes it when the process ends, however it ends.
Status deleteOnClose(HANDLE held) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(held, FileDispositionInfo, &disposition, sizeof disposition))
        return failWin32(::GetLastError());
    return {};
}

// A lock made new: a file (CREATE_NEW: never what stands there), or where this user may not make
// files in the folder, a directory. Both opened without sharing, hidden, deleted on close.
// Not inheritable: a child of the helper (the new version) must not keep the lock alive.
Result<FileHandle> makeLock(const std::wstring& path, LockForm form, bool& exists) {
    LockDescriptor descriptor = lockDescriptor();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data(), FALSE};
    exists = false;
    if (form == LockForm::fileOrDirectory) {
        FileHandle file(::CreateFileW(
            path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
            nullptr));
        if (file.valid())
            return file;
        const DWORD error = ::GetLastError();
        exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        if (error != ERROR_ACCESS_DENIED)
            return failWin32(error);
    }
    if (!::CreateDirectoryW(path.c_str(), &attributes)) {
        const DWORD error = ::GetLastError();
        exists = error == ERROR_ALREADY_EXISTS;
        return failWin32(error);
    }
    (void)::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN);
    FileHandle directory(
        ::CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!directory.valid()) {
        const DWORD error = ::GetLastError();
        (void)::RemoveDirectoryW(path.c_str());
        return failWin32(error);
    }
    if (Status marked = deleteOnClose(directory.get()); !marked) {
        directory.reset();
        (void)::RemoveDirectoryW(path.c_str());
        return std::unexpected(marked.error());
    }
    return directory;
}

// Whether a held directory lock holds nothing.
bool isEmptyDirectory(HANDLE directory) {
    alignas(8) std::byte buffer[4096];
    if (!::GetFileInformationByHandleEx(directory, FileIdBothDirectoryRestartInfo, buffer,
                                        sizeof buffer))
        return false;
    for (auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer);;) {
        const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..")
            return false;
        if (entry->NextEntryOffset == 0)
            break;
        entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
            reinterpret_cast<const std::byte*>(entry) + entry->NextEntryOffset);
    }
    return !::GetFileInformationByHandleEx(directory, FileIdBothDirectoryInfo, buffer,
                                           sizeof buffer) &&
           ::GetLastError() == ERROR_NO_MORE_FILES;
}

// A lock a helper left, taken over: opened as itself without sharing, checked to be the entry
// that was looked at and still one a helper leaves, and only then marked for deletion on close.
Result<HeldLock> takeOver(const std::wstring& path, const Standing& standing) {
    for (int attempt = 1;; ++attempt) {
        FileHandle held(
            ::CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!held.valid()) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_SHARING_VIOLATION)
                return failWin32(error);
            bool accessDenied = false;
            if (signShown(standing.identity, accessDenied))
                return fail(lockHeldByAnotherRunMessage);
            if (attempt == takeOverAttempts)
                return fail(lockHeldByAnotherProgramMessage);
            sleepFor(takeOverPause);
            continue;
        }
        const Result<FileIdentity> identity = identityOfOpenFile(held.get());
        if (!identity || *identity != standing.identity)
            return fail(notALockMessage); // something else came in between: it stays
        LARGE_INTEGER size{};
        if (isDirectory(standing) ? !isEmptyDirectory(held.get())
                                  : !::GetFileSizeEx(held.get(), &size) || size.QuadPart != 0)
            return fail(notALockMessage);
        if (Status marked = deleteOnClose(held.get()); !marked)
            return std::unexpected(marked.error());
        KernelHandle sign = showSign(held.get());
        return HeldLock{std::move(held), std::move(sign)};
    }
}

} // namespace

LockDescriptor lockDescriptor() {
    // Little-endian throughout, but for each SID's authority: six bytes, big-endian.
    constexpr std::uint32_t fullControl = 0x001F01FF; // FILE_ALL_ACCESS, "FA"
    // SE_SELF_RELATIVE, SE_DACL_PROTECTED ("P"), SE_DACL_PRESENT.
    constexpr std::uint16_t control = 0x8000 | 0x1000 | 0x0004;
    LockDescriptor bytes{};
    std::size_t at = 0;
    const auto put = [&](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes[at++] = static_cast<std::byte>(value >> (8 * i));
    };
    // SECURITY_DESCRIPTOR_RELATIVE: revision, padding, control; no owner, group or system
    // list; the access list right after it.
    put(1, 1);
    put(0, 1);
    put(control, 2);
    for (int absent = 0; absent < 3; ++absent)
        put(0, 4);
    put(20, 4);
    // ACL: revision, padding, size, entries, padding.
    put(2, 1);
    put(0, 1);
    put(bytes.size() - 20, 2);
    put(3, 2);
    put(0, 2);
    // SYSTEM (S-1-5-18), Administrators (S-1-5-32-544), OWNER RIGHTS (S-1-3-4).
    const struct {
        std::uint8_t authority;
        std::uint8_t count;
        std::uint32_t subAuthorities[2];
    } sids[] = {{5, 1, {18, 0}}, {5, 2, {32, 544}}, {3, 1, {4, 0}}};
    for (const auto& sid : sids) {
        // ACCESS_ALLOWED_ACE_TYPE, no inheritance, size; the rights; the SID.
        put(0, 1);
        put(0, 1);
        put(4 + 4 + 8 + 4 * sid.count, 2);
        put(fullControl, 4);
        put(1, 1);
        put(sid.count, 1);
        put(0, 5);
        put(sid.authority, 1);
        for (std::uint8_t i = 0; i < sid.count; ++i)
            put(sid.subAuthorities[i], 4);
    }
    return bytes;
}

Result<HeldLock> takeLock(std::string_view path, LockForm form) {
    const std::wstring wide = extendedPath(path);
    // A few rounds at most: what stands there may go between the make and the look.
    for (int round = 0; round < 3; ++round) {
        bool exists = false;
        Result<FileHandle> made = makeLock(wide, form, exists);
        if (made) {
            KernelHandle sign = showSign(made->get());
            return HeldLock{std::move(*made), std::move(sign)};
        }
        if (!exists)
            return std::unexpected(made.error());
        const Result<Standing> standing = lookAt(wide);
        if (!standing) {
            if (standing.error() == Error::win32(ERROR_FILE_NOT_FOUND))
                continue;
            return std::unexpected(standing.error());
        }
        if (!looksLikeALock(*standing))
            return fail(notALockMessage);
        return takeOver(wide, *standing);
    }
    return fail(lockHeldByAnotherProgramMessage);
}

Status holdLockFile(std::string_view path, LockForm form) {
    Result<HeldLock> held = takeLock(path, form);
    if (!held)
        return std::unexpected(held.error());
    // Both held until the process ends, which closes them however it ends.
    (void)held->lock.release();
    (void)held->sign.release();
    return {};
}

Result<LockState> lockStateOf(std::string_view path) {
    const std::wstring wide = extendedPath(path);
    const Result<Standing> standing = lookAt(wide);
    if (!standing) {
        if (standing.error() == Error::win32(ERROR_FILE_NOT_FOUND) ||
            standing.error() == Error::win32(ERROR_PATH_NOT_FOUND))
            return LockState::free;
        return std::unexpected(standing.error());
    }
    if (!looksLikeALock(*standing))
        return LockState::notALock;
    // Held is what does not open now: a mutex of the lock's name alone anyone may make.
    const FileHandle opened(::CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (opened.valid())
        return LockState::free;
    const DWORD error = ::GetLastError();
    bool accessDenied = false;
    const bool sign = signShown(standing->identity, accessDenied);
    if (error == ERROR_SHARING_VIOLATION)
        return sign ? LockState::heldByHelper : LockState::heldByOther;
    if (error == ERROR_ACCESS_DENIED)
        return sign ? LockState::heldByHelper : LockState::free;
    if (error == ERROR_FILE_NOT_FOUND)
        return LockState::free;
    return failWin32(error);
}

} // namespace updater::platform
