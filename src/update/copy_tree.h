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

// Copies sourceRoot to destinationRoot, directories before their entries, each directory's
// entries in ascending byte order of their UTF-8 names, depth first. Files keep their bytes and
// the read-only attribute, nothing else; each is flushed to stable storage before it is closed,
// in batches of up to flushBatchSize files, the last when the walk is done, so that on success
// every file is on stable storage. The staged tree is not locked: each file is read as it is, and
// exactly as many bytes as it had when opened are copied. The error is the first met: "unsafe
// staged path", "staged links are not allowed", "unsupported staged file", "staged file changed
// during the copy", or the platform's code; a flush or close error is met when its batch is
// flushed. On failure every file is closed, the held ones unflushed. What was created before a
// failure stays for the caller to remove.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot);
// The same with a buffer of `bufferSize` bytes and batches of up to `flushBatch` files (both
// more than 0; 1 flushes each file as soon as it is written): what the benchmark varies.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot, std::size_t bufferSize,
                              std::size_t flushBatch = flushBatchSize);

} // namespace updater
