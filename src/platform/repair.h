#pragma once
// The rules of the repair an update arms for the next sign-in (UpdateSystem::armRepair): a folder
// of its own holding a copy of the helper and the plan's record, and a RunOnce value, named as
// the folder, that starts the copy with --repair. The Win32 half is platform/win32/repair_win32.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace updater {

// The folder's name: "updater-repair-", the arming process's id, a tick count and an attempt
// number, in decimal. Another name is tried when one is taken.
std::string repairFolderName(std::uint32_t processId, std::uint64_t ticks, unsigned attempt);
// Whether an entry's name is one repairFolderName gives.
bool isRepairFolderName(std::string_view name);
// The id of the process that armed the repair, from its folder's name; nothing when the name is
// not one repairFolderName gives or the number is no process id.
std::optional<std::uint32_t> repairFolderProcessId(std::string_view name);

// What the folder holds: the copy of the helper and the record of the plan to repair.
inline constexpr std::string_view repairCopyName = "updater.exe";
inline constexpr std::string_view repairRecordName = "repair.json";
// A record is an outcome record (marker/outcome.h), which stays far below this; a larger file is
// none the helper wrote.
inline constexpr std::size_t repairRecordLimit = 4 * 1024 * 1024;

// The most of a RunOnce command the system runs, in UTF-16 units.
inline constexpr std::size_t repairCommandLimit = 260;
// The command the RunOnce value holds: the copy's path in double quotes, then " --repair".
// Nothing when it is longer than repairCommandLimit: the system would run part of it. The plan's
// own paths are in the record, so only the folder's place counts.
std::optional<std::string> repairCommand(std::string_view copyPath);

// Writes the repair's two files into `folder`, each a new file (never over anything) flushed
// before it is closed: the copy of `executable` as repairCopyName, then `planRecord` as
// repairRecordName. The error is the first failed step's; what was made stays for the caller.
[[nodiscard]] Status writeRepairFiles(FileSystem& files, std::string_view folder,
                                      std::string_view executable, std::string_view planRecord);

// Whether a repair record's install directory and `installDirectory` name one installation: by
// identity (plan/places.h), the folder itself or, once it is gone, its nearest existing ancestor
// and the names below it; by the cleaned text without regard to case when no identity can be
// read.
bool namesSameInstallation(std::string_view recorded, std::string_view installDirectory,
                           FileSystem& files);

} // namespace updater
