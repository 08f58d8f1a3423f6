// The FileSystem interface over Win32. Every path passes through extendedPath, so absolute paths
// past 260 characters and names outside ASCII reach the W functions intact; every handle is owned
// by an RAII wrapper, and every error is GetLastError read right after the failing call.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/file_system_win32.h"

#include "plan/windows_path.h"
#include "platform/entry_kind.h"
#include "platform/tree_removal.h"
#include "platform/win32/handle.h"
#include "platform/win32/ntdll.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater {

namespace {

using platform::extendedPath;
using platform::FileHandle;
using platform::FindHandle;

// One ReadFile/WriteFile moves at most a DWORD's worth; stay well below it.
constexpr std::size_t largestTransfer = std::size_t{1} << 30;

// Closes the file and reports CloseHandle's error; a second close is an error of its own
// rather than a close of the sentinel value.
Status closeOnce(FileHandle& handle) {
    if (!handle.valid())
        return failWin32(ERROR_INVALID_HANDLE);
    if (!::CloseHandle(handle.release()))
        return failWin32(::GetLastError());
    return {};
}

[[nodiscard]] Result<FILE_ATTRIBUTE_TAG_INFO> attributeTagInfo(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
        return failWin32(::GetLastError());
    return info;
}

// The volume an entry opened relative to a held directory lies on is the directory's: opened as
// itself, even a mount point is its own reparse point on that volume, never the volume it names.
// So only a handle opened by path asks for the volume's serial number; its children take it, and
// read their own file index alone (fileIndexOf), which costs nothing where the serial's look-up
// is dear.
using KnownVolume = std::optional<std::uint32_t>;

// What the handle holds: attributes and tag as they are, and its identity. The tag is kept only
// where the attributes say there is a reparse point.
[[nodiscard]] Result<EntryInformation> informationOf(HANDLE handle, KnownVolume volume) {
    const Result<FILE_ATTRIBUTE_TAG_INFO> tag = attributeTagInfo(handle);
    if (!tag)
        return std::unexpected(tag.error());
    EntryInformation information;
    information.attributes.attributes = tag->FileAttributes;
    if (tag->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        information.attributes.reparseTag = tag->ReparseTag;
    if (volume) {
        const Result<std::uint64_t> index = platform::fileIndexOf(handle);
        if (!index)
            return std::unexpected(index.error());
        information.identity = FileIdentity{*volume, *index};
        return information;
    }
    const Result<FileIdentity> identity = platform::identityOfOpenFile(handle);
    if (!identity)
        return std::unexpected(identity.error());
    information.identity = *identity;
    return information;
}

class Win32ReadableFile final : public ReadableFile {
  public:
    explicit Win32ReadableFile(FileHandle handle, KnownVolume volume = std::nullopt)
        : handle_(std::move(handle)), volume_(volume) {}

    Result<std::size_t> read(std::span<std::byte> buffer) override {
        const auto wanted = static_cast<DWORD>(std::min(buffer.size(), largestTransfer));
        DWORD got = 0;
        if (!::ReadFile(handle_.get(), buffer.data(), wanted, &got, nullptr))
            return failWin32(::GetLastError());
        return got;
    }

    Result<std::uint64_t> size() override {
        LARGE_INTEGER length{};
        if (!::GetFileSizeEx(handle_.get(), &length))
            return failWin32(::GetLastError());
        return static_cast<std::uint64_t>(length.QuadPart);
    }

    Result<EntryInformation> information() override {
        return informationOf(handle_.get(), volume_);
    }

    Status close() override { return closeOnce(handle_); }

  private:
    FileHandle handle_;
    KnownVolume volume_;
};

class Win32WritableFile final : public WritableFile {
  public:
    Win32WritableFile(FileHandle handle, Status (*dataWriteOut)(void* handle))
        : handle_(std::move(handle)), writeOutData_(dataWriteOut) {}

    Status write(std::span<const std::byte> bytes) override {
        while (!bytes.empty()) {
            const auto wanted = static_cast<DWORD>(std::min(bytes.size(), largestTransfer));
            DWORD written = 0;
            if (!::WriteFile(handle_.get(), bytes.data(), wanted, &written, nullptr))
                return failWin32(::GetLastError());
            // A synchronous write to a disk file that reports success but moved nothing would
            // loop forever; stop with the code Windows uses for a failed write.
            if (written == 0)
                return failWin32(ERROR_WRITE_FAULT);
            bytes = bytes.subspan(written);
        }
        return {};
    }

    Status flush() override {
        if (!::FlushFileBuffers(handle_.get()))
            return failWin32(::GetLastError());
        return {};
    }

    Status writeOutData() override { return writeOutData_(handle_.get()); }

    // CloseHandle's own error is the last chance to hear of a failed write-back.
    Status close() override { return closeOnce(handle_); }

  private:
    FileHandle handle_;
    Status (*writeOutData_)(void* handle);
};

bool isNotFound(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Opens for nothing but reading attributes, with full sharing, so no other process is disturbed
// and no device is opened for data (a console or pipe could block on a data open).
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all.
[[nodiscard]] Result<FileHandle> openForAttributes(std::string_view path, DWORD extraFlags) {
    FileHandle handle(::CreateFileW(extendedPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | extraFlags,
                                    nullptr));
    if (!handle.valid())
        return failWin32(::GetLastError());
    return handle;
}

// DeleteFileW refuses a file with FILE_ATTRIBUTE_READONLY (error 5); clearing the attribute is
// the documented way to delete it. `attributes` are the file's as just read.
[[nodiscard]] Status clearReadOnlyAndDelete(const std::wstring& path, DWORD attributes) {
    const DWORD cleared = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (!::SetFileAttributesW(path.c_str(), cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared))
        return failWin32(::GetLastError());
    if (!::DeleteFileW(path.c_str()))
        return failWin32(::GetLastError());
    return {};
}

// Whether a failed DeleteFileW may be retried with the read-only attribute cleared: only for a
// file that really carries it.
bool isReadOnlyFile(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & FILE_ATTRIBUTE_READONLY);
}

// The search pattern for everything in a directory; a root such as \\?\C:\ already ends in one.
std::wstring searchPattern(std::string_view directory) {
    std::wstring pattern = extendedPath(directory);
    if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/'))
        pattern.push_back(L'\\');
    pattern.push_back(L'*');
    return pattern;
}

[[nodiscard]] Result<std::vector<DirectoryEntry>> listEntries(std::string_view directory) {
    WIN32_FIND_DATAW data{};
    // FindExInfoBasic skips the short 8.3 name nobody here needs; LARGE_FETCH asks for bigger
    // batches per kernel call.
    FindHandle find(::FindFirstFileExW(searchPattern(directory).c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid())
        return failWin32(::GetLastError());
    std::vector<DirectoryEntry> entries;
    for (;;) {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") {
            DirectoryEntry entry;
            entry.name = platform::narrow(name);
            entry.attributes.attributes = data.dwFileAttributes;
            // The tag is only filled in for reparse points; elsewhere dwReserved0 is undefined.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                entry.attributes.reparseTag = data.dwReserved0;
            entries.push_back(std::move(entry));
        }
        if (!::FindNextFileW(find.get(), &data)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES)
                return entries;
            return failWin32(error);
        }
    }
}

// --- handles ---------------------------------------------------------------------------------

// Every handle of a held directory shares everything: holding one keeps no other program from
// reading, writing, renaming or removing the directory, and what it reaches stays the same all
// the same. A file opened to be read shares reading alone, so that nobody can change its bytes,
// cut it, rename or delete it while they are read (and a file open for writing elsewhere cannot
// be opened: ERROR_SHARING_VIOLATION).
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD shareReadOnly = FILE_SHARE_READ;
// Removal takes DELETE and, for a read-only entry, FILE_WRITE_ATTRIBUTES to clear the attribute
// through the same handle.
constexpr DWORD removalAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

DWORD directoryAccess(DirectoryAccess access) {
    const DWORD listing = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    return access == DirectoryAccess::remove ? listing | removalAccess : listing;
}

// Deletes what the handle holds, itself: a link or junction opened as itself goes as itself. The
// name goes when the last handle to it is closed. FileDispositionInfo, since the Ex form that
// would ignore the read-only attribute is not there on every system (Wine 8: error 87); a
// read-only entry refuses it with ERROR_ACCESS_DENIED, so the attribute is cleared through the
// same handle, and the entry asked again. Nothing is ever looked up by path.
[[nodiscard]] Status deleteHeld(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED)
        return failWin32(error);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
        return failWin32(error);
    // Times of zero leave the entry's times as they are; only settable attributes go back.
    FILE_BASIC_INFO cleared{};
    cleared.FileAttributes =
        basic.FileAttributes &
        ~DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT};
    if (cleared.FileAttributes == 0)
        cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &cleared, sizeof cleared))
        return failWin32(::GetLastError());
    if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition))
        return failWin32(::GetLastError());
    return {};
}

