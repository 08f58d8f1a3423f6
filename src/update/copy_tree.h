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

// Copies sourceRoot to destinationRoot, directories before their entries, each directory's
// entries in ascending byte order of their UTF-8 names, depth first. Files keep their bytes and
// the read-only attribute, nothing else, and each is flushed to stable storage before it is
// closed. The error is the first met: "unsafe staged path",
// "staged links are not allowed", "unsupported staged file", or the platform's code. What was
// created before a failure stays for the caller to remove.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot);
// The same with a buffer of `bufferSize` bytes (more than 0): what the benchmark varies.
[[nodiscard]] Status copyTree(FileSystem& files, std::string_view sourceRoot,
                              std::string_view destinationRoot, std::size_t bufferSize);

} // namespace updater
