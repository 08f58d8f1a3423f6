#include "platform/entry_kind.h"

#include "platform/win32_numbers.h"

namespace updater {

FileKind kindOfOpenedEntry(std::uint32_t attributes, std::uint32_t reparseTag) {
    if (attributes & fileAttributeDirectory)
        return FileKind::directory;
    // Deduplicated files read as plain files to every program; the staged copy takes them so.
    if (!(attributes & fileAttributeReparsePoint) || reparseTag == reparseTagDedup)
        return FileKind::regular;
    if (reparseTag == reparseTagAfUnix)
        return FileKind::socket;
    return FileKind::irregular;
}

bool isWalkableDirectory(std::uint32_t attributes, std::uint32_t reparseTag) {
    if (!(attributes & fileAttributeDirectory))
        return false;
    return !(attributes & fileAttributeReparsePoint) || !(reparseTag & reparseTagNameSurrogateBit);
}

} // namespace updater
