#pragma once
// The few native procedures the platform layer needs from ntdll, bound by name on first use, and
// their records spelled out as winternl.h has them (win32_numbers_check.cpp compares them), so
// that no native header comes into the layer.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/win32/handle.h"
#include "platform/win32/procedure.h"
#include "platform/win32/win32.h"

namespace updater::platform {

// IO_STATUS_BLOCK.
struct IoStatusBlock {
    union {
        LONG status;
        void* pointer;
    };
    ULONG_PTR information;
};

// NtCreateFile's options and the object attribute it is given (winternl.h).
inline constexpr ULONG objectCaseInsensitive = 0x40;        // OBJ_CASE_INSENSITIVE
inline constexpr ULONG createDispositionOpen = 0x1;         // FILE_OPEN
inline constexpr ULONG createDirectoryFile = 0x1;           // FILE_DIRECTORY_FILE
inline constexpr ULONG createSynchronousIoNonAlert = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
inline constexpr ULONG createOpenReparsePoint = 0x00200000; // FILE_OPEN_REPARSE_POINT

// NtQueryInformationFile's class of the file's index alone (FILE_INFORMATION_CLASS).
inline constexpr ULONG fileInternalInformation = 6; // FileInternalInformation
// NtQueryDirectoryFile's class of an entry's name, attributes and index, and its record
// (FILE_ID_FULL_DIR_INFORMATION) up to the name's first unit.
inline constexpr ULONG fileIdFullDirectoryInformation = 38; // FileIdFullDirectoryInformation
struct IdFullDirectoryInformation {
    ULONG nextEntryOffset;
    ULONG fileIndex; // the entry's place in the listing, not its index
    LARGE_INTEGER creationTime;
    LARGE_INTEGER lastAccessTime;
    LARGE_INTEGER lastWriteTime;
    LARGE_INTEGER changeTime;
    LARGE_INTEGER endOfFile;
    LARGE_INTEGER allocationSize;
    ULONG fileAttributes;
    ULONG fileNameLength; // in bytes
    ULONG eaSize;
    LARGE_INTEGER fileId;
    WCHAR fileName[1];
};

// The file index of what the handle holds (FileInternalInformation: the index
// GetFileInformationByHandle reports too, without the volume's serial number, whose look-up
// GetFileInformationByHandle adds to every call: under Wine it walks up the file's path, about
// 0.6 ms at 10 levels and 7 ms at 400).
[[nodiscard]] Result<std::uint64_t> fileIndexOf(HANDLE handle);

// What a directory's listing says of one entry (NtQueryDirectoryFile with
// FileIdFullDirectoryInformation): its name as listed, its attributes as they are (a link's or a
// junction's own) and its file index (the one its own handle gives, where it is no link or
// junction: NTFS, ReFS and Wine alike report the one number both ways).
struct ListedEntry {
    std::string name;
    DWORD attributes = 0;
    std::uint64_t fileIndex = 0;
};
// The entry of the open directory `directory` that `name` names (one element, its long or its 8.3
// name in any case), as FindFirstFileExW finds it: a name is matched, never a pattern (a text with
// a wildcard of either kind, * ? < > ", is ERROR_INVALID_NAME). ERROR_FILE_NOT_FOUND when the
// directory holds none; else the Win32 code of the query's status.
[[nodiscard]] Result<ListedEntry> listedEntry(HANDLE directory, std::string_view name);

// The Win32 code of an NTSTATUS that is a failure (RtlNtStatusToDosError), as the Win32 functions
// would have set it; ERROR_GEN_FAILURE should ntdll lack even that export.
[[nodiscard]] Error errorOfStatus(LONG status);

// Opens the entry `name`, one element, relative to the open directory `directory` as itself
// (FILE_OPEN_REPARSE_POINT: a link or junction is opened, never followed), with `access` and the
// sharing `share`, and `options` such as FILE_DIRECTORY_FILE. The handle is synchronous and not
// inherited. ERROR_INVALID_NAME for anything but one plain element (isEntryName); else the
// Win32 code of NtCreateFile's status.
[[nodiscard]] Result<FileHandle> openRelative(HANDLE directory, std::string_view name,
                                              ACCESS_MASK access, ULONG share, ULONG options);

} // namespace updater::platform
