#pragma once
// The helper's entry as one portable function over a host: from the arguments to the exit code,
// with the locks, the plan's check, the status file, the outcome record, the log, the update (or
// the recovery) and its window. main_windows.cpp keeps only the start-up, the relocation and the
// ending of the process, so that the native tests and the simulation drive this very sequence.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file_system.h"
#include "platform/update_system.h"
#include "progress/gui_procedures.h"

namespace updater {

class HelperHost {
  public:
    virtual ~HelperHost() = default;

    virtual FileSystem& files() = 0;
    // Its log() is the run's diagnostic log, wherever useLogFile has sent it.
    virtual UpdateSystem& system() = 0;

    // Takes the lock at `path` for the rest of the process's life, with its sign for readers
    // (plan/run_lock.h, platform/win32/run_lock.h). The error is lockHeldByAnotherRunMessage while
    // another helper holds it, lockHeldByAnotherProgramMessage or notALockMessage while something
    // else holds or stands at its name, or the platform's.
    [[nodiscard]] virtual Status holdLockFile(std::string_view path) = 0;

    // Sends the diagnostic lines to the file at `path` from now on (once, before the update
    // starts); a file that cannot be opened keeps nothing and changes nothing else.
    virtual void useLogFile(std::string_view path) = 0;
    // The system's text for a Win32 error code, for the outcome record; empty when it has none.
    virtual std::string systemMessage(std::uint32_t code) = 0;

    // Reads the application's rights while it still runs: before the ready marker lets it exit.
    virtual void keepApplicationRights(std::int64_t processId) = 0;

    // The progress window's procedures; nothing where no window can be shown (the run then goes
    // on as without a window).
    virtual const guiProcedures* windowProcedures() = 0;

    // --repair: the repair record an armed repair left beside this helper's executable
    // (UpdateSystem::armRepair), as text. The error is a record that is not there, or a helper
    // that does not run from a repair's folder.
    [[nodiscard]] virtual Result<std::string> repairRecord() = 0;
};

// Exit codes of an update: 0 the update completed; 1 the plan was refused, another run holds the
// install directory, the ready marker could not be written, or the update failed; 2 the command
// line was malformed or the process id bad.
// Exit codes of --recover: 0 nothing needed restoring (the install directory holds a version;
// leftovers removed); 1 the old version was put back; 2 the command line was malformed; 3 nothing
// restored and nothing of the installation touched (the backup could not be moved back within
// its window, something stands at the backup path that is not a whole version, there is neither
// an install directory nor a backup, the plan was refused, or another run holds the
// installation).
inline constexpr unsigned recoveryLeftAlone = 3;

// Runs the helper for `arguments` (the command line without the program's name) and returns the
// exit code. The relocation (--relocate-for-process-id) is the caller's, before this.
[[nodiscard]] unsigned runHelper(const std::vector<std::string>& arguments, HelperHost& host);

} // namespace updater
