#pragma once
// The locks every run of the helper holds from its start until it exits: the run lock of its
// install directory, so that a second helper for the same installation is refused (it exits
// without touching anything), and the status lock of its status file, so that no other run
// writes a marker over the running one's. Each lock is a file beside the place it guards, opened
// without sharing and deleted when it is closed: only a user who may write that folder can make
// it, and the system closes it when a helper dies, however it dies. A named mutex of the old
// names beside each is only a sign for readers (the client): it holds no run off.

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

// "Global\updater-run-" and 16 hexadecimal digits of a hash of a folder's place: the identity of
// its parent directory, which the update never moves, and its own long last element, case-folded
// (or, for an ancestor further up, the elements below it). Kernel object names are limited in
// length, hence the hash; two folders that shared a name would only have the second update refused
// while the first runs.
std::string runLockName(const FileIdentity& parent, std::string_view lastElement);
// The same for the status file: "Global\updater-status-" and the hash.
std::string statusLockName(const FileIdentity& parent, std::string_view lastElement);

// The run lock's names for an install directory in normal form, over the file system: one for
// the parent's identity with the long last element, then one for each existing ancestor above
// it with the elements below that ancestor, case-folded. A run takes them all; another run is
// held off when it finds any of them held. Every spelling that reaches the same folder (another
// drive letter, an 8.3 name, a junction above it, another case) meets at least the parent's
// name, and two runs still meet when a folder on the way was made between their starts. The
// error is the platform's when the long form or an existing ancestor's identity cannot be read:
// the helper then refuses the plan, since a folder whose parent cannot even be opened cannot be
// moved aside either, and a lock by text would let a second spelling through.
[[nodiscard]] Result<std::vector<std::string>> runLockNamesOf(std::string_view installDirectory,
                                                              FileSystem& files);
// The status lock's names for a status path in normal form, the same way (its directory may not
// be made yet).
[[nodiscard]] Result<std::vector<std::string>> statusLockNamesOf(std::string_view statusPath,
                                                                 FileSystem& files);

// What the lock file's name adds to the name of the place it guards.
inline constexpr std::string_view lockFileSuffix = ".update-lock";

// The run lock's file for an install directory in normal form: "<install>.update-lock" in the
// install's parent, named from the install's long last element. Every spelling of the folder
// meets it: the file system finds the parent by its place and compares the name without case.
// The error is the platform's when the long form cannot be read.
[[nodiscard]] Result<std::string> runLockFileOf(std::string_view installDirectory,
                                                FileSystem& files);
// The status lock's file for a status path in normal form: "<status file>.update-lock" beside
// the status file, in the directory that must exist before a marker can be written.
[[nodiscard]] Result<std::string> statusLockFileOf(std::string_view statusPath, FileSystem& files);

} // namespace updater