// One complete listing through the handle: FileIdBothDirectoryRestartInfo starts from the first
// entry whatever an earlier listing through the handle left, FileIdBothDirectoryInfo goes on
// until ERROR_NO_MORE_FILES. Each entry comes with its file id, which is the file index its own
// handle reports (Wine too), and, for a reparse point, its tag where the extended attributes'
// size would be.
[[nodiscard]] Result<std::vector<DirectoryEntry>> listHeld(HANDLE directory) {
    // 64 KiB holds many entries per call; aligned as the records are.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    std::vector<DirectoryEntry> entries;
    for (;;) {
        if (!::GetFileInformationByHandleEx(directory, kind, buffer.data(), bytes)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES)
                return entries;
            return failWin32(error);
        }
        kind = FileIdBothDirectoryInfo;
        const auto* record = reinterpret_cast<const std::byte*>(buffer.data());
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                DirectoryEntry entry;
                entry.name = platform::narrow(name);
                entry.attributes.attributes = info->FileAttributes;
                if (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                    entry.attributes.reparseTag = info->EaSize;
                entry.fileIndex = static_cast<std::uint64_t>(info->FileId.QuadPart);
                entries.push_back(std::move(entry));
            }
            if (info->NextEntryOffset == 0)
                break;
            record += info->NextEntryOffset;
        }
    }
}

