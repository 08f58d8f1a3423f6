#include "platform/win32/ntdll.h"

#include <cstddef>
#include <string>

#include "platform/file_system.h"
#include "platform/win32/wide.h"

namespace updater::platform {

namespace {

// UNICODE_STRING and OBJECT_ATTRIBUTES.
struct CountedString {
    USHORT length; // in bytes, without a terminating zero
    USHORT maximumLength;
    wchar_t* buffer;
};
struct ObjectAttributes {
    ULONG length;
    HANDLE rootDirectory;
    CountedString* objectName;
    ULONG attributes;
    void* securityDescriptor;
    void* securityQualityOfService;
};

// NTAPI is left out: the program is 64-bit only, where there is one calling convention and GCC
// would warn that the attribute is ignored.
using NtCreateFileFunction = LONG(HANDLE* file, ACCESS_MASK access, ObjectAttributes* object,
                                  IoStatusBlock* ioStatus, LARGE_INTEGER* allocationSize,
                                  ULONG attributes, ULONG share, ULONG disposition, ULONG options,
                                  void* extendedAttributes, ULONG extendedAttributesLength);
using NtQueryInformationFileFunction = LONG(HANDLE file, IoStatusBlock* ioStatus, void* information,
                                            ULONG length, ULONG informationClass);
using RtlNtStatusToDosErrorFunction = ULONG(LONG status);
using NtQueryDirectoryFileFunction = LONG(HANDLE file, HANDLE event, void* apcRoutine,
                                          void* apcContext, IoStatusBlock* ioStatus,
                                          void* information, ULONG length, ULONG informationClass,
                                          BOOLEAN returnSingleEntry, CountedString* fileName,
                                          BOOLEAN restartScan);

Procedure<NtCreateFileFunction> ntCreateFile{L"ntdll.dll", "NtCreateFile"};
Procedure<NtQueryInformationFileFunction> ntQueryInformationFile{L"ntdll.dll",
                                                                 "NtQueryInformationFile"};
Procedure<RtlNtStatusToDosErrorFunction> rtlNtStatusToDosError{L"ntdll.dll",
                                                               "RtlNtStatusToDosError"};
Procedure<NtQueryDirectoryFileFunction> ntQueryDirectoryFile{L"ntdll.dll", "NtQueryDirectoryFile"};

// STATUS_NO_SUCH_FILE and STATUS_NO_MORE_FILES: no entry matched.
constexpr LONG noSuchFile = static_cast<LONG>(0xC000000F);
constexpr LONG noMoreFiles = static_cast<LONG>(0x80000006);

} // namespace

Error errorOfStatus(LONG status) {
    const Result<RtlNtStatusToDosErrorFunction*> toWin32 = rtlNtStatusToDosError.get();
    if (!toWin32)
        return Error::win32(ERROR_GEN_FAILURE);
    return Error::win32((*toWin32)(status));
}

Result<std::uint64_t> fileIndexOf(HANDLE handle) {
    const Result<NtQueryInformationFileFunction*> query = ntQueryInformationFile.get();
    if (!query)
        return std::unexpected(query.error());
    IoStatusBlock ioStatus{};
    LARGE_INTEGER index{}; // FILE_INTERNAL_INFORMATION holds the index alone
    const LONG status = (*query)(handle, &ioStatus, &index, sizeof index, fileInternalInformation);
    if (status < 0)
        return std::unexpected(errorOfStatus(status));
    return static_cast<std::uint64_t>(index.QuadPart);
}

Result<ListedEntry> listedEntry(HANDLE directory, std::string_view name) {
    // The listing matches its mask as a pattern, with the DOS wildcards too.
    if (!isEntryName(name) || name.find_first_of("*?<>\"") != std::string_view::npos)
        return failWin32(ERROR_INVALID_NAME);
    const Result<NtQueryDirectoryFileFunction*> query = ntQueryDirectoryFile.get();
    if (!query)
        return std::unexpected(query.error());
    std::wstring mask = widen(name);
    if (mask.size() > 255)
        return failWin32(ERROR_FILENAME_EXCED_RANGE);
    const auto bytes = static_cast<USHORT>(mask.size() * sizeof(wchar_t));
    CountedString fileName{bytes, bytes, mask.data()};
    // One entry: its record and a name of at most 255 units.
    alignas(8) std::byte buffer[sizeof(IdFullDirectoryInformation) + 256 * sizeof(wchar_t)];
    IoStatusBlock ioStatus{};
    const LONG status =
        (*query)(directory, nullptr, nullptr, nullptr, &ioStatus, buffer, sizeof buffer,
                 fileIdFullDirectoryInformation, TRUE, &fileName, TRUE);
    if (status == noSuchFile || status == noMoreFiles)
        return failWin32(ERROR_FILE_NOT_FOUND);
    if (status < 0)
        return std::unexpected(errorOfStatus(status));
    const auto& entry = *reinterpret_cast<const IdFullDirectoryInformation*>(buffer);
    return ListedEntry{
        narrow(std::wstring_view(entry.fileName, entry.fileNameLength / sizeof(wchar_t))),
        entry.fileAttributes, static_cast<std::uint64_t>(entry.fileId.QuadPart)};
}

Result<FileHandle> openRelative(HANDLE directory, std::string_view name, ACCESS_MASK access,
                                ULONG share, ULONG options) {
    // An empty name would open the directory itself, a separator or ".." another place, and a
    // colon a stream of the entry: only one plain element names a child.
    if (!isEntryName(name))
        return failWin32(ERROR_INVALID_NAME);
    const Result<NtCreateFileFunction*> create = ntCreateFile.get();
    if (!create)
        return std::unexpected(create.error());
    std::wstring wide = widen(name);
    // The counted string holds at most 32767 UTF-16 units; a name has at most 255.
    if (wide.size() > 0x7FFF)
        return failWin32(ERROR_FILENAME_EXCED_RANGE);
    const auto bytes = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    CountedString objectName{bytes, bytes, wide.data()};
    // Names compare without case, as the Win32 functions open them. No security descriptor is
    // given (the entry exists) and none of its quality; the handle is not inheritable (no
    // OBJ_INHERIT).
    ObjectAttributes object{sizeof object,         directory, &objectName,
                            objectCaseInsensitive, nullptr,   nullptr};
    IoStatusBlock ioStatus{};
    HANDLE opened = nullptr;
    // SYNCHRONIZE goes with synchronous I/O: ReadFile and the information calls then wait for
    // their answer as on a handle from CreateFileW.
    const LONG status = (*create)(
        &opened, access | SYNCHRONIZE, &object, &ioStatus, nullptr, 0, share, createDispositionOpen,
        options | createOpenReparsePoint | createSynchronousIoNonAlert, nullptr, 0);
    if (status < 0)
        return std::unexpected(errorOfStatus(status));
    return FileHandle(opened);
}

} // namespace updater::platform
