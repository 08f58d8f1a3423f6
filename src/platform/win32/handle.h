#pragma once
// One move-only owner for every kind of handle the program takes; a traits type per kind says
// what "no handle" is and how to give it back.

#include <utility>

#include "platform/win32/win32.h"

namespace updater::platform {

template <typename Traits> class UniqueHandle {
  public:
    using Value = typename Traits::Value;

    UniqueHandle() = default;
    explicit UniqueHandle(Value value) : value_(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    Value get() const { return value_; }
    bool valid() const { return value_ != Traits::invalid(); }
    // The caller now owns the handle and must close it.
    [[nodiscard]] Value release() { return std::exchange(value_, Traits::invalid()); }
    // Closing keeps the thread's last error: a handle released on the way out of a failed call
    // must not overwrite the error the caller is about to read.
    void reset(Value value = Traits::invalid()) {
        if (valid()) {
            const DWORD lastError = ::GetLastError();
            Traits::close(value_);
            ::SetLastError(lastError);
        }
        value_ = value;
    }

  private:
    Value value_ = Traits::invalid();
};

// Files and directory handles from CreateFileW: INVALID_HANDLE_VALUE means none.
struct FileHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Value h) { ::CloseHandle(h); }
};
// Processes, threads, events: NULL means none.
struct KernelHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return nullptr; }
    static void close(Value h) { ::CloseHandle(h); }
};
struct FindHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Value h) { ::FindClose(h); }
};

using FileHandle = UniqueHandle<FileHandleTraits>;
using KernelHandle = UniqueHandle<KernelHandleTraits>;
using FindHandle = UniqueHandle<FindHandleTraits>;

} // namespace updater::platform
