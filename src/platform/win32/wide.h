#pragma once
// The UTF-8/UTF-16 boundary of the platform layer.

#include <string>
#include <string_view>

namespace updater::platform {

// UTF-8 to UTF-16 for a W function; invalid bytes become U+FFFD. c_str() gives the terminating
// zero.
std::wstring widen(std::string_view text);
// UTF-16 from the platform to UTF-8; lone surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// The form a file function receives: extendedLengthPath (platform/extended_path.h) in UTF-16.
std::wstring extendedPath(std::string_view path);

} // namespace updater::platform
