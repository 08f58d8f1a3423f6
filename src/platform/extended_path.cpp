#include "platform/extended_path.h"

#include "plan/windows_path.h"

namespace updater {
std::string extendedLengthPath(std::string_view path) {
    // \\?\, \\.\ and \??\ are the forms the kernel takes as they are.
    if (hasDevicePrefix(path) || !isAbsolute(path))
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
