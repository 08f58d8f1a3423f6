#pragma once
// Windows path rules as pure functions on UTF-8 text: separators are '\' and '/'. Nothing here
// touches the disk, so the rules are the same on every build host. They follow the platform's
// documented path formats ("File path formats on Windows systems" and "Naming Files, Paths, and
// Namespaces": drive paths, UNC paths, the \\.\ and \\?\ device paths and the NT \??\ form),
// in the shape Go's path/filepath gives them (its volumeNameLen and Clean).

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

bool isPathSeparator(char c);
bool startsWithTwoSeparators(std::string_view path);
// \\.  \\?  or \?? followed by a separator or by nothing: a device, long-path or NT form.
bool hasDevicePrefix(std::string_view path);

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
// The long-path form read as the place it names, for comparing places: \\?\C:\x as C:\x,
// \\?\UNC\host\share\x as \\host\share\x ("UNC" in any case, either separator). Only the
// prefix goes, whatever follows the drive or "UNC"; any other text is unchanged.
std::string withoutLongPathPrefix(std::string_view path);
// True for the forms the plan never acts on: the device forms \\.\... and \??\..., and any
// long-path form other than \\?\X:\... (X a letter) and \\?\UNC\host\share... (both named).
bool isUnsupportedPathForm(std::string_view path);
// True when b names the same place as a or a place inside a, ignoring case; a long-path form
// compares as the place it names.
bool sameOrNested(std::string_view a, std::string_view b);

// True when Windows takes a last path element with this text for a device rather than a file:
// the text before the first '.', trailing blanks removed, is CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-COM9, LPT0-LPT9, or COM or LPT followed by a superscript 1, 2 or 3, in any
// ASCII case ("NUL.exe", "com1 .exe", "CONIN$.exe"). The names are those of Windows' file-naming
// rules ("Naming Files, Paths, and Namespaces"), which open these names as devices in any
// directory.
bool isReservedDeviceName(std::string_view element);

} // namespace updater
