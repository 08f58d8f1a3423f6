// The hidden window that holds off the end of the session.

#include "platform/win32/session_hold_win32.h"

#include <memory>
#include <string>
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
Procedure<decltype(::GetWindowLongPtrW)> getWindowLongPtrW{user32, "GetWindowLongPtrW"};
Procedure<decltype(::SetWindowLongPtrW)> setWindowLongPtrW{user32, "SetWindowLongPtrW"};
Procedure<decltype(::MsgWaitForMultipleObjects)> msgWaitForMultipleObjects{
    user32, "MsgWaitForMultipleObjects"};
Procedure<decltype(::PeekMessageW)> peekMessageW{user32, "PeekMessageW"};
Procedure<decltype(::DispatchMessageW)> dispatchMessageW{user32, "DispatchMessageW"};
Procedure<decltype(::ShutdownBlockReasonCreate)> shutdownBlockReasonCreate{
    user32, "ShutdownBlockReasonCreate"};
Procedure<decltype(::ShutdownBlockReasonDestroy)> shutdownBlockReasonDestroy{
    user32, "ShutdownBlockReasonDestroy"};

constexpr const wchar_t* className = L"UpdaterSessionEndHold";

// The procedures of one window, bound before anything is made: a user32 without one of them fails
// the hold as a whole instead of leaving a window that cannot be ended. The window procedure's
// own (the default one, and the reading of its hold) are bound with them.
struct HoldProcedures {
    decltype(&::RegisterClassExW) registerClass;
    decltype(&::UnregisterClassW) unregisterClass;
    decltype(&::CreateWindowExW) createWindow;
    decltype(&::DestroyWindow) destroyWindow;
    decltype(&::SetWindowLongPtrW) setWindowLong;
    decltype(&::MsgWaitForMultipleObjects) waitForMessages;
    decltype(&::PeekMessageW) peekMessage;
    decltype(&::DispatchMessageW) dispatchMessage;
    decltype(&::ShutdownBlockReasonCreate) createReason;
    decltype(&::ShutdownBlockReasonDestroy) destroyReason;
};

Result<HoldProcedures> bindHoldProcedures() {
    if (Status bound =
            bindProcedures({&defWindowProcW, &getWindowLongPtrW, &registerClassExW,
                            &unregisterClassW, &createWindowExW, &destroyWindow, &setWindowLongPtrW,
                            &msgWaitForMultipleObjects, &peekMessageW, &dispatchMessageW,
                            &shutdownBlockReasonCreate, &shutdownBlockReasonDestroy});
        !bound)
        return std::unexpected(bound.error());
    // Each is bound now: get() answers with its address.
    return HoldProcedures{*registerClassExW.get(),
                          *unregisterClassW.get(),
                          *createWindowExW.get(),
                          *destroyWindow.get(),
                          *setWindowLongPtrW.get(),
                          *msgWaitForMultipleObjects.get(),
                          *peekMessageW.get(),
                          *dispatchMessageW.get(),
                          *shutdownBlockReasonCreate.get(),
                          *shutdownBlockReasonDestroy.get()};
}

// Whether the window's hold is on: the flag its owner sets, which the window's user data points
// to once it stands.
bool holding(HWND window) {
    const Result<decltype(&::GetWindowLongPtrW)> read = getWindowLongPtrW.get();
    const auto* flag =
        read ? reinterpret_cast<const std::atomic<bool>*>((*read)(window, GWLP_USERDATA)) : nullptr;
    return flag != nullptr && flag->load();
}

// During the hold, FALSE to WM_QUERYENDSESSION, whatever it asks (a shutdown, a log-off, Restart
// Manager closing the program for an installer): the system then does not end the session unless
// the user insists. Outside it TRUE, the answer of a program without the window: the session
// may end, and the helper with it. WM_CLOSE, which any program may post (taskkill without /f
// does), is ignored: only the release ends the window.
LRESULT CALLBACK holdProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return holding(window) ? FALSE : TRUE;
    case WM_ENDSESSION:
    case WM_CLOSE:
        return 0;
    default:
        break;
    }
    const Result<decltype(&::DefWindowProcW)> defaultProcedure = defWindowProcW.get();
    return defaultProcedure ? (*defaultProcedure)(window, message, wParam, lParam) : 0;
}

KernelHandle newEvent(BOOL manualReset) {
    return KernelHandle(::CreateEventW(nullptr, manualReset, FALSE, nullptr));
}

} // namespace

