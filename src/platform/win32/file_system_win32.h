#pragma once
// The FileSystem interface over Win32. Every path passes through extendedPath, so absolute paths
// past 260 characters and names outside ASCII reach the W functions intact; every handle is owned
// by an RAII wrapper, and every error is GetLastError read right after the failing call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32/flush_win32.h"

namespace updater {

class Win32FileSystem final : public FileSystem {
  public:
    explicit Win32FileSystem(platform::FlushSeams flushSeams = {}) : flushSeams_(flushSeams) {}

    Result<std::string> fullPath(std::string_view path) override;
    Result<std::string> longPath(std::string_view path) override;
    // The parent opened and asked for the one name (platform::listedEntry), as FindFirstFileExW
    // does, with the index the listing gives.
    Result<std::string> longName(std::string_view path,
                                 std::optional<std::uint64_t>* index) override;
    Result<FileIdentity> identityOf(std::string_view path) override;
    // FileInternalInformation through the handle identityOf would open (platform::fileIndexOf).
    Result<std::uint64_t> fileIndexOf(std::string_view path) override;
    Result<FileKind> statusFollowingLinks(std::string_view path) override;
    Result<EntryAttributes> attributesOf(std::string_view path) override;
    Result<std::vector<DirectoryEntry>> listDirectory(std::string_view path) override;
    Status createDirectories(std::string_view path) override;
    Status createDirectory(std::string_view path) override;
    Result<std::unique_ptr<WritableFile>> createOrTruncate(std::string_view path) override;
    Result<std::unique_ptr<WritableFile>> createNew(std::string_view path, bool readOnly) override;
    Result<std::unique_ptr<ReadableFile>> openForReading(std::string_view path) override;
    // CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT; every child is then opened relative to the
    // handle, NtCreateFile with it as the root directory.
    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view path,
                                                           DirectoryAccess access) override;
    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) override;
    Status removePath(std::string_view path) override;
    Status removeTree(std::string_view path) override;
    Status rename(std::string_view from, std::string_view to, Replace replace) override;
    std::uint32_t currentProcessId() override;
    // FlushMethod::batch where the data-only write-out exists and the volume under `path` is
    // NTFS or ReFS; FlushMethod::eachFile otherwise, and when the volume cannot be asked.
    FlushMethod flushMethodFor(std::string_view path) override;

  private:
    platform::FlushSeams flushSeams_;
};

namespace platform {
// The identity of the file behind an open handle (a HANDLE): what identityOf gives for its path,
// read through the handle itself, so that it is the file whose bytes came through it.
[[nodiscard]] Result<FileIdentity> identityOfOpenFile(void* handle);
} // namespace platform

} // namespace updater
