#pragma once
// The backup: the old version at the backup path while an update runs. Whatever stands at the
// backup path is always the whole old version. It goes back to the install path in one rename,
// retried while something still holds the install path; and it is never removed where it
// stands, but first renamed to its removal path, so that a removal cut short leaves a leftover
// there that nobody can take for a backup.

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater {

// Moving a directory is retried every 250 ms for 30 s while something still holds it.
inline constexpr std::chrono::seconds moveWindow{30};
inline constexpr std::chrono::milliseconds moveRetryPause{250};

// A directory that is some process's working directory cannot be renamed, and the main
// application often starts the helper in its install directory: the helper steps out to the
// system directory before it moves anything. A failure to do so is not an error of its own.
void leaveWorkingDirectory(UpdateSystem& system);

// Whether a failed status query says that nothing exists at the path (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH). Any other answer, access denied or a drive that is not
// ready included, may hide something that must not be touched.
bool meansNothingThere(const Error& error);

// The backup path followed by ".removing": where the backup is removed.
std::string removalPath(std::string_view backupDirectory);

// Puts the backup back at the install path: removes the tree at the install path and renames the
// backup onto it, retried every 250 ms for 30 s until the rename succeeds. While a program runs
// from the install path its files are left alone and the attempt waits. When the window runs
// out, the error of the last rename (or of the query for running programs) is returned and the
// backup stands whole where it was.
[[nodiscard]] Status restoreBackup(std::string_view currentDirectory,
                                   std::string_view backupDirectory, FileSystem& files,
                                   UpdateSystem& system);

// Removes the backup: renames it to its removal path (first removing a leftover of an earlier
// removal standing there), then removes it there. A failed rename leaves the backup whole at the
// backup path; a failed removal leaves a leftover at the removal path and the backup path free.
[[nodiscard]] Status removeBackup(std::string_view backupDirectory, FileSystem& files);

} // namespace updater
