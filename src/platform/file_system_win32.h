#pragma once
// Rules of the Win32 file system that Wine cannot exercise (it makes no reparse points), kept
// apart from the calls so tests can drive them with any attributes and tags.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file_system.h"

namespace updater::platform {

// The kind of a disk entry opened with links followed, from its FileAttributeTagInfo: any
// reparse point still there belongs to the entry itself.
FileKind kindOfOpenedEntry(std::uint32_t attributes, std::uint32_t reparseTag);

// The steps a tree removal takes; the real ones call Win32, tests pass their own.
struct TreeRemovalSteps {
    std::function<Result<std::vector<DirectoryEntry>>(std::string_view directory)> list;
    // Removes a plain directory once its entries are gone.
    std::function<Status(std::string_view directory)> removeDirectory;
    // Removes anything else as itself: a file, read-only or not, or a link or junction.
    std::function<Status(std::string_view path, std::uint32_t attributes)> removeEntry;
};

// Removes `root` (whose attributes, read without following links, are given) and everything
// under it, depth first. A link or junction is removed as itself and never entered. Goes on
// past every failure and returns the first.
[[nodiscard]] Status removeTreeWalk(std::string_view root, std::uint32_t rootAttributes,
                                    const TreeRemovalSteps& steps);

} // namespace updater::platform
