#pragma once
// Windows path rules as pure functions on UTF-8 text: separators are '\' and '/'. Nothing here
// touches the disk, so the rules are the same on every build host.

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

bool isPathSeparator(char c);

// Length in bytes of the leading volume name: "C:", "\\host\share", "\\.\C:", "\\?\C:",
// "\??\C:", "\\.\UNC\host\share"...; 0 when the path has none.
std::size_t volumeNameLength(std::string_view path);
bool isAbsolute(std::string_view path);
// Lexical cleaning: separators become '\', empty and "." elements go, ".." removes the element
// before it and never climbs above the root; no trailing separator except the root's.
std::string cleanPath(std::string_view path);
// The text after the last separator, once trailing separators and the volume name are gone;
// "\" when nothing is left, "." for the empty text.
std::string lastElement(std::string_view path);
// The volume name and the cleaned rest up to its last separator; C:\Apps\Tool gives C:\Apps.
std::string parentPath(std::string_view path);
// From the last '.' of the last element to the end; empty when there is none.
std::string_view extension(std::string_view name);
// The directory, a backslash unless it already ends in a separator, and the name; cleaned.
std::string joinPath(std::string_view directory, std::string_view name);
// True when b names the same place as a or a place inside a, ignoring case.
bool sameOrNested(std::string_view a, std::string_view b);

} // namespace updater
