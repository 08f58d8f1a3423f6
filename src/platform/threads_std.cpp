// The threads of platform/threads.h from the standard library, for the native build.

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/threads.h"

namespace updater {
namespace {

// Valid only between Mutex's constructor, which puts a std::mutex into these bytes, and its
// destructor; std::launder makes the byte pointer usable for that object.
std::mutex& native(std::byte* state) {
    return *std::launder(reinterpret_cast<std::mutex*>(state));
}
std::condition_variable& nativeCondition(std::byte* state) {
    return *std::launder(reinterpret_cast<std::condition_variable*>(state));
}

} // namespace

Mutex::Mutex() noexcept {
    // Stops the build where the library's mutex would overrun state_ or need stricter alignment.
    static_assert(sizeof(std::mutex) <= sizeof state_ && alignof(std::mutex) <= alignof(Mutex));
    new (state_) std::mutex;
}
Mutex::~Mutex() {
    native(state_).~mutex();
}
void Mutex::lock() noexcept {
    native(state_).lock();
}
void Mutex::unlock() noexcept {
    native(state_).unlock();
}

ConditionVariable::ConditionVariable() noexcept {
    static_assert(sizeof(std::condition_variable) <= sizeof state_ &&
                  alignof(std::condition_variable) <= alignof(ConditionVariable));
    new (state_) std::condition_variable;
}
ConditionVariable::~ConditionVariable() {
    nativeCondition(state_).~condition_variable();
}
void ConditionVariable::wait(Mutex& held) noexcept {
    // The caller already holds the mutex, so it is adopted, not locked again. The release after
    // the wait gives up ownership without unlocking; otherwise the destructor would return an
    // unlocked mutex to the caller.
    std::unique_lock lock(native(held.state_), std::adopt_lock);
    nativeCondition(state_).wait(lock);
    (void)lock.release();
}
bool ConditionVariable::waitFor(Mutex& held, std::chrono::milliseconds timeout) noexcept {
    std::unique_lock lock(native(held.state_), std::adopt_lock);
    // A wake without a notification also counts as no_timeout, so true does not prove that
    // notifyOne was called.
    const bool notified =
        nativeCondition(state_).wait_for(lock, timeout) == std::cv_status::no_timeout;
    (void)lock.release();
    return notified;
}
void ConditionVariable::notifyOne() noexcept {
    nativeCondition(state_).notify_one();
}

bool startDetachedThread(std::move_only_function<void()> work) noexcept {
    try {
        // The closure owns `work` before the thread starts, so a failed start destroys it without
        // running it. The noexcept turns an escaping exception into std::terminate.
        std::thread([work = std::move(work)]() mutable noexcept { work(); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace updater
