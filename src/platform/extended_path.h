#pragma once
// The lexical half of the path form the Win32 file functions receive. The Win32 layer widens the
// result to UTF-16; everything that decides the form is here, so it runs on every build host.

#include <string>
#include <string_view>

namespace updater {

// An absolute drive path becomes "\\?\" followed by its cleaned form (C:\a\..\b gives
// \\?\C:\b), an absolute UNC path "\\?\UNC\" followed by its cleaned form without the two
// leading separators. The prefix switches off the platform's own rewriting: paths past 260
// characters work, and a trailing dot or blank is kept rather than silently stripped, so the
// name a listing reported is the name acted on. Anything else passes unchanged: paths already
// in a device or extended form (\\?\, \\.\, \??\), relative and drive-relative ones (C:x), and
// a UNC name without a share (\\host), which names no file.
std::string extendedLengthPath(std::string_view path);

} // namespace updater
