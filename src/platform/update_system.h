#pragma once
// What the update sequence needs from the operating system besides files: a monotonic clock,
// sleeping, the wait for the main application, starting and watching the new version, and the
// helper's own working directory. The Win32 implementation is platform/win32/update_system_win32;
// tests drive the sequence in virtual time through fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/crypto.h"
#include "platform/diagnostic_log.h"

namespace updater {

using MonotonicTime = std::chrono::steady_clock::time_point;

// A started process, held open for its exit watcher. Only the system that started it uses it.
class StartedProcess {
  public:
    virtual ~StartedProcess() = default;
    virtual std::uint32_t id() const = 0;
};

class UpdateSystem {
  public:
    virtual ~UpdateSystem() = default;

    // Where the run's diagnostic lines go.
    virtual DiagnosticLog& log() = 0;

    // A clock that wall-clock changes never move.
    virtual MonotonicTime now() = 0;
    virtual void sleep(std::chrono::nanoseconds duration) = 0;

    // Success when the process has ended within the timeout or cannot be opened; otherwise
    // "application did not exit in time" or "could not wait for application".
    [[nodiscard]] virtual Status waitForProcess(std::int64_t pid,
                                                std::chrono::nanoseconds timeout) = 0;

    // Starts the executable with its own path as the only argument, in `workingDirectory`, with
    // the NUL device as its standard handles. The error is the platform's.
    [[nodiscard]] virtual Result<std::unique_ptr<StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) = 0;

    // Starts an exit watcher for the process and a timer of `watch`, and waits for the first of
    // the two. True when the process ended first, whatever its exit status; `exitCode` (when
    // given) then receives the exit code, where the system gave it. Neither is cancelled: the
    // watcher keeps the process open and goes on waiting after the timer won. The error is that
    // of a watcher that could not be started.
    [[nodiscard]] virtual Result<bool> endedWithin(std::unique_ptr<StartedProcess> process,
                                                   std::chrono::nanoseconds watch,
                                                   std::optional<std::uint32_t>* exitCode) = 0;

    // --confirmable-start: makes, before the new version starts, the event through which it may
    // say that it started well (platform/start_confirmation.h), open to the user it runs as. From
    // then on endedWithin also ends, with false, when the new version sets it first, and
    // startConfirmed says so. The default offers nothing: the watch is then the plain one.
    [[nodiscard]] virtual Status offerStartConfirmation() {
        return fail("no start confirmation on this system");
    }
    // Whether the last endedWithin ended because the new version confirmed its start.
    virtual bool startConfirmed() { return false; }

    // Starts the application again once its old version is back in the install directory
    // (--relaunch-after-rollback): as startProcess starts the new version, with `argument` after
    // the path as one more argument (none when empty), and with the rights the new version would
    // get, but never elevated where the application was not, nor where its rights are unknown
    // and the helper is elevated: that start is refused with "the helper runs elevated without
    // the application's rights". Gives the process id; nothing watches the process.
    [[nodiscard]] virtual Result<std::uint32_t>
    relaunchApplication(std::string_view executablePath, std::string_view workingDirectory,
                        std::string_view argument) {
        static_cast<void>(executablePath);
        static_cast<void>(workingDirectory);
        static_cast<void>(argument);
        return fail("cannot start the application again");
    }

    // Whether a process other than this one runs an executable that lies in `directory` or
    // below it. Processes this one may not examine are not counted.
    [[nodiscard]] virtual Result<bool> programRunsFrom(std::string_view directory) = 0;
    // The same processes, each as "process <id> (<executable's path>)", for the log; empty when
    // none runs from there.
    [[nodiscard]] virtual Result<std::vector<std::string>>
    programsRunningFrom(std::string_view directory) = 0;
    // Begins to learn, beside the run's own work, which processes run from `directory`, so that
    // programRunsFrom and programsRunningFrom of it, asked later, look only at the processes that
    // started since; their answers stay the same. Asked while the application still runs. The
    // default learns nothing.
    virtual void learnProgramsRunningFrom(std::string_view directory) {
        static_cast<void>(directory);
    }

    // The programs that hold files under `directory` open, each as "process <id> (<name>)", as
    // far as the system can tell without touching them (Restart Manager on Windows; only the
    // first files of a large tree are asked about). Empty when none is known. The default knows
    // of none.
    [[nodiscard]] virtual Result<std::vector<std::string>>
    programsHoldingFilesUnder(std::string_view directory) {
        static_cast<void>(directory);
        return std::vector<std::string>{};
    }

    // Holds off the end of the session (shutdown, log-off) until releaseSessionEnd, telling the
    // user `reason` where the system shows one: the section in which an interruption would leave
    // the install directory between two versions. The default holds nothing off.
    [[nodiscard]] virtual Status holdSessionEnd(std::string_view reason) {
        static_cast<void>(reason);
        return {};
    }
    virtual void releaseSessionEnd() {}

    // Arms a repair that the system runs at the next sign-in without the application and without
    // the install directory (a copy of this helper in a folder of its own, with `planRecord`, the
    // plan as the outcome record writes it, beside it): `--repair` recovers the installation
    // from there. The error is what could not be made; nothing is left armed then. The default
    // arms nothing.
    [[nodiscard]] virtual Status armRepair(std::string_view planRecord) {
        static_cast<void>(planRecord);
        return fail("no repair at sign-in on this system");
    }
    // Takes back every repair armed for the installation at `installDirectory`, by identity, the
    // one of this run included.
    virtual void disarmRepairs(std::string_view installDirectory) {
        static_cast<void>(installDirectory);
    }

    // The system's cryptography (SHA-256 and signature checks), for installations that ship a
    // trust file (manifest/trust.h); nothing where the system has none to offer.
    virtual Cryptography* cryptography() { return nullptr; }

    // The Windows system directory (GetSystemDirectoryW).
    [[nodiscard]] virtual Result<std::string> systemDirectory() = 0;
    // Sets the process's working directory (SetCurrentDirectoryW).
    [[nodiscard]] virtual Status setWorkingDirectory(std::string_view path) = 0;
};

// A pause as a value, for the parts that wait without the rest of an UpdateSystem (the status
// writer between renames, the progress loop between passes); tests pass one that counts.
using SleepFunction = std::function<void(std::chrono::milliseconds)>;
inline SleepFunction sleepOf(UpdateSystem& system) {
    return [&system](std::chrono::milliseconds pause) { system.sleep(pause); };
}

} // namespace updater
