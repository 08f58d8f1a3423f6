#pragma once
// The diagnostic log a run writes when asked to (--log-file): what it did and why it failed, for
// the integrator who must find out. Writing it never changes a run's outcome: a line that cannot
// be written is dropped.

#include <string_view>

#include "error.h"

namespace updater {

class DiagnosticLog {
  public:
    virtual ~DiagnosticLog() = default;
    // One line, UTF-8, without its line break.
    virtual void write(std::string_view line) noexcept = 0;
    // "what: " and the error: its fixed message, or the Win32 error number with the system's
    // message for it.
    virtual void failure(std::string_view what, const Error& error) noexcept = 0;
};

// The log of a run without --log-file: it takes every line and keeps none.
DiagnosticLog& noDiagnosticLog();

} // namespace updater
