#include "platform/win32/flush_win32.h"

#include <array>
#include <cwchar>

#include "platform/win32/ntdll.h"
#include "platform/win32/procedure.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater::platform {

namespace {

// NTAPI is left out: the program is 64-bit only, where there is one calling convention and GCC
// would warn that the attribute is ignored.
using NtFlushBuffersFileExFunction = LONG(HANDLE file, ULONG flags, void* parameters,
                                          ULONG parametersSize, IoStatusBlock* ioStatus);

// Only the file's data, from the system's cache to the disk; no metadata, no cache flush of the
// disk (ntifs.h: FLUSH_FLAGS_FILE_DATA_ONLY).
constexpr ULONG flushFlagsFileDataOnly = 0x1;

Procedure<NtFlushBuffersFileExFunction> ntFlushBuffersFileEx{L"ntdll.dll", "NtFlushBuffersFileEx"};

} // namespace

bool fileDataWriteOutExists() {
    return ntFlushBuffersFileEx.get().has_value();
}

Status writeOutFileData(void* handle) {
    const Result<NtFlushBuffersFileExFunction*> flushFile = ntFlushBuffersFileEx.get();
    if (!flushFile)
        return std::unexpected(flushFile.error());
    IoStatusBlock ioStatus{};
    const LONG status =
        (*flushFile)(static_cast<HANDLE>(handle), flushFlagsFileDataOnly, nullptr, 0, &ioStatus);
    // Success and informational codes are not negative (NT_SUCCESS).
    if (status >= 0)
        return {};
    return std::unexpected(errorOfStatus(status));
}

Result<std::string> fileSystemNameOf(void* handle) {
    // MAX_PATH + 1 is what the documentation asks for the file system's name.
    std::array<wchar_t, MAX_PATH + 1> name{};
    if (!::GetVolumeInformationByHandleW(static_cast<HANDLE>(handle), nullptr, 0, nullptr, nullptr,
                                         nullptr, name.data(), static_cast<DWORD>(name.size())))
        return failWin32(::GetLastError());
    return narrow(std::wstring_view(name.data()));
}

bool journalsMetadataInOrder(std::string_view fileSystemName) {
    return fileSystemName == "NTFS" || fileSystemName == "ReFS";
}

bool onLocalFixedDrive(std::string_view path) {
    const std::wstring wide = widen(path);
    std::wstring volume(wide.size() + 2, L'\0');
    if (!::GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        return false;
    volume.resize(std::wcslen(volume.c_str()));
    return ::GetDriveTypeW(volume.c_str()) == DRIVE_FIXED;
}

} // namespace updater::platform
