#pragma once
// Holding off the end of the session (UpdateSystem::holdSessionEnd): a hidden top-level window on
// a thread of its own answers WM_QUERYENDSESSION with FALSE while the hold lasts, and tells the
// system why (ShutdownBlockReasonCreate). The window is made ahead of the hold (prepare), while
// the helper still waits for the application, since making it loads user32, gdi32 and the display
// driver (under Wine about 60 ms): until the hold it answers as if it were not there, letting the
// session end. Every user32 procedure is bound by name when the window is made, so a run that
// never holds loads no user32.

#include <atomic>
#include <memory>
#include <string_view>

#include "error.h"
#include "platform/diagnostic_log.h"
#include "platform/win32/handle.h"

namespace updater::platform {

class SessionEndHold {
  public:
    SessionEndHold();
    SessionEndHold(const SessionEndHold&) = delete;
    SessionEndHold& operator=(const SessionEndHold&) = delete;
    ~SessionEndHold();

    // Starts making the window, titled `reason`, on its thread, and returns at once: it answers
    // as if it were not there until the hold. Nothing when a window is made or being made.
    void prepare(std::string_view reason);
    // From now on the window answers FALSE: it is made first when it was not prepared, and this
    // returns once it answers. The error is that of the binding, the window class, the window or
    // the thread, and nothing is held then. A reason the system does not take is no failure of
    // the hold (the answer alone holds the session); it goes to `log`. Holding while held changes
    // nothing.
    [[nodiscard]] Status hold(std::string_view reason, DiagnosticLog& log);
    // Takes the reason back, destroys the window and waits for its thread to end. Nothing when
    // no window is made.
    void release();
    bool held() const;

    // What the window's thread shares with its owner.
    struct Shared;

  private:
    std::unique_ptr<Shared> shared_;
    KernelHandle thread_;
};

} // namespace updater::platform