class Win32DirectoryHandle final : public DirectoryHandle {
  public:
    Win32DirectoryHandle(FileHandle handle, KnownVolume volume)
        : handle_(std::move(handle)), volume_(volume) {}

    Result<EntryInformation> information() override {
        const Result<EntryInformation> information = informationOf(handle_.get(), volume_);
        if (information)
            volume_ = information->identity.volumeSerial;
        return information;
    }

    Result<std::vector<DirectoryEntry>> list() override { return listHeld(handle_.get()); }

    Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::string_view name,
                                                           DirectoryAccess access) override {
        // FILE_DIRECTORY_FILE: a file there fails with STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY.
        Result<FileHandle> child = platform::openRelative(
            handle_.get(), name, directoryAccess(access), shareAll, platform::createDirectoryFile);
        if (!child)
            return std::unexpected(child.error());
        return std::make_unique<Win32DirectoryHandle>(std::move(*child), volume());
    }

    Result<std::unique_ptr<ReadableFile>> openFile(std::string_view name) override {
        // No FILE_NON_DIRECTORY_FILE: a directory or junction found there is opened too, so that
        // the caller learns what stands there from the handle rather than from a bare access
        // denied (STATUS_FILE_IS_A_DIRECTORY's code).
        Result<FileHandle> child =
            platform::openRelative(handle_.get(), name, GENERIC_READ, shareReadOnly, 0);
        if (!child)
            return std::unexpected(child.error());
        return std::make_unique<Win32ReadableFile>(std::move(*child), volume());
    }

    Status remove(std::string_view name) override {
        Result<FileHandle> child =
            platform::openRelative(handle_.get(), name, removalAccess, shareAll, 0);
        if (!child)
            return std::unexpected(child.error());
        return deleteHeld(child->get());
    }

    Status removeSelf() override { return deleteHeld(handle_.get()); }

  private:
    // The serial number of the directory's volume, asked for once if it is not known yet.
    KnownVolume volume() {
        if (!volume_) {
            if (const Result<FileIdentity> identity = platform::identityOfOpenFile(handle_.get()))
                volume_ = identity->volumeSerial;
        }
        return volume_;
    }

    FileHandle handle_;
    KnownVolume volume_;
};

