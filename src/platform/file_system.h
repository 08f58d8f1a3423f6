#pragma once
// The file-system operations the portable core needs, as an interface: the Win32 implementation
// lives in platform/win32/file_system_win32.cpp; tests substitute fakes that fail chosen operations
// with chosen Win32 codes. Paths are UTF-8; absolute paths may exceed the classic 260-character
// limit. Every error carries the Win32 code exactly as the platform reported it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/win32_numbers.h"

namespace updater {

// The kind of the entry found by a status query.
enum class FileKind {
    regular,
    directory,
    link,
    device,
    characterDevice,
    namedPipe,
    socket,
    irregular
};

// Attributes and reparse tag of an entry as it is (a link itself, never its target).
struct EntryAttributes {
    std::uint32_t attributes = 0; // FILE_ATTRIBUTE_* bits
    std::uint32_t reparseTag = 0; // meaningful only with FILE_ATTRIBUTE_REPARSE_POINT
};

// What the system knows a file or directory by, whatever path reached it: the volume's serial
// number and the file index (GetFileInformationByHandle). Two paths name the same entry exactly
// when their identities are equal: drive aliases, 8.3 short names, \\localhost\C$ and
// junctions above the entry all defeat a comparison of texts, never this one.
struct FileIdentity {
    std::uint32_t volumeSerial = 0;
    std::uint64_t fileIndex = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct DirectoryEntry {
    std::string name; // never "." or ".."
    EntryAttributes attributes;
    // The entry's file index as the listing of a held directory gives it (DirectoryHandle::list),
    // on the directory's volume; 0 from listDirectory(path), which does not read it.
    std::uint64_t fileIndex = 0;
};

// What an open handle says of the entry it holds, read from the handle itself: its attributes and
// reparse tag as they are (a link opened as itself is a link) and its identity.
struct EntryInformation {
    EntryAttributes attributes;
    FileIdentity identity;
};

class ReadableFile {
  public:
    virtual ~ReadableFile() = default;
    // Reads up to buffer.size() bytes; 0 means end of file.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
    // The file's length in bytes as it is now (GetFileSizeEx), whatever has been read of it.
    [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
    // What this handle holds: its attributes, reparse tag and identity, read from the handle.
    [[nodiscard]] virtual Result<EntryInformation> information() = 0;
    [[nodiscard]] virtual Status close() = 0;
};

class WritableFile {
  public:
    virtual ~WritableFile() = default;
    // Writes all the bytes.
    [[nodiscard]] virtual Status write(std::span<const std::byte> bytes) = 0;
    // Forces what was written to stable storage (FlushFileBuffers), so a power cut after it
    // cannot take the bytes back.
    [[nodiscard]] virtual Status flush() = 0;
    // Writes the file's data out of the system's cache to the disk, without its metadata and
    // without flushing the disk's own cache (NtFlushBuffersFileEx, FLUSH_FLAGS_FILE_DATA_ONLY):
    // durable only once a later full flush on the same volume has flushed that cache. Where the
    // system cannot do that, a full flush.
    [[nodiscard]] virtual Status writeOutData() { return flush(); }
    [[nodiscard]] virtual Status close() = 0;
};

// Whether `name` is one plain element a directory can hold: not empty, "." or "..", and without a
// separator or a colon (which would name another place, or a stream of an entry).
inline bool isEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("\\/:") == std::string_view::npos;
}

// What a directory handle may do besides reading the directory and opening its children.
enum class DirectoryAccess {
    list,   // nothing more: it shares everything, so it holds no other program off
    remove, // also remove the directory itself (DELETE access), through removeSelf
};

// A directory held open as itself. Its children are reached relative to this handle by their
// names alone and opened as themselves, a link or junction never followed: a rename, or a link
// swapped in at any path above or at the directory once it is open, changes nothing the handle
// reaches. A name is one element: one holding a separator, ".." or "." is refused
// (ERROR_INVALID_NAME). Errors carry the Win32 code.
class DirectoryHandle {
  public:
    virtual ~DirectoryHandle() = default;
    // The directory's attributes, reparse tag and identity, read from this handle.
    [[nodiscard]] virtual Result<EntryInformation> information() = 0;
    // One complete listing, in the order the platform gives, with each entry's name, attributes,
    // reparse tag and file index as listed.
    [[nodiscard]] virtual Result<std::vector<DirectoryEntry>> list() = 0;
    // Opens the child directory `name` as itself (a junction or a directory link too, never what
    // it names); ERROR_DIRECTORY when the child is no directory.
    [[nodiscard]] virtual Result<std::unique_ptr<DirectoryHandle>>
    openDirectory(std::string_view name, DirectoryAccess access) = 0;
    // Opens the child `name` as itself for reading, whatever it is: information() says what was
    // opened (a link, a directory, which gives no bytes...). While it is open others may read it,
    // but nobody may write, truncate, rename or delete it; a child already open for writing
    // elsewhere gives ERROR_SHARING_VIOLATION.
    [[nodiscard]] virtual Result<std::unique_ptr<ReadableFile>> openFile(std::string_view name) = 0;
    // Removes the child `name` as itself, through a handle opened on it: a file, read-only
    // included; an empty directory (else ERROR_DIR_NOT_EMPTY); a link or a junction, never what
    // it names. ERROR_SHARING_VIOLATION while another program holds it without delete sharing.
    [[nodiscard]] virtual Status remove(std::string_view name) = 0;
    // Removes the directory this handle holds, which must have been opened with
    // DirectoryAccess::remove (else ERROR_ACCESS_DENIED) and be empty (else ERROR_DIR_NOT_EMPTY);
    // a junction or link held goes as itself. Its name is gone once the handle is closed.
    [[nodiscard]] virtual Status removeSelf() = 0;
};

// How a copy gets its files onto stable storage.
enum class FlushMethod {
    eachFile, // a full flush (FlushFileBuffers) of every file
    batch,    // each file's data written out (writeOutData), then one full flush for them all
};

// What a rename does with an entry already standing at its target.
enum class Replace {
    existingFile, // MOVEFILE_REPLACE_EXISTING: a file there is replaced (never a directory)
    nothing,      // no flag: anything there makes the rename fail (ERROR_ALREADY_EXISTS)
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Full-path resolution (GetFullPathNameW), without a length limit.
    [[nodiscard]] virtual Result<std::string> fullPath(std::string_view path) = 0;
    // The path with the 8.3 short name of every element spelled out, element by element as the
    // directory listing names it: C:\PROGRA~1\Tool gives C:\Program Files\Tool. The volume is
    // kept as given (no drive letter is swapped for another). Fails when the path does not exist.
    [[nodiscard]] virtual Result<std::string> longPath(std::string_view path) = 0;
    // The last element of a path with one past its volume, whose parent exists, as its directory
    // lists it: the long name of an 8.3 one, in the case the entry was made with. longPath's last
    // element for one look-up, with longPath's errors at that element. With `index`, also the
    // entry's file index where the listing gives it, as fileIndexOf(path) would read it (an entry
    // that is no link or junction); nothing where it does not.
    [[nodiscard]] virtual Result<std::string> longName(std::string_view path,
                                                       std::optional<std::uint64_t>* index) {
        static_cast<void>(index);
        Result<std::string> expanded = longPath(path);
        if (!expanded)
            return expanded;
        // A long path is clean: no separator ends it but a root's.
        const std::size_t separator = expanded->find_last_of("\\/");
        if (separator == std::string::npos || separator + 1 == expanded->size())
            return failWin32(errorInvalidName);
        return expanded->substr(separator + 1);
    }
    // The identity of the entry the path names, links followed (a handle opened with
    // FILE_READ_ATTRIBUTES and full sharing, so nobody is disturbed).
    [[nodiscard]] virtual Result<FileIdentity> identityOf(std::string_view path) = 0;
    // The file index alone of what identityOf(path) names. Two entries whose indexes differ are
    // two, whatever their volumes; only equal indexes need the serial numbers too, whose look-up
    // is the dear part of an identity under Wine (a question to another process). The errors
    // are identityOf's.
    [[nodiscard]] virtual Result<std::uint64_t> fileIndexOf(std::string_view path) {
        const Result<FileIdentity> identity = identityOf(path);
        if (!identity)
            return std::unexpected(identity.error());
        return identity->fileIndex;
    }
    // Status query that follows links: the kind of what the path finally names.
    [[nodiscard]] virtual Result<FileKind> statusFollowingLinks(std::string_view path) = 0;
    // Status query that does not follow a link at the path itself.
    [[nodiscard]] virtual Result<EntryAttributes> attributesOf(std::string_view path) = 0;
    // One complete listing of a directory, in the order the platform gives.
    [[nodiscard]] virtual Result<std::vector<DirectoryEntry>>
    listDirectory(std::string_view path) = 0;

