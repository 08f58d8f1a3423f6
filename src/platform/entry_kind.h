#pragma once
// How the file-system layer reads the attributes and reparse tag of an entry. Pure rules on the
// numbers the platform reports, so they run on every build host and can be tested with any
// attributes and tags, including the reparse points Wine cannot make.

#include <cstdint>

#include "platform/file_system.h"

namespace updater {

// The kind of a disk entry opened with links followed, from its FileAttributeTagInfo: any reparse
// point still there belongs to the entry itself (a deduplicated file reads as a plain file).
FileKind kindOfOpenedEntry(std::uint32_t attributes, std::uint32_t reparseTag);

// A directory whose entries belong to it and may be walked: FILE_ATTRIBUTE_DIRECTORY without a
// reparse point, or with one whose tag lacks the name-surrogate bit (a cloud-files placeholder,
// say). A junction, a mount point or a directory link stands for another place and is never
// entered.
bool isWalkableDirectory(std::uint32_t attributes, std::uint32_t reparseTag);

} // namespace updater
