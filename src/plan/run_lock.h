#pragma once
// The locks every run of the helper holds from its start until it exits: the run lock of its
// install directory, so that a second helper for the same installation is refused (it exits
// without touching anything), and the status lock of its status file, so that no other run
// writes a marker over the running one's. The locks are named kernel objects, so the system
// releases them when a helper dies, however it dies.

#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

// "Global\updater-run-" and 16 hexadecimal digits of a hash of a folder's place: the identity of
// its parent directory, which the update never moves, and its own long last element, case-folded
// (a last element may hold more than one case-folded element when the parent does not exist
// yet). Kernel object names are limited in length, hence the hash; two folders that shared a name
// would only have the second update refused while the first runs.
std::string runLockName(const FileIdentity& parent, std::string_view lastElement);
// The same for the status file: "Global\updater-status-" and the hash.
std::string statusLockName(const FileIdentity& parent, std::string_view lastElement);

// The run lock's name for an install directory in normal form, over the file system: every
// spelling that reaches the same folder (another drive letter, an 8.3 name, a junction above it,
// another case) gives the same name. When the parent does not exist, the deepest existing
// ancestor stands for it with the elements below it. The error is the platform's when the long
// form or the identity cannot be read: the helper then refuses the plan, since a folder whose
// parent cannot even be opened cannot be moved aside either, and a lock by text would let a
// second spelling through.
[[nodiscard]] Result<std::string> runLockNameOf(std::string_view installDirectory,
                                                FileSystem& files);
// The status lock's name for a status path in normal form, the same way.
[[nodiscard]] Result<std::string> statusLockNameOf(std::string_view statusPath, FileSystem& files);

} // namespace updater
