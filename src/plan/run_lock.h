#pragma once
// The locks every run of the helper holds from its start until it exits: the run lock of its
// install directory, so that a second helper for the same installation is refused (it exits
// without touching anything), and the status lock of its status file, so that no other run
// writes a marker over the running one's. Each lock is an entry beside the place it guards, held
// open without sharing and deleted when the last handle goes: only a user who may write that
// folder can make it, and the system closes it when a helper dies, however it dies. A run makes
// the lock new; it takes over only a lock a helper left (an empty hidden file or directory of that
// name that nobody holds), and anything else at the name refuses the run and stays as it is.
// Beside each held lock a named mutex, named from the lock's own identity, tells readers that a
// helper holds it: a lock held without it is some other program's doing.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_system.h"

namespace updater {

// What the lock file's name adds to the name of the place it guards.
inline constexpr std::string_view lockFileSuffix = ".update-lock";

// The refusals of a lock that cannot be taken, besides the platform's errors.
inline constexpr const char* lockHeldByAnotherRunMessage = "another run holds the lock";
inline constexpr const char* lockHeldByAnotherProgramMessage =
    "a program that is not a helper holds the lock";
inline constexpr const char* notALockMessage = "something that is not a lock stands at its name";

// What stands at a lock's name, as a reader (the client library) tells it.
enum class LockState {
    free,         // nothing, or a lock a helper left that nobody holds
    heldByHelper, // a helper holds it (its sign is there)
    heldByOther,  // held open by a program that is not a helper: it holds every run off
    notALock,     // something else stands at the name: a run would refuse to start
};

// The run lock's file for an install directory in normal form: "<install>.update-lock" in the
// install's parent, named from the install's long last element. Every spelling of the folder
// meets it: the file system finds the parent by its place and compares the name without case.
// The error is the platform's when the long form cannot be read.
[[nodiscard]] Result<std::string> runLockFileOf(std::string_view installDirectory,
                                                FileSystem& files);
// The status lock's file for a status path in normal form: "<status file>.update-lock" beside
// the status file, in the directory that must exist before a marker can be written.
[[nodiscard]] Result<std::string> statusLockFileOf(std::string_view statusPath, FileSystem& files);

// The sign of a held lock: "Global\updater-lock-", the lock's volume serial number (8 hexadecimal
// digits) and file index (16), so that every spelling of the lock's path reaches the one sign and
// a lock made new for each run gets a sign of its own.
std::string lockSignName(const FileIdentity& lock);

} // namespace updater
