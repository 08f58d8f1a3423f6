#pragma once
// The calls an application needs and little else: one at every start (handleStartup), one to
// update from a staged tree (applyUpdate), and the new version's word that it started well
// (confirmStarted). Each is built from the library's other calls (client.h), over the same
// file-system interface and ClientSystem.

#include <chrono>
#include <string_view>

#include "client.h"
#include "error.h"

namespace updater {
class FileSystem;
}

namespace updater::client {

class ClientSystem;

// The one-call update's refusals once the helper runs, each a fixed message (C API:
// UPDATER_E_HELPER_NOT_READY): the application keeps running.
inline constexpr Error helperFailedBeforeTheSwap =
    Error::message("the helper failed before the swap");
inline constexpr Error helperEndedBeforeTheSwap =
    Error::message("the helper ended before the swap");
inline constexpr Error helperNotReadyInTime = Error::message("the helper was not ready in time");

// On every start, before anything else: waits at most `limit` while a helper still works on this
// process's installation (the install directory and executable of this process, the status file
// at `statusPath`) and may let this process run meanwhile, inspects the last update
// (inspectLastUpdate by the status path), starts the recovery (startRecovery with `recovery`) when
// a helper died part way, removes what earlier runs left (cleanUp) once the installation is
// settled, and answers what it found. Each outcome record is answered once: a mark in the user's
// own data folder (ClientSystem::userDataDirectory), made new by the one start that answers,
// makes every later start answer nothingNew; a mark can only ever make it say less. An empty
// `recovery.helperPath` is the updater.exe beside this process's executable; without a relaunch
// argument, the recovery starts the old version again with none. The error is invalidStatusPath,
// "last plan unknown" (a status file without an outcome record), or a failed look or start.
[[nodiscard]] Result<Startup> handleStartup(std::string_view statusPath,
                                            std::string_view runningVersion,
                                            const StartOptions& recovery,
                                            std::chrono::milliseconds limit, FileSystem& files,
                                            ClientSystem& system);

// From a staged tree to "exit now": checks the staged tree (its first problem is the error, with
// the step "checking the staged tree" and its path), starts the helper (startUpdate, always with
// --copy-before-swap, --arm-repair and --confirmable-start), waits for its ready marker and then
// for the outcome record's "prepared", each within `limit`. Success: the new version stands
// complete beside the installation and the helper waits for this process: exit now. An error:
// keep running. An empty install directory or executable name in `plan` is this process's; an
// empty `options.helperPath` the updater.exe beside the executable; without a relaunch argument
// the helper starts the old version again with none after a failed update.
[[nodiscard]] Status applyUpdate(const Plan& plan, const StartOptions& options,
                                 std::chrono::milliseconds limit, FileSystem& files,
                                 ClientSystem& system);

// The new version the helper started says it started well: ends the helper's 5-second watch
// early (the helper's event named in platform/start_confirmation.h, for the helper the outcome
// record of this installation names while its run goes on). False when there is no such run or
// event (a start the helper did not make, or a helper without --confirmable-start): nothing to
// do.
[[nodiscard]] Result<bool> confirmStarted(std::string_view statusPath, FileSystem& files,
                                          ClientSystem& system);

} // namespace updater::client