    // Creates the directory and every missing ancestor, level by level; an existing directory
    // counts as success, anything else standing at a level is an error.
    [[nodiscard]] virtual Status createDirectories(std::string_view path) = 0;
    // Creates one directory (CreateDirectoryW), whose parent must exist; fails with
    // ERROR_ALREADY_EXISTS when anything, a link included, already stands at the path.
    [[nodiscard]] virtual Status createDirectory(std::string_view path) = 0;
    // Creates a file for writing, or cuts an existing one to zero length (permission bits 0600).
    [[nodiscard]] virtual Result<std::unique_ptr<WritableFile>>
    createOrTruncate(std::string_view path) = 0;
    // Creates a new file and fails if anything, a link included, stands at the path; nothing
    // there is opened or followed. `readOnly` gives the new file FILE_ATTRIBUTE_READONLY.
    [[nodiscard]] virtual Result<std::unique_ptr<WritableFile>> createNew(std::string_view path,
                                                                          bool readOnly) = 0;
    [[nodiscard]] virtual Result<std::unique_ptr<ReadableFile>>
    openForReading(std::string_view path) = 0;
    // Opens the directory at `path` as itself: a link or junction at its last element is opened as
    // itself, never followed (the elements above it are followed, as by every path).
    // ERROR_DIRECTORY when what stands there is no directory.
    [[nodiscard]] virtual Result<std::unique_ptr<DirectoryHandle>>
    openDirectory(std::string_view path, DirectoryAccess access) = 0;
    // Opens the entry at `path` as itself for reading, as DirectoryHandle::openFile opens a child.
    [[nodiscard]] virtual Result<std::unique_ptr<ReadableFile>> openFile(std::string_view path) = 0;

