#pragma once
// The steps of startUpdate that tests drive one at a time: starting the helper with arguments no
// check has looked at, and choosing where it runs from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "client_system.h"
#include "marker/outcome.h"
#include "plan/options.h"

namespace updater::client {

// Starts `program` with `arguments` through system.startDetached; the returned Helper waits for
// a marker of `version` at `statusPath`, and tells `copied` and `logPath` of the program's place
// and its log. The file standing at the status path now is never taken for its answer.
[[nodiscard]] Result<Helper> startHelper(std::string_view program,
                                         const std::vector<std::string>& arguments, bool elevated,
                                         bool copied, std::string_view statusPath,
                                         std::string_view version, std::string_view logPath,
                                         FileSystem& files, ClientSystem& system);

// startUpdate (client.h) with `moreArguments` after the library's own: the one-call update's
// options of the helper.
[[nodiscard]] Result<Helper> startUpdate(const Plan& plan, const StartOptions& options,
                                         const std::vector<std::string>& moreArguments,
                                         FileSystem& files, ClientSystem& system);

// The helper's path to run from: `helperPath` itself, or a copy of it in a fresh directory under
// the user's temporary directory when it lies inside the install, staged or backup directory of
// `record` (beside the status file when the temporary directory lies inside one of them too).
struct HelperLocation {
    std::string path;
    bool copied = false;
};
[[nodiscard]] Result<HelperLocation> locateHelper(const options& record,
                                                  std::string_view helperPath, FileSystem& files,
                                                  ClientSystem& system);

// What stands at the install directory's run lock, and at the status file's lock (another
// installation's helper may share it), read only. The error is a path or a look that failed.
[[nodiscard]] Result<LockState> installationLock(std::string_view installDirectory,
                                                 FileSystem& files, ClientSystem& system);
[[nodiscard]] Result<LockState> statusFileLock(std::string_view statusPath, FileSystem& files,
                                               ClientSystem& system);
// Whether a helper holds that lock: the lock is held, and the sign a helper shows beside it is
// there. A lock some other program holds is no helper at work.
[[nodiscard]] Result<bool> installationHeld(std::string_view installDirectory, FileSystem& files,
                                            ClientSystem& system);
[[nodiscard]] Result<bool> statusFileHeld(std::string_view statusPath, FileSystem& files,
                                          ClientSystem& system);
// Before a start: "update already under way" while a helper holds either lock; a lock some other
// program holds (lockHeldByAnotherProgramMessage) or anything else at a lock's name
// (notALockMessage) is an error of its own, which names the lock's path, since every helper would
// be held off by it. The error is also a path or a look that failed.
[[nodiscard]] Status locksTakeable(const Plan& plan, FileSystem& files, ClientSystem& system);
// The outcome record's details when the record beside the plan's status file is this plan's (its
// version, and its install directory by identity); nothing otherwise, also when it cannot be read:
// the record only ever adds to what the status file says.
std::optional<OutcomeDetails> recordedDetails(const Plan& plan, FileSystem& files);
OutcomeDetails detailsOf(const outcomeRecord& record);

// invalidStatusPath for a path no status file the helper writes can have (not absolute, or not
// named exactly update-result.json); the calls that take a status path alone check it first.
[[nodiscard]] Status checkStatusPath(std::string_view statusPath);
// This process's executable in normal form: the folder it runs from and its name.
struct ProgramPlace {
    std::string installDirectory;
    std::string executableName;
};
[[nodiscard]] Result<ProgramPlace> programPlace(FileSystem& files, ClientSystem& system);
// Whether `record` is this process's: it names the status file `statusPath`, the installation the
// process runs from (or the backup of it) and its executable, and holds only paths a plan may
// hold. The error is a look at this process's place that failed.
[[nodiscard]] Result<bool> isOwnRecord(const outcomeRecord& record, std::string_view statusPath,
                                       FileSystem& files, ClientSystem& system);

// Either of the two for the plan.
// Whether this process's executable lies in `directory` or below it, by identity.
[[nodiscard]] Result<bool> runsFrom(std::string_view directory, FileSystem& files,
                                    ClientSystem& system);
// Whether the plan's installation is this process's own: it runs from the install directory, or
// from the backup of it the plan's rules give (a shortcut that followed the renamed folder).
[[nodiscard]] Result<bool> isOwnInstallation(const Plan& plan, FileSystem& files,
                                             ClientSystem& system);
[[nodiscard]] Result<bool> updateUnderWay(const Plan& plan, FileSystem& files,
                                          ClientSystem& system);

} // namespace updater::client
