// The threads of platform/threads.h over Win32, for updater.exe and everything built for Windows:
// an SRW lock and a condition variable need no set-up, no clean-up and never fail; a thread is
// CreateThread's.

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "platform/threads.h"
#include "platform/win32/win32.h"

namespace updater {
namespace {

SRWLOCK* native(std::byte* state) {
    return std::launder(reinterpret_cast<SRWLOCK*>(state));
}
CONDITION_VARIABLE* nativeCondition(std::byte* state) {
    return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(state));
}

// The thread's function: `work` is its own from here on.
DWORD WINAPI runWork(void* parameter) noexcept {
    const std::unique_ptr<std::move_only_function<void()>> work(
        static_cast<std::move_only_function<void()>*>(parameter));
    (*work)();
    return 0;
}

} // namespace

Mutex::Mutex() noexcept {
    static_assert(sizeof(SRWLOCK) <= sizeof state_);
    new (state_) SRWLOCK(SRWLOCK_INIT);
}
Mutex::~Mutex() = default;
void Mutex::lock() noexcept {
    ::AcquireSRWLockExclusive(native(state_));
}
void Mutex::unlock() noexcept {
    ::ReleaseSRWLockExclusive(native(state_));
}

ConditionVariable::ConditionVariable() noexcept {
    static_assert(sizeof(CONDITION_VARIABLE) <= sizeof state_);
    new (state_) CONDITION_VARIABLE(CONDITION_VARIABLE_INIT);
}
ConditionVariable::~ConditionVariable() = default;
void ConditionVariable::wait(Mutex& held) noexcept {
    (void)::SleepConditionVariableSRW(nativeCondition(state_), native(held.state_), INFINITE, 0);
}
bool ConditionVariable::waitFor(Mutex& held, std::chrono::milliseconds timeout) noexcept {
    // Below INFINITE, which would wait for ever.
    const auto milliseconds =
        static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1));
    return ::SleepConditionVariableSRW(nativeCondition(state_), native(held.state_),
                                       timeout.count() <= 0 ? 0 : milliseconds, 0) != 0;
}
void ConditionVariable::notifyOne() noexcept {
    ::WakeConditionVariable(nativeCondition(state_));
}

bool startDetachedThread(std::move_only_function<void()> work) noexcept {
    auto* given = new (std::nothrow) std::move_only_function<void()>(std::move(work));
    if (given == nullptr)
        return false;
    // The default stack; nothing inherits the handle, which is closed at once: nothing waits for
    // the thread, and it ends with its work.
    const HANDLE thread = ::CreateThread(nullptr, 0, runWork, given, 0, nullptr);
    if (thread == nullptr) {
        delete given;
        return false;
    }
    (void)::CloseHandle(thread);
    return true;
}

} // namespace updater
