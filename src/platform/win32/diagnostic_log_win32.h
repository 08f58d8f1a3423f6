#pragma once
// The diagnostic log as a file: lines appended, each with the milliseconds since the helper
// started.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/diagnostic_log.h"
#include "platform/threads.h"
#include "platform/win32/handle.h"

namespace updater {

class Win32DiagnosticLog final : public DiagnosticLog {
  public:
    // Opens `path` for appending (creating it if need be). When it cannot be opened the log
    // keeps nothing, and the run goes on exactly as without it.
    Win32DiagnosticLog(std::string_view path, std::chrono::steady_clock::time_point start);
    void write(std::string_view line) noexcept override;
    void failure(std::string_view what, const Error& error) noexcept override;

  private:
    platform::FileHandle file_;
    std::chrono::steady_clock::time_point start_;
    Mutex mutex_; // the sequence's thread and the window's thread both write
};

// The system's message for a Win32 error code (FormatMessageW, in the user's language), without
// its trailing line break; empty when the system has none.
std::string systemMessageOf(std::uint32_t code);

// "win32 error 32: " and the system's message for the code, without its trailing line break;
// or the fixed message.
std::string describeError(const Error& error);

} // namespace updater
