#pragma once
// The real operating system behind the update sequence: the steady clock, sleeping, the wait for
// the main application through the kernel32 procedure table, starting and watching the new
// version, and the helper's own working directory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/update_system.h"

namespace updater {

class Win32UpdateSystem final : public UpdateSystem {
  public:
    // Lines go to `log`, which must outlive the system.
    explicit Win32UpdateSystem(DiagnosticLog& log) : log_(log) {}
    DiagnosticLog& log() override { return log_; }
    MonotonicTime now() override;
    void sleep(std::chrono::nanoseconds duration) override;
    Status waitForProcess(std::int64_t pid, std::chrono::nanoseconds timeout) override;
    Result<std::unique_ptr<StartedProcess>>
    startProcess(std::string_view executablePath, std::string_view workingDirectory) override;
    Result<bool> endedWithin(std::unique_ptr<StartedProcess> process,
                             std::chrono::nanoseconds watch) override;
    Result<bool> programRunsFrom(std::string_view directory) override;
    Result<std::string> systemDirectory() override;
    Status setWorkingDirectory(std::string_view path) override;

  private:
    DiagnosticLog& log_;
};

} // namespace updater
