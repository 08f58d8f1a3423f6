#pragma once
// The repair an update arms for the next sign-in (UpdateSystem::armRepair, platform/repair.h): a
// copy of the helper and the plan's record in a folder of their own, and a RunOnce value that
// starts the copy with --repair. The registry procedures are bound by name from advapi32.

#include <string>
#include <string_view>

#include "error.h"
#include "platform/diagnostic_log.h"
#include "platform/file_system.h"

namespace updater::platform {

// Whose repair it is. An elevated helper's repairs the installation with an administrator's
// rights: the machine's RunOnce key (HKLM), which the system runs at the sign-in of a user who
// may delete its values, and a folder under the Windows directory's Temp that only
// administrators and SYSTEM may write (relocationFolderAccess). Anyone else's runs as that user:
// the user's RunOnce key (HKCU) and a folder in the user's temporary directory, which only that
// user (and administrators) may write already.
enum class RepairScope { machine, user };

// The folders repair folders are made in.
struct RepairParents {
    std::string machine; // <Windows directory>\Temp, from GetSystemWindowsDirectoryW
    std::string user;    // the user's temporary directory (GetTempPathW), without its separator
};
// The system's: the machine's from the system, never from the environment (%SystemRoot% and
// %TEMP% are the user's to point elsewhere); the user's is the user's own.
[[nodiscard]] Result<RepairParents> systemRepairParents();

// Arms a repair of `scope` under its parent in `parents`: a fresh folder (repairFolderName; the
// machine's with the protected access list from its creation on), this executable copied into it
// as updater.exe and repair.json holding `planRecord`, both flushed (writeRepairFiles), then the
// RunOnce value named as the folder with repairCommand of the copy, flushed too. Leftovers of
// earlier repairs that no longer hold a record go first, once the process that armed each has
// ended. Returns the folder's path. The error is the first step's that failed, or "repair command
// too long"; nothing is left then (what was made goes).
[[nodiscard]] Result<std::string> armRepair(std::string_view planRecord, RepairScope scope,
                                            const RepairParents& parents, FileSystem& files);

// Takes back every repair under both parents whose record names the installation at
// `installDirectory` (namesSameInstallation): for each, the RunOnce value of its name in both
// roots, then its record, then the copy and the folder. A repair whose value cannot be deleted
// stays armed whole; a copy that runs (the repair itself) cannot be deleted, and stays, no longer
// armed, for the next arming to remove (or, where this process may ask for it, the next
// restart). Each repair taken back, and each that could not be, is logged.
void disarmRepairs(std::string_view installDirectory, const RepairParents& parents,
                   FileSystem& files, DiagnosticLog& log);

// The repair record beside this helper's executable, when the helper runs from a repair's folder:
// one named as repairFolderName names it, directly inside one of the system's parents (by
// identity). The record's text, at most repairRecordLimit bytes. The error is the platform's, or
// "not a repair's folder", or "no repair record".
[[nodiscard]] Result<std::string> repairRecordBesideThisHelper();

} // namespace updater::platform
