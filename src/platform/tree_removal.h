#pragma once
// The walk that removes a whole tree. The tree may lie in a folder any user can write, and the
// walk may run elevated: a subfolder swapped for a junction or a link at any moment must never
// lead it elsewhere. So it works through handles alone, each child opened relative to its
// parent's handle and its kind read from what was opened, and what it removes is what it opened.
// A pure rule over the DirectoryHandle interface, so it runs on every build host; the file
// systems supply the handles.

#include <memory>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

// Removes the directory `root` holds (opened as itself with DirectoryAccess::remove) and
// everything under it, depth first. Each directory is listed through its own handle. A child
// listed as a directory to walk is opened relative to its parent's handle and entered exactly when
// isWalkableDirectory says so of what was opened, and only through that handle, which removes it
// once its entries are gone; anything else (a file, read-only or not, a link, a junction, or what
// took a directory's place) is removed as itself and never entered. The root likewise: a root
// that is a junction or a link goes as itself. Goes on past every failure and returns the first;
// an entry gone meanwhile counts as removed. Holds one handle per level, never more.
[[nodiscard]] Status removeTreeWalk(std::unique_ptr<DirectoryHandle> root);

} // namespace updater
