// The hidden window that holds off the end of the session.

#include "platform/win32/session_hold_win32.h"

#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/win32/procedure.h"
#include "platform/win32/wide.h"
#include "platform/win32/win32.h"

namespace updater::platform {
namespace {

constexpr const wchar_t* user32 = L"user32.dll";

Procedure<decltype(::RegisterClassExW)> registerClassExW{user32, "RegisterClassExW"};
Procedure<decltype(::UnregisterClassW)> unregisterClassW{user32, "UnregisterClassW"};
Procedure<decltype(::CreateWindowExW)> createWindowExW{user32, "CreateWindowExW"};
Procedure<decltype(::DestroyWindow)> destroyWindow{user32, "DestroyWindow"};
Procedure<decltype(::DefWindowProcW)> defWindowProcW{user32, "DefWindowProcW"};
Procedure<decltype(::MsgWaitForMultipleObjects)> msgWaitForMultipleObjects{
    user32, "MsgWaitForMultipleObjects"};
Procedure<decltype(::PeekMessageW)> peekMessageW{user32, "PeekMessageW"};
Procedure<decltype(::DispatchMessageW)> dispatchMessageW{user32, "DispatchMessageW"};
Procedure<decltype(::ShutdownBlockReasonCreate)> shutdownBlockReasonCreate{
    user32, "ShutdownBlockReasonCreate"};
Procedure<decltype(::ShutdownBlockReasonDestroy)> shutdownBlockReasonDestroy{
    user32, "ShutdownBlockReasonDestroy"};

constexpr const wchar_t* className = L"UpdaterSessionEndHold";

// The procedures of one hold, bound before anything is made: a user32 without one of them fails
// the hold as a whole instead of leaving a window that cannot be ended.
struct HoldProcedures {
    decltype(&::RegisterClassExW) registerClass;
    decltype(&::UnregisterClassW) unregisterClass;
    decltype(&::CreateWindowExW) createWindow;
    decltype(&::DestroyWindow) destroyWindow;
    decltype(&::MsgWaitForMultipleObjects) waitForMessages;
    decltype(&::PeekMessageW) peekMessage;
    decltype(&::DispatchMessageW) dispatchMessage;
    decltype(&::ShutdownBlockReasonCreate) createReason;
    decltype(&::ShutdownBlockReasonDestroy) destroyReason;
};

template <typename Function> Status bind(Procedure<Function>& procedure, Function*& out) {
    const Result<Function*> bound = procedure.get();
    if (!bound)
        return std::unexpected(bound.error());
    out = *bound;
    return {};
}

Result<HoldProcedures> bindHoldProcedures() {
    HoldProcedures p{};
    // The window procedure's default, bound first: the window calls it from its creation on.
    decltype(&::DefWindowProcW) defaultProcedure = nullptr;
    for (const Status& bound :
         {bind(defWindowProcW, defaultProcedure), bind(registerClassExW, p.registerClass),
          bind(unregisterClassW, p.unregisterClass), bind(createWindowExW, p.createWindow),
          bind(destroyWindow, p.destroyWindow), bind(msgWaitForMultipleObjects, p.waitForMessages),
          bind(peekMessageW, p.peekMessage), bind(dispatchMessageW, p.dispatchMessage),
          bind(shutdownBlockReasonCreate, p.createReason),
          bind(shutdownBlockReasonDestroy, p.destroyReason)})
        if (!bound)
            return std::unexpected(bound.error());
    return p;
}

// FALSE to WM_QUERYENDSESSION, whatever it asks (a shutdown, a log-off, Restart Manager closing
// the program for an installer): the system then does not end the session unless the user
// insists. WM_CLOSE, which any program may post (taskkill without /f does), is ignored: only the
// release ends the window.
LRESULT CALLBACK holdProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return FALSE;
    case WM_ENDSESSION:
    case WM_CLOSE:
        return 0;
    default:
        break;
    }
    const Result<decltype(&::DefWindowProcW)> defaultProcedure = defWindowProcW.get();
    return defaultProcedure ? (*defaultProcedure)(window, message, wParam, lParam) : 0;
}

// What the window's thread reports once its window stands or cannot: `ready` is set after the
// two are written.
struct Started {
    Status window;
    Status reason;
    HANDLE ready = nullptr;
    void report(Status madeWindow, Status gaveReason) {
        window = std::move(madeWindow);
        reason = std::move(gaveReason);
        (void)::SetEvent(ready);
    }
};

// The window's thread: makes the window, reports, and answers its messages until `released` is
// set.
void runHoldWindow(const HoldProcedures& p, const std::wstring& reason, HANDLE released,
                   Started& started) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = holdProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className;
    // A class left registered by an earlier hold whose unregistration failed serves as well.
    if (p.registerClass(&windowClass) == 0) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_CLASS_ALREADY_EXISTS) {
            started.report(failWin32(error), {});
            return;
        }
    }
    // Top-level (no parent, not HWND_MESSAGE: a message-only window is never asked about the end
    // of the session), never shown. It is titled with the reason as well, so that a list of the
    // windows holding the session off names it even where the reason itself is not taken.
    const HWND window = p.createWindow(WS_EX_TOOLWINDOW, className, reason.c_str(), WS_POPUP, 0, 0,
                                       0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        const DWORD error = ::GetLastError();
        (void)p.unregisterClass(className, instance);
        started.report(failWin32(error), {});
        return;
    }
    // The text the system shows on its "apps are preventing shutdown" screen. Wine 8 has none
    // (0, error 120): the answer to WM_QUERYENDSESSION holds the session off without it.
    Status reasonGiven;
    if (!p.createReason(window, reason.c_str()))
        reasonGiven = failWin32(::GetLastError());
    started.report({}, reasonGiven);

    for (;;) {
        const DWORD woke = p.waitForMessages(1, &released, FALSE, INFINITE, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1)
            break; // released, or a wait that cannot go on
        // Sent messages (WM_QUERYENDSESSION is one) are answered inside PeekMessageW. A WM_QUIT
        // another program posted is dropped like any other message the window does not use.
        MSG message;
        while (p.peekMessage(&message, nullptr, 0, 0, PM_REMOVE))
            (void)p.dispatchMessage(&message);
    }
    if (reasonGiven)
        (void)p.destroyReason(window);
    (void)p.destroyWindow(window);
    (void)p.unregisterClass(className, instance);
}

} // namespace

Status SessionEndHold::hold(std::string_view reason, DiagnosticLog& log) {
    if (held())
        return {};
    const Result<HoldProcedures> procedures = bindHoldProcedures();
    if (!procedures)
        return std::unexpected(procedures.error());
    KernelHandle released(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const KernelHandle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!released.valid() || !ready.valid())
        return failWin32(::GetLastError());
    Started started;
    started.ready = ready.get();
    try {
        thread_ = std::thread(runHoldWindow, *procedures, widen(reason), released.get(),
                              std::ref(started));
    } catch (const std::system_error&) {
        return fail("out of system resources");
    }
    // The thread reports in any case, and touches `started` no more once it has.
    (void)::WaitForSingleObject(ready.get(), INFINITE);
    if (!started.window) {
        thread_.join();
        return started.window;
    }
    released_ = std::move(released);
    if (!started.reason)
        log.failure("telling the system why the end of the session is held off (ignored)",
                    started.reason.error());
    return {};
}

void SessionEndHold::release() {
    if (!held())
        return;
    (void)::SetEvent(released_.get());
    thread_.join();
    released_.reset();
}

} // namespace updater::platform
