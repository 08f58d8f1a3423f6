#pragma once
// Copies the staged tree into a new install directory: plain directories and plain files only,
// never over anything that already exists, stopping at the first failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"
#include "update/staged_entry.h"

namespace updater {

// One buffer of this size carries every file's bytes; 64 KiB measured fastest under Wine.
inline constexpr std::size_t copyBufferSize = 64 * 1024;
// Copied files are held open, unflushed, until this many are, and then each is flushed to stable
// storage and closed: flushing files in batches measured cheaper than one at a time, and the
// bound keeps the handles held open few.
inline constexpr std::size_t flushBatchSize = 256;

// The copy's error for a staged file whose length changed while it was read: it ended before the
// length it had when it was opened, or went on past it.
inline constexpr const char* stagedFileChangedMessage = "staged file changed during the copy";

// The copy's error for a staged entry that is not what its directory's listing named: another
// entry (another identity) was put in its place, or another kind of entry, after the listing.
inline constexpr const char* stagedTreeChangedMessage = "staged tree changed during the copy";

// What a caller may watch of the copy as it happens, on the copy's thread: a check of the bytes
// (a manifest's hashes) hangs on it, seeing each file's bytes as read from the very handle they
// are copied from, which nobody can write meanwhile. An error any call returns fails the copy at
// once with that error, before anything more of the entry is written. Every call may do nothing.
class CopyObserver {
  public:
    virtual ~CopyObserver() = default;
    // An entry opened and checked, before it is copied: its path relative to the staged root
    // ("." for the root itself, its names as listed), StagedKind::directory or
    // StagedKind::regularFile, and a file's length as opened (0 for a directory).
    [[nodiscard]] virtual Status entry(std::string_view relativePath, StagedKind kind,
                                       std::uint64_t size) {
        static_cast<void>(relativePath);
        static_cast<void>(kind);
        static_cast<void>(size);
        return {};
    }
    // The next bytes of the file entry() last told of, in order, before they are written.
    [[nodiscard]] virtual Status bytes(std::span<const std::byte> chunk) {
        static_cast<void>(chunk);
        return {};
    }
    // That file has been read whole, to exactly the length it had when opened.
    [[nodiscard]] virtual Status fileRead() { return {}; }
    // Every entry has been copied; the files' last flush is still to come.
    [[nodiscard]] virtual Status walkDone() { return {}; }
};

// The name, in the destination root, of the empty file whose full flush ends a batch-method copy,
// with the process id after it. It is removed before the copy returns.
inline constexpr std::string_view volumeFlushFileName = ".updater-flush-";

// Copies sourceRoot to destinationRoot, directories before their entries, each directory's
// entries in ascending byte order of their UTF-8 names, depth first. Files keep their bytes and
// the read-only attribute, nothing else. On success every file is on stable storage, the way
// `files.flushMethodFor(destinationRoot)` says:
// - FlushMethod::eachFile: each file is flushed before it is closed, in batches of up to
//   flushBatchSize files held open, the last when the walk is done; a flush or close error is met
//   when its batch is flushed, and on failure the held files are closed unflushed.
// - FlushMethod::batch: each file's data is written out before it is closed, and once the walk
//   is done an empty file made last in the destination root (volumeFlushFileName) is flushed in
//   full, which writes the volume's journal up to it and flushes the disk's cache, then removed.
// The staged tree may lie in a folder any user can write, and the copy run elevated, so it is
// read through handles alone: the root opened as itself by path, every other entry relative to
// its directory's handle and as itself, and each classified by what its own handle says (a link
// "staged links are not allowed", any other reparse point "unsupported staged file"); an entry
// that is not the one its directory's listing named (another identity, or another kind) fails
// the copy with "staged tree changed during the copy". Files are read through handles that share
// reading alone: a file open for writing elsewhere fails the copy (ERROR_SHARING_VIOLATION), and
// nobody can change one while it is copied; exactly as many bytes as it had when opened are
// copied. A new directory is made with one createDirectory under its parent, made before it (the
// destination root with createDirectories). The error is the first met: "unsafe staged path",
// "staged links are not allowed", "unsupported staged file", "staged tree changed during the
// copy", "staged file changed during the copy", the observer's, or the platform's code. On
// failure every file is closed. What was created before a failure stays for the caller to remove.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot);
// The same with the given method, and an observer when one is given.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot, FlushMethod method,
                              CopyObserver* observer = nullptr);
// The same with a buffer of `bufferSize` bytes and, for FlushMethod::eachFile, batches of up to
// `flushBatch` files (both more than 0; 1 flushes each file as soon as it is written): what the
// benchmark varies.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot, std::size_t bufferSize,
                              std::size_t flushBatch = flushBatchSize,
                              FlushMethod method = FlushMethod::eachFile,
                              CopyObserver* observer = nullptr);

} // namespace updater
