#pragma once
// The version number of an update: three runs of ASCII digits joined by two full stops.

#include <compare>
#include <string_view>

namespace updater {

// True exactly when the whole text is digits "." digits "." digits (ASCII 0-9 only, any
// length, leading zeros allowed); nothing before or after, not even a line break.
bool matchesVersionPattern(std::string_view text);

// The order of two versions that match the pattern: the three numbers compared in turn, as
// numbers of any length (01.2.3 equals 1.2.3). Texts that do not match get some order, never
// undefined behaviour: check the pattern first.
std::strong_ordering compareVersions(std::string_view a, std::string_view b);

} // namespace updater
