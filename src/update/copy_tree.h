#pragma once
// Copies the staged tree into a new install directory: plain directories and plain files only,
// never over anything that already exists, stopping at the first failure.

#include <cstddef>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"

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
// The staged tree is not locked: each file is read as it is, and exactly as many bytes as it had
// when opened are copied. The error is the first met: "unsafe staged path", "staged links are not
// allowed", "unsupported staged file", "staged file changed during the copy", or the platform's
// code. On failure every file is closed. What was created before a failure stays for the caller
// to remove.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot);
// The same with the given method.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot, FlushMethod method);
// The same with a buffer of `bufferSize` bytes and, for FlushMethod::eachFile, batches of up to
// `flushBatch` files (both more than 0; 1 flushes each file as soon as it is written): what the
// benchmark varies.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot, std::size_t bufferSize,
                              std::size_t flushBatch = flushBatchSize,
                              FlushMethod method = FlushMethod::eachFile);

} // namespace updater