// The events are the owner's to set but `made` and `reasonTried`, which the window's thread sets
// once it has written what they announce.
struct SessionEndHold::Shared {
    HoldProcedures procedures{};
    std::wstring title;
    std::atomic<bool> holding = false;
    KernelHandle made = newEvent(TRUE);
    Status window; // the window stands, or why not; written before `made`
    KernelHandle holdAsked = newEvent(FALSE);
    std::wstring reason; // written before `holdAsked`
    KernelHandle reasonTried = newEvent(FALSE);
    Status reasonGiven; // written before `reasonTried`
    KernelHandle released = newEvent(TRUE);
};

namespace {

// The window's thread: makes the window, reports, and answers its messages (giving the reason
// when the hold begins) until it is released.
DWORD WINAPI runHoldWindow(void* parameter) noexcept {
    SessionEndHold::Shared& shared = *static_cast<SessionEndHold::Shared*>(parameter);
    const HoldProcedures& p = shared.procedures;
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
            shared.window = failWin32(error);
            (void)::SetEvent(shared.made.get());
            return 0;
        }
    }
    // Top-level (no parent, not HWND_MESSAGE: a message-only window is never asked about the end
    // of the session), never shown. It is titled with the reason as well, so that a list of the
    // windows holding the session off names it even where the reason itself is not taken.
    const HWND window = p.createWindow(WS_EX_TOOLWINDOW, className, shared.title.c_str(), WS_POPUP,
                                       0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        const DWORD error = ::GetLastError();
        (void)p.unregisterClass(className, instance);
        shared.window = failWin32(error);
        (void)::SetEvent(shared.made.get());
        return 0;
    }
    // Before any message is answered: nothing is dispatched until the loop below.
    (void)p.setWindowLong(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shared.holding));
    (void)::SetEvent(shared.made.get());

    bool reasonGiven = false;
    const HANDLE events[] = {shared.holdAsked.get(), shared.released.get()};
    for (;;) {
        const DWORD woke = p.waitForMessages(2, events, FALSE, INFINITE, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) {
            // The text the system shows on its "apps are preventing shutdown" screen. Wine 8 has
            // none (0, error 120): the answer to WM_QUERYENDSESSION holds the session off
            // without it.
            reasonGiven = p.createReason(window, shared.reason.c_str()) != 0;
            shared.reasonGiven = reasonGiven ? Status{} : failWin32(::GetLastError());
            (void)::SetEvent(shared.reasonTried.get());
            continue;
        }
        if (woke != WAIT_OBJECT_0 + 2)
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
    return 0;
}

} // namespace

SessionEndHold::SessionEndHold() = default;

SessionEndHold::~SessionEndHold() {
    release();
}

void SessionEndHold::prepare(std::string_view reason) {
    if (shared_)
        return;
    const Result<HoldProcedures> procedures = bindHoldProcedures();
    if (!procedures)
        return; // the hold tries again, and fails with the reason
    auto shared = std::make_unique<Shared>();
    if (!shared->made.valid() || !shared->holdAsked.valid() || !shared->reasonTried.valid() ||
        !shared->released.valid())
        return;
    shared->procedures = *procedures;
    shared->title = widen(reason);
    // The thread runs until the release, which waits for it: `shared` outlives it.
    KernelHandle thread(::CreateThread(nullptr, 0, runHoldWindow, shared.get(), 0, nullptr));
    if (!thread.valid())
        return;
    shared_ = std::move(shared);
    thread_ = std::move(thread);
}

Status SessionEndHold::hold(std::string_view reason, DiagnosticLog& log) {
    if (held())
        return {};
    prepare(reason);
    if (!shared_) {
        // What kept the window from being started, asked again for its error.
        if (const Result<HoldProcedures> procedures = bindHoldProcedures(); !procedures)
            return std::unexpected(procedures.error());
        return fail("out of system resources");
    }
    // The thread reports in any case, and touches `window` no more once it has.
    (void)::WaitForSingleObject(shared_->made.get(), INFINITE);
    if (!shared_->window) {
        const Status failed = shared_->window;
        release();
        return failed;
    }
    shared_->holding.store(true);
    shared_->reason = widen(reason);
    (void)::SetEvent(shared_->holdAsked.get());
    (void)::WaitForSingleObject(shared_->reasonTried.get(), INFINITE);
    if (!shared_->reasonGiven)
        log.failure("telling the system why the end of the session is held off (ignored)",
                    shared_->reasonGiven.error());
    return {};
}

bool SessionEndHold::held() const {
    return shared_ && shared_->holding.load();
}

void SessionEndHold::release() {
    if (!shared_)
        return;
    shared_->holding.store(false);
    (void)::SetEvent(shared_->released.get());
    (void)::WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
    shared_.reset();
}

} // namespace updater::platform
