#pragma once
// The rules that decide what may be copied out of the staged tree: the kind of each entry, from
// its attributes and reparse tag as listed, and the path of an entry relative to the staged root.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

inline constexpr const char* unsafeStagedPathMessage = "unsafe staged path";
inline constexpr const char* stagedLinksMessage = "staged links are not allowed";
inline constexpr const char* unsupportedStagedFileMessage = "unsupported staged file";

enum class StagedKind { link, directory, regularFile, other };

// The kind of an entry; the tag counts only when FILE_ATTRIBUTE_REPARSE_POINT is set.
StagedKind classifyStagedEntry(std::uint32_t attributes, std::uint32_t reparseTag);

// A name a directory listing may give for an entry inside the directory: not empty, ".", ".."
// and without a separator. Anything else could name a place other than a child.
bool isPlainEntryName(std::string_view name);

// The path of `path` relative to `root`, "." for the root itself, compared without regard to
// case. "unsafe staged path" when it cannot be formed (another volume, a root that climbs) or
// when it leaves the root ("..", or beginning with "..\").
[[nodiscard]] Result<std::string> stagedRelativePath(std::string_view root, std::string_view path);

} // namespace updater
