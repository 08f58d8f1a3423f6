#pragma once
// Getting written files onto stable storage. A full flush (FlushFileBuffers) writes a file's data
// and metadata and then flushes the disk's own cache, about 3.5 ms each; the write-out of a
// file's data alone (NtFlushBuffersFileEx with FLUSH_FLAGS_FILE_DATA_ONLY) skips the metadata and
// the cache flush, so many files written out and then one full flush cost about one flush.

#include <string>

#include "error.h"
#include "platform/file_system.h"

namespace updater::platform {

// The data-only write-out of the open file `handle` (a HANDLE), bound from ntdll on first use;
// the Win32 code of the failed call (its NTSTATUS through RtlNtStatusToDosError), or
// ERROR_PROC_NOT_FOUND where ntdll has no NtFlushBuffersFileEx (before Windows 10 1709; Wine 8).
[[nodiscard]] Status writeOutFileData(void* handle);
// Whether writeOutFileData can run here: NtFlushBuffersFileEx is exported by ntdll.
[[nodiscard]] bool fileDataWriteOutExists();
// The name of the file system that holds the open file or directory `handle` ("NTFS", "ReFS",
// "FAT32", ...: GetVolumeInformationByHandleW).
[[nodiscard]] Result<std::string> fileSystemNameOf(void* handle);
// Whether the batch method is as durable as a full flush of each file on that file system: only
// where every change of metadata goes through one journal in order, so that the full flush of a
// file made last writes out the metadata of all made before it (NTFS, ReFS).
[[nodiscard]] bool journalsMetadataInOrder(std::string_view fileSystemName);
// Whether `path` lies on a fixed drive of this machine (GetVolumePathNameW, GetDriveTypeW). A
// network share reports the server's file system name, NTFS, but what its flushes reach is the
// server's and the redirector's business: the batch method is kept to local disks. False when the
// question cannot be answered.
[[nodiscard]] bool onLocalFixedDrive(std::string_view path);

// What the file system uses for the batch method; tests substitute both, because Wine 8 has no
// data-only write-out.
struct FlushSeams {
    bool (*dataWriteOutExists)() = fileDataWriteOutExists;
    Status (*writeOutData)(void* handle) = writeOutFileData;
};

} // namespace updater::platform