    // Removes one path: a file, else an empty directory, else a read-only file after clearing
    // the attribute.
    [[nodiscard]] virtual Status removePath(std::string_view path) = 0;
    // Removes a whole tree, read-only files included, going on past what it cannot remove and
    // then reporting the first failure. A path that does not exist counts as removed. The root is
    // opened as itself by path and everything else through handles (removeTreeWalk in
    // platform/tree_removal.h): no link or junction is ever entered, each goes as itself.
    [[nodiscard]] virtual Status removeTree(std::string_view path) = 0;
    // MoveFileExW of a file or a directory, within a volume (no MOVEFILE_COPY_ALLOWED), with
    // MOVEFILE_REPLACE_EXISTING exactly when `replace` is Replace::existingFile.
    [[nodiscard]] virtual Status rename(std::string_view from, std::string_view to,
                                        Replace replace) = 0;

    virtual std::uint32_t currentProcessId() = 0;

    // How files written under `path` reach stable storage: FlushMethod::batch only where the
    // data-only write-out exists and the volume's file system journals its metadata (NTFS,
    // ReFS), so that one full flush after all the write-outs makes every file durable as a full
    // flush of each would; FlushMethod::eachFile otherwise, and when that cannot be told.
    [[nodiscard]] virtual FlushMethod flushMethodFor(std::string_view path) {
        static_cast<void>(path);
        return FlushMethod::eachFile;
    }
};

} // namespace updater
