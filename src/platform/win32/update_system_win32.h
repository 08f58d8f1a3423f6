#pragma once
// The real operating system behind the update sequence: the steady clock, sleeping, the wait for
// the main application through the kernel32 procedure table, starting and watching the new
// version, holding off the end of the session, the repair at the next sign-in, and the helper's
// own working directory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/update_system.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/session_hold_win32.h"
#include "platform/win32/start_rights_win32.h"

namespace updater {

// What tests replace: under Wine every token reads as elevated (which also decides whose repair
// armRepair arms) and passing the foreground right always succeeds, so both are shown through
// these.
struct Win32UpdateSystemSeams {
    platform::ElevationReader readElevation = platform::tokenElevation;
    Status (*passForegroundRight)(std::uint32_t processId) = platform::passForegroundRight;
};

class Win32UpdateSystem final : public UpdateSystem {
  public:
    // Lines go to `log`, which must outlive the system.
    explicit Win32UpdateSystem(DiagnosticLog& log, Win32UpdateSystemSeams seams = {})
        : log_(log), seams_(seams), rights_(seams.readElevation) {}
    // Reads the application's rights while it still runs (StartRightsKeeper), and binds the
    // wait's procedures; the wait does both too, so this only moves them earlier. Once per
    // system.
    void keepApplicationRights(std::int64_t pid);
    DiagnosticLog& log() override { return log_; }
    MonotonicTime now() override;
    void sleep(std::chrono::nanoseconds duration) override;
    Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) override;
    Result<std::unique_ptr<StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) override;
    Result<bool> endedWithin(std::unique_ptr<StartedProcess> process,
                             std::chrono::nanoseconds watch,
                             std::optional<std::uint32_t>* exitCode) override;
    Status offerStartConfirmation() override;
    bool startConfirmed() override { return startConfirmed_; }
    Result<std::uint32_t> relaunchApplication(std::string_view executablePath,
                                              std::string_view workingDirectory,
                                              std::string_view argument) override;
    Result<bool> programRunsFrom(std::string_view directory) override;
    Result<std::vector<std::string>> programsRunningFrom(std::string_view directory) override;
    void learnProgramsRunningFrom(std::string_view directory) override;
    Result<std::vector<std::string>> programsHoldingFilesUnder(std::string_view directory) override;
    Cryptography* cryptography() override;
    // A hidden window on a thread of its own (platform/win32/session_hold_win32.h).
    Status holdSessionEnd(std::string_view reason) override;
    void releaseSessionEnd() override;
    // The machine's repair when this helper is elevated, the user's otherwise
    // (platform/win32/repair_win32.h); the error of an elevation that cannot be read, or of the
    // arming. Logs the RunOnce value and its command.
    Status armRepair(std::string_view planRecord) override;
    // Under both of the system's parents; logs each repair taken back.
    void disarmRepairs(std::string_view installDirectory) override;
    Result<std::string> systemDirectory() override;
    Status setWorkingDirectory(std::string_view path) override;

  private:
    DiagnosticLog& log_;
    Win32UpdateSystemSeams seams_;
    platform::StartRightsKeeper rights_;
    // The event the new version may set to say it started well, once offered.
    platform::KernelHandle startConfirmation_;
    bool startConfirmed_ = false;
    platform::SessionEndHold sessionHold_;
    // What runs from the install directory, learned while the application ran.
    std::unique_ptr<platform::ProgramWatch> programs_;
};

namespace platform {
// The start confirmation's access list, as SDDL: full control to SYSTEM and Administrators, and to
// `user` (a string SID; empty: the helper's own user, its token's owner) only what setting and
// waiting take (EVENT_MODIFY_STATE | SYNCHRONIZE); labelled medium integrity, so that a new
// version started with the application's rights may set an event an elevated helper made.
std::string startConfirmationAccess(std::string_view user);
} // namespace platform

} // namespace updater
