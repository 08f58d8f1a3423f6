#pragma once
// Holding off the end of the session (UpdateSystem::holdSessionEnd): a hidden top-level window on
// a thread of its own answers WM_QUERYENDSESSION with FALSE while the hold lasts, and tells the
// system why (ShutdownBlockReasonCreate). Every user32 procedure is bound by name when a hold
// begins, so a run that never holds loads no user32.

#include <string_view>
#include <thread>

#include "error.h"
#include "platform/diagnostic_log.h"
#include "platform/win32/handle.h"

namespace updater::platform {

class SessionEndHold {
  public:
    SessionEndHold() = default;
    SessionEndHold(const SessionEndHold&) = delete;
    SessionEndHold& operator=(const SessionEndHold&) = delete;
    ~SessionEndHold() { release(); }

    // Makes the window on its thread and returns once it answers: the error is that of the
    // binding, the window class, the window or the thread, and nothing is held then. A reason
    // the system does not take is no failure of the hold (the answer alone holds the session);
    // it goes to `log`. Holding while held changes nothing.
    [[nodiscard]] Status hold(std::string_view reason, DiagnosticLog& log);
    // Takes the reason back, destroys the window and waits for its thread to end. Nothing when
    // nothing is held.
    void release();
    bool held() const { return thread_.joinable(); }

  private:
    std::thread thread_;
    // Set by release: the window's thread ends at it. An event rather than a message, which any
    // program of the desktop could post.
    KernelHandle released_;
};

} // namespace updater::platform
