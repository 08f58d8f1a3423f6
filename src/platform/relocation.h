#pragma once
// The rules of the helper's relocation. A helper started elevated from the install directory
// (--relocate-for-process-id) runs nothing there: it copies itself into a fresh folder that only
// administrators can write, starts that copy with the rest of its command line, hands the copy's
// process to the process that started it (a handle duplicated into that process, whose value is
// the first process's exit code) and ends. The Win32 half is platform/win32/relocate_win32.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "function_ref.h"
#include "plan/options.h"
#include "platform/file_system.h"

namespace updater {

// The relocation folder's access list, as SDDL: protected (nothing inherited from the parent),
// full control to Administrators and SYSTEM, read and execute (0x1200a9: FILE_GENERIC_READ |
// FILE_GENERIC_EXECUTE) to Users, each inherited by the copy made inside.
inline constexpr std::string_view relocationFolderAccess =
    "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)";

// The folder's name: "updater-relocated-", the first process's id, a tick count and an attempt
// number, in decimal. Another name is tried when one is taken.
std::string relocationFolderName(std::uint32_t processId, std::uint64_t ticks, unsigned attempt);
// Whether an entry's name is one relocationFolderName gives: a leftover the next relocation may
// remove once no process runs from it.
bool isRelocationFolderName(std::string_view name);
// The id of the process that made a relocation folder, from its name; nothing when the name is
// not one relocationFolderName gives or the number is no process id.
std::optional<std::uint32_t> relocationFolderProcessId(std::string_view name);

// Whether a helper started in place for an elevated run may relocate for `plan`: the folder of
// its own executable (`executablePath`) is, by identity, the plan's install directory, or the
// backup the plan's rules give that directory (a recovery started from the backup's helper while
// the install directory is gone). Anything else, or a place whose identity cannot be read, is
// refused: one consent to an installation's helper must not let it update another folder.
bool relocationServesItsInstallation(const options& plan, std::string_view executablePath,
                                     FileSystem& files);

// Removes the relocation folders that earlier relocations left under `parent` once the process
// that made each has ended (`makerRuns` tells of a process id). Any user may make folders in that
// parent, under such a name too, and swap anything in one for a link: so everything goes through
// handles. The parent is listed through its handle; each folder is opened relative to it as
// itself, and taken only if it is a plain directory (no reparse point) and the entry the listing
// named; within it, every entry that is no directory is removed as itself through its own handle,
// relative to the folder's (a link goes, never what it names), and the folder itself through its
// handle once it is empty. A directory inside, or a file that cannot go (its program still runs),
// keeps its folder for a later clean-up. Nothing is removed by path.
void removeStaleRelocationFolders(FileSystem& files, std::string_view parent,
                                  FunctionRef<bool(std::uint32_t processId)> makerRuns);

// The first process's exit code when it could not relocate: nothing was started. (A malformed
// command line ends it with 2, as any helper.)
inline constexpr std::uint32_t relocationFailedExitCode = 1;

// The exit code that carries the handle's value: the value itself, which the system makes a
// nonzero multiple of 4; nothing for a value that does not fit below 2^24 (never seen).
std::optional<std::uint32_t> exitCodeOfRelocatedHandle(std::uint64_t handleValue);
// The handle's value a first process's exit code carries; nothing for any other code (1 or 2 of
// a failure, a crash's status code).
std::optional<std::uint64_t> relocatedHandleOfExitCode(std::uint32_t exitCode);

} // namespace updater
