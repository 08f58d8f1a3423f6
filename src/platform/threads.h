#pragma once
// Threads and what they share, as the portable core needs them: a mutex, a condition variable and
// a thread that ends by itself. updater.exe takes them from Win32
// (platform/win32/threads_win32.cpp: an SRW lock, a condition variable, CreateThread), so that
// neither winpthreads nor the standard library's std::system_error, which std::thread and
// std::mutex throw, are linked into it; the native build takes them from the standard library
// (platform/threads_std.cpp), where the sanitizers watch them.

#include <chrono>
#include <cstddef>
#include <functional>

namespace updater {

// Lockable as std::mutex is, so std::lock_guard holds it.
class Mutex {
  public:
    Mutex() noexcept;
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() noexcept;
    void unlock() noexcept;

  private:
    friend class ConditionVariable;
    alignas(8) std::byte state_[64];
};

class ConditionVariable {
  public:
    ConditionVariable() noexcept;
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // With `held` locked by the caller: releases it, waits for a notification (or wakes without
    // one) and locks it again.
    void wait(Mutex& held) noexcept;
    // The same for at most `timeout`; false when it ran out without a notification.
    bool waitFor(Mutex& held, std::chrono::milliseconds timeout) noexcept;
    template <typename Ready> void wait(Mutex& held, Ready ready) {
        while (!ready())
            wait(held);
    }
    void notifyOne() noexcept;

  private:
    alignas(8) std::byte state_[64];
};

// Runs `work` on a thread of its own, which ends when `work` returns and which nothing waits for.
// False, with `work` not run, when no thread can be started. An exception that leaves `work` ends
// the process (std::terminate), as one leaving a std::thread's function does.
[[nodiscard]] bool startDetachedThread(std::move_only_function<void()> work) noexcept;

} // namespace updater
