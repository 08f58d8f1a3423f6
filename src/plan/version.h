#pragma once
// The version number of an update: three runs of ASCII digits joined by two full stops.

#include <string_view>

namespace updater {

// True exactly when the whole text is digits "." digits "." digits (ASCII 0-9 only, any
// length, leading zeros allowed); nothing before or after, not even a line break.
bool matchesVersionPattern(std::string_view text);

} // namespace updater
