#pragma once
// The walk that removes a whole tree. It must never enter a junction or a directory link: what
// lies behind one belongs to another place, often one the update must not touch. The walk is a
// pure rule over three steps, so it runs on every build host; the Win32 file system supplies the
// real steps.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

// The steps a tree removal takes.
struct TreeRemovalSteps {
    std::function<Result<std::vector<DirectoryEntry>>(std::string_view directory)> list;
    // Removes a directory once its entries are gone.
    std::function<Status(std::string_view directory)> removeDirectory;
    // Removes anything else as itself: a file, read-only or not, or a link or junction.
    std::function<Status(std::string_view path, std::uint32_t attributes)> removeEntry;
};

// Removes `root` (whose attributes and tag, read without following links, are given) and
// everything under it, depth first. A directory is entered exactly when isWalkableDirectory says
// so, the same rule the staged copy follows; a link or junction is removed as itself. Goes on
// past every failure and returns the first.
[[nodiscard]] Status removeTreeWalk(std::string_view root, EntryAttributes rootAttributes,
                                    const TreeRemovalSteps& steps);

} // namespace updater