// The entry at the path as itself (OPEN_REPARSE_POINT; BACKUP_SEMANTICS lets a directory open at
// all), and what it is, read from the handle.
struct OpenedByPath {
    FileHandle handle;
    FILE_ATTRIBUTE_TAG_INFO tag;
};
[[nodiscard]] Result<OpenedByPath> openAsItself(std::string_view path, DWORD access, DWORD share) {
    FileHandle handle(
        ::CreateFileW(extendedPath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid())
        return failWin32(::GetLastError());
    const Result<FILE_ATTRIBUTE_TAG_INFO> tag = attributeTagInfo(handle.get());
    if (!tag)
        return std::unexpected(tag.error());
    return OpenedByPath{std::move(handle), *tag};
}

[[nodiscard]] Status createOneLevel(const std::string& level) {
    const std::wstring wide = extendedPath(level);
    if (::CreateDirectoryW(wide.c_str(), nullptr))
        return {};
    const DWORD error = ::GetLastError();
    // ERROR_ALREADY_EXISTS, or ERROR_ACCESS_DENIED at a root or a directory one may not
    // write to: fine exactly when a directory stands there.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    return failWin32(error);
}

} // namespace

Result<std::string> Win32FileSystem::fullPath(std::string_view path) {
    // A lexical operation: the text goes in as given, since a \\?\ prefix would switch the
    // resolution off and leak into the result. The W function has no length limit; ask for
    // the size, then grow until the result fits (the working directory may change between).
    const std::wstring wide = platform::widen(path);
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                                buffer.data(), nullptr);
        if (length == 0) {
            // The empty text fails with last error 0: still an error, carried as code 0.
            return failWin32(::GetLastError());
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return platform::narrow(buffer);
        }
        buffer.resize(length); // includes the terminating zero
    }
}

namespace {

// The name under which the directory lists the entry `path` (the long name of an 8.3 one):
// FindFirstFileExW of a name matches the long name and the 8.3 name alike and answers with the
// long one. `element` is the path's last element, as given.
Result<std::string> listedName(const std::string& path, std::string_view element) {
    // A pattern would match some other entry: a path holding one names nothing.
    if (element.find_first_of("*?") != std::string_view::npos)
        return failWin32(ERROR_INVALID_NAME);
    WIN32_FIND_DATAW data{};
    const FindHandle find(::FindFirstFileExW(extendedPath(path).c_str(), FindExInfoBasic, &data,
                                             FindExSearchNameMatch, nullptr, 0));
    if (!find.valid())
        return failWin32(::GetLastError());
    return platform::narrow(data.cFileName);
}

} // namespace

Result<std::string> Win32FileSystem::longPath(std::string_view path) {
    // Element by element, each as its directory lists it: FindFirstFileExW of a name matches
    // the long name and the 8.3 name alike and answers with the long one. GetLongPathNameW would
    // do it in one call, but Wine hands a \\?\ path back unexpanded, and without the prefix it
    // stops at 260 characters on Windows; this way works past that limit on both. The volume stays
    // as given: a second drive letter for the same folder is not swapped for another.
    const std::string plain = withoutLongPathPrefix(cleanPath(path));
    const std::size_t volume = volumeNameLength(plain);
    std::string expanded = plain.substr(0, volume);
    std::size_t position = volume;
    while (position < plain.size()) {
        const std::size_t separator = plain.find_first_of("\\/", position);
        const std::size_t end = separator == std::string::npos ? plain.size() : separator;
        const std::string_view element = std::string_view(plain).substr(position, end - position);
        position = end + 1;
        if (element.empty())
            continue;
        const Result<std::string> name =
            listedName(expanded + "\\" + std::string(element), element);
        if (!name)
            return name;
        expanded += "\\" + *name;
    }
    // A volume alone (C:\) keeps its root separator.
    if (expanded.size() == volume)
        return plain;
    return expanded;
}

