#pragma once
// What the library's orchestration (startUpdate, startRecovery, inspectLastUpdate, waitForReady)
// needs from the operating system besides the file system: starting the helper detached and
// waiting on it, the run locks, a few facts about this process. The Win32 implementation is in
// win32/client_win32.cpp; tests drive the orchestration natively over fakes, in virtual time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/run_lock.h"
#include "platform/crypto.h"
#include "platform/file_system.h"
#include "platform/update_system.h"

namespace updater::client {

// A started helper, held open so that its end and exit code can be read.
class HelperProcess {
  public:
    virtual ~HelperProcess() = default;
    virtual std::uint32_t id() const = 0;
    // The program it runs when that is not the one started: an elevated start relocates the
    // helper (platform/relocation.h), and this is its copy.
    virtual std::optional<std::string> relocatedImage() const = 0;
    // The exit code once the process has ended; nothing while it runs.
    [[nodiscard]] virtual Result<std::optional<std::uint32_t>> exitCode() = 0;
    // Returns after `pause`, or at once when the process ends before.
    [[nodiscard]] virtual Status pause(std::chrono::milliseconds pause) = 0;
    // Waits at most `limit` for the end: its exit code, or helperStillRunning.
    [[nodiscard]] virtual Result<std::uint32_t> waitForExit(std::chrono::milliseconds limit) = 0;
};

class ClientSystem {
  public:
    virtual ~ClientSystem() = default;

    // Starts `program` with `arguments` (quoted by commandLine) in the system directory, with no
    // handle of this process inherited; elevated through the "runas" verb. Passes it this
    // process's right to bring a window to the front. "elevated helper gave no process handle"
    // when the shell started it but kept its handle: the helper may run.
    [[nodiscard]] virtual Result<std::unique_ptr<HelperProcess>>
    startDetached(std::string_view program, const std::vector<std::string>& arguments,
                  bool elevated) = 0;
    // What stands at a lock's name (plan/run_lock.h, platform/win32/run_lock.h), looked at
    // without taking anything.
    [[nodiscard]] virtual Result<LockState> lockStateOf(std::string_view path) = 0;
    // Creates and deletes a probe file in `directory`: the Win32 error when either is refused.
    [[nodiscard]] virtual Status probeWritable(std::string_view directory) = 0;
    // A file's bytes, at most `limit` of them and a buffer more, read with every sharing mode (the
    // helper renames markers onto the status file and appends to its log meanwhile); with
    // `identity`, also which file it was, from the same open file.
    [[nodiscard]] virtual Result<std::string> readShared(std::string_view path, std::size_t limit,
                                                         std::optional<FileIdentity>* identity) = 0;
    // Copies a file to a path where nothing stands yet.
    [[nodiscard]] virtual Status copyNewFile(std::string_view from, std::string_view to) = 0;
    // This process's executable.
    [[nodiscard]] virtual Result<std::string> executablePath() = 0;
    // The user's temporary directory; nothing when the system names none.
    virtual std::optional<std::string> temporaryDirectory() = 0;
    virtual std::uint32_t currentProcessId() = 0;
    // Whether a process of this id runs now; one that cannot be asked counts as running.
    virtual bool processRuns(std::uint32_t id) = 0;
    // A clock for names that differ from one call to the next (milliseconds since boot).
    virtual std::uint64_t tickCount() = 0;
    // A clock that wall-clock changes never move, for the wait's deadline.
    virtual MonotonicTime now() = 0;
    // The Windows system directory, the helper's working directory.
    [[nodiscard]] virtual Result<std::string> systemDirectory() = 0;
    // Returns after `pause`: the poll of waitForOutcome.
    virtual void pause(std::chrono::milliseconds pause) = 0;
    // The bytes this user may still write on the volume holding `directory`
    // (GetDiskFreeSpaceExW: quotas count).
    [[nodiscard]] virtual Result<std::uint64_t> freeSpace(std::string_view directory) = 0;
    // The system's text for a Win32 error code, UTF-8 without a trailing line break; empty when
    // the system has none.
    virtual std::string systemMessage(std::uint32_t code) = 0;
    // The user's own data folder (%LOCALAPPDATA%), where the library keeps what it remembers;
    // nothing when the system names none.
    virtual std::optional<std::string> userDataDirectory() = 0;
    // Sets the event of that name: false when no such event is there.
    [[nodiscard]] virtual Result<bool> setEvent(std::string_view name) = 0;
    // The system's cryptography, for checking a signed staged version before the start; nothing
    // where there is none.
    virtual Cryptography* cryptography() { return nullptr; }
};

// The real systems of this process (win32/client_win32.cpp).
FileSystem& clientFileSystem();
ClientSystem& clientSystem();

} // namespace updater::client
