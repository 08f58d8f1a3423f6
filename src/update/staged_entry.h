#pragma once
// The rules that decide what may be copied out of the staged tree: the kind of each entry, from
// its attributes and reparse tag as listed, and the path of an entry relative to the staged root.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace updater {

inline constexpr const char* unsafeStagedPathMessage = "unsafe staged path";
inline constexpr const char* stagedLinksMessage = "staged links are not allowed";
inline constexpr const char* unsupportedStagedFileMessage = "unsupported staged file";

// FILE_ATTRIBUTE_* bits and reparse tags; their values are fixed by Windows.
inline constexpr std::uint32_t fileAttributeReadOnly = 0x1;
inline constexpr std::uint32_t fileAttributeHidden = 0x2;
inline constexpr std::uint32_t fileAttributeSystem = 0x4;
inline constexpr std::uint32_t fileAttributeDirectory = 0x10;
inline constexpr std::uint32_t fileAttributeArchive = 0x20;
inline constexpr std::uint32_t fileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t reparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t reparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t reparseTagDedup = 0x80000013;
inline constexpr std::uint32_t reparseTagAfUnix = 0x80000023;
// The bit IsReparseTagNameSurrogate tests: the reparse point stands for another named entity.
inline constexpr std::uint32_t reparseTagNameSurrogateBit = 0x20000000;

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