Result<std::string> Win32FileSystem::longName(std::string_view path,
                                              std::optional<std::uint64_t>* index) {
    const std::string plain = withoutLongPathPrefix(cleanPath(path));
    const std::size_t separator = plain.find_last_of('\\');
    if (separator == std::string::npos || separator + 1 == plain.size() ||
        plain.size() <= volumeNameLength(plain))
        return failWin32(ERROR_INVALID_NAME);
    // The parent followed to its end, as every path is; a file there is no directory to list.
    const FileHandle directory(
        ::CreateFileW(extendedPath(parentPath(plain)).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory.valid())
        return failWin32(::GetLastError());
    const Result<FILE_ATTRIBUTE_TAG_INFO> kind = attributeTagInfo(directory.get());
    if (!kind)
        return std::unexpected(kind.error());
    if ((kind->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return failWin32(ERROR_DIRECTORY);
    Result<platform::ListedEntry> entry =
        platform::listedEntry(directory.get(), std::string_view(plain).substr(separator + 1));
    if (!entry)
        return std::unexpected(entry.error());
    if (index && (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        *index = entry->fileIndex;
    return std::move(entry->name);
}

Result<FileIdentity> platform::identityOfOpenFile(void* handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return failWin32(::GetLastError());
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

Result<FileIdentity> Win32FileSystem::identityOf(std::string_view path) {
    // Opening follows links and junctions: the identity is that of what the path finally names.
    Result<FileHandle> handle = openForAttributes(path, 0);
    if (!handle)
        return std::unexpected(handle.error());
    return platform::identityOfOpenFile(handle->get());
}

Result<std::uint64_t> Win32FileSystem::fileIndexOf(std::string_view path) {
    // As identityOf opens it, without the volume's serial number (platform::fileIndexOf).
    Result<FileHandle> handle = openForAttributes(path, 0);
    if (!handle)
        return std::unexpected(handle.error());
    return platform::fileIndexOf(handle->get());
}

Result<FileKind> Win32FileSystem::statusFollowingLinks(std::string_view path) {
    // Opening follows every link to its end, so the handle answers for the target; the
    // attributes of the path itself would describe the link.
    Result<FileHandle> handle = openForAttributes(path, 0);
    if (!handle)
        return std::unexpected(handle.error());
    // FILE_TYPE_UNKNOWN is both an answer and a failure; only the last error tells them
    // apart, so it must start clear.
    ::SetLastError(NO_ERROR);
    const DWORD type = ::GetFileType(handle->get());
    const DWORD typeError = ::GetLastError();
    switch (type) {
    case FILE_TYPE_CHAR:
        return FileKind::characterDevice;
    case FILE_TYPE_PIPE:
        return FileKind::namedPipe;
    case FILE_TYPE_DISK:
        break;
    default:
        if (typeError != NO_ERROR)
            return failWin32(typeError);
        return FileKind::device; // remote or unknown: something other than a disk file
    }
    const Result<FILE_ATTRIBUTE_TAG_INFO> info = attributeTagInfo(handle->get());
    if (!info)
        return std::unexpected(info.error());
    return kindOfOpenedEntry(info->FileAttributes, info->ReparseTag);
}

Result<EntryAttributes> Win32FileSystem::attributesOf(std::string_view path) {
    // OPEN_REPARSE_POINT opens a link or junction itself instead of its target.
    Result<FileHandle> handle = openForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle)
        return std::unexpected(handle.error());
    const Result<FILE_ATTRIBUTE_TAG_INFO> info = attributeTagInfo(handle->get());
    if (!info)
        return std::unexpected(info.error());
    EntryAttributes result;
    result.attributes = info->FileAttributes;
    if (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        result.reparseTag = info->ReparseTag;
    return result;
}

Result<std::vector<DirectoryEntry>> Win32FileSystem::listDirectory(std::string_view path) {
    return listEntries(path);
}

Status Win32FileSystem::createDirectories(std::string_view path) {
    // Level by level from the top: each CreateDirectoryW either makes the level or finds
    // something there, which must then be a directory. The volume's root is never created.
    const std::string cleaned = isAbsolute(path) ? cleanPath(path) : std::string(path);
    // The common case in a tree copy: the whole chain already stands. One query answers it
    // instead of a failed CreateDirectoryW and a query at every level.
    const DWORD existing = ::GetFileAttributesW(extendedPath(cleaned).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    const std::size_t volume = volumeNameLength(cleaned);
    std::size_t position = volume;
    while (position < cleaned.size()) {
        const std::size_t separator = cleaned.find_first_of("\\/", position);
        const std::size_t end = separator == std::string::npos ? cleaned.size() : separator;
        if (end > position) {
            if (const Status made = createOneLevel(cleaned.substr(0, end)); !made)
                return made;
        }
        position = end + 1;
    }
    if (volume == cleaned.size() && volume != 0)
        return createOneLevel(cleaned); // a volume alone: it must at least be a directory
    return {};
}

Status Win32FileSystem::createDirectory(std::string_view path) {
    // Default security: the directory inherits its parent's access list, as every level that
    // createDirectories makes does.
    if (!::CreateDirectoryW(extendedPath(path).c_str(), nullptr))
        return failWin32(::GetLastError());
    return {};
}

Result<std::unique_ptr<WritableFile>> Win32FileSystem::createOrTruncate(std::string_view path) {
    // CREATE_ALWAYS: a new file, or the existing one cut to zero length. A null security
    // descriptor pointer keeps the handle out of any child process.
    FileHandle handle(::CreateFileW(extendedPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        return failWin32(::GetLastError());
    return std::make_unique<Win32WritableFile>(std::move(handle), flushSeams_.writeOutData);
}

Result<std::unique_ptr<WritableFile>> Win32FileSystem::createNew(std::string_view path,
                                                                 bool readOnly) {
    // CREATE_NEW fails with ERROR_FILE_EXISTS on anything already there; OPEN_REPARSE_POINT
    // makes sure a link standing there is never followed to create its target.
    const DWORD attribute = readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    FileHandle handle(::CreateFileW(extendedPath(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                    attribute | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid())
        return failWin32(::GetLastError());
    return std::make_unique<Win32WritableFile>(std::move(handle), flushSeams_.writeOutData);
}

Result<std::unique_ptr<DirectoryHandle>> Win32FileSystem::openDirectory(std::string_view path,
                                                                        DirectoryAccess access) {
    Result<OpenedByPath> opened = openAsItself(path, directoryAccess(access), shareAll);
    if (!opened)
        return std::unexpected(opened.error());
    if (!(opened->tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return failWin32(ERROR_DIRECTORY);
    return std::make_unique<Win32DirectoryHandle>(std::move(opened->handle), std::nullopt);
}

Result<std::unique_ptr<ReadableFile>> Win32FileSystem::openFile(std::string_view path) {
    Result<OpenedByPath> opened = openAsItself(path, GENERIC_READ, shareReadOnly);
    if (!opened)
        return std::unexpected(opened.error());
    return std::make_unique<Win32ReadableFile>(std::move(opened->handle));
}

Result<std::unique_ptr<ReadableFile>> Win32FileSystem::openForReading(std::string_view path) {
    FileHandle handle(::CreateFileW(extendedPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid())
        return failWin32(::GetLastError());
    return std::make_unique<Win32ReadableFile>(std::move(handle));
}

Status Win32FileSystem::removePath(std::string_view path) {
    const std::wstring wide = extendedPath(path);
    if (::DeleteFileW(wide.c_str()))
        return {};
    const DWORD deleteError = ::GetLastError();
    if (::RemoveDirectoryW(wide.c_str()))
        return {};
    const DWORD removeError = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return failWin32(removeError); // a directory: say why it could not go
    if (!isReadOnlyFile(attributes))
        return failWin32(deleteError);
    return clearReadOnlyAndDelete(wide, attributes);
}

Status Win32FileSystem::removeTree(std::string_view path) {
    // The root as itself, whatever it is: a directory is walked through this very handle, and
    // anything else (a file, a link, a junction...) goes through it as itself.
    Result<OpenedByPath> root =
        openAsItself(path, directoryAccess(DirectoryAccess::remove), shareAll);
    if (!root) {
        if (root.error().isWin32() && isNotFound(root.error().win32Code()))
            return {};
        return std::unexpected(root.error());
    }
    if (!(root->tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return deleteHeld(root->handle.get());
    return removeTreeWalk(
        std::make_unique<Win32DirectoryHandle>(std::move(root->handle), std::nullopt));
}

Status Win32FileSystem::rename(std::string_view from, std::string_view to, Replace replace) {
    // No MOVEFILE_COPY_ALLOWED: a directory moves only within its volume, in one step.
    const DWORD flags = replace == Replace::existingFile ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!::MoveFileExW(extendedPath(from).c_str(), extendedPath(to).c_str(), flags))
        return failWin32(::GetLastError());
    return {};
}

std::uint32_t Win32FileSystem::currentProcessId() {
    return ::GetCurrentProcessId();
}

FlushMethod Win32FileSystem::flushMethodFor(std::string_view path) {
    if (!flushSeams_.dataWriteOutExists())
        return FlushMethod::eachFile;
    const Result<FileHandle> opened = openForAttributes(path, 0);
    if (!opened)
        return FlushMethod::eachFile;
    const Result<std::string> name = platform::fileSystemNameOf(opened->get());
    return name && platform::journalsMetadataInOrder(*name) && platform::onLocalFixedDrive(path)
               ? FlushMethod::batch
               : FlushMethod::eachFile;
}

} // namespace updater
