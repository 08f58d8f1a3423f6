#include "platform/extended_path.h"

#include "plan/windows_path.h"

namespace updater {
namespace {

bool startsWithTwoSeparators(std::string_view path) {
    return path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1]);
}

// \\?\, \\.\ or \??\ with its separator (or alone): the forms the kernel takes as they are.
bool hasDeviceOrExtendedPrefix(std::string_view path) {
    if (path.size() < 3 || !isPathSeparator(path[0]))
        return false;
    const bool prefix = (isPathSeparator(path[1]) && (path[2] == '.' || path[2] == '?')) ||
                        (path[1] == '?' && path[2] == '?');
    return prefix && (path.size() == 3 || isPathSeparator(path[3]));
}

} // namespace

std::string extendedLengthPath(std::string_view path) {
    if (hasDeviceOrExtendedPrefix(path) || !isAbsolute(path))
        return std::string(path);
    const std::string cleaned = cleanPath(path);
    if (!startsWithTwoSeparators(path))
        return "\\\\?\\" + cleaned; // C:\...
    // \\host\share\...: the volume name must hold a share, or there is nothing to prefix.
    const std::string_view volume = std::string_view(cleaned).substr(0, volumeNameLength(cleaned));
    const std::size_t hostEnd = volume.find('\\', 2);
    if (hostEnd == std::string_view::npos || hostEnd + 1 == volume.size())
        return std::string(path);
    return "\\\\?\\UNC\\" + cleaned.substr(2);
}

} // namespace updater
