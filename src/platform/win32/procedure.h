#pragma once
// Procedures bound by name on first use. Libraries are loaded from the system directory only
// (LOAD_LIBRARY_SEARCH_SYSTEM32), so a DLL planted beside the executable, often in a folder a
// user can write to, is never loaded. A missing library or export is an Error, never a crash.

#include <atomic>
#include <bit>
#include <string>

#include "error.h"
#include "platform/win32/win32.h"

namespace updater::platform {

// The module of a system library, loaded on first use and kept for the life of the process.
[[nodiscard]] Result<HMODULE> systemLibrary(const wchar_t* name);

// The full path of this process's executable module (GetModuleFileNameW), in UTF-8.
[[nodiscard]] Result<std::string> thisExecutablePath();

// Loads `library` and looks `name` up in it, storing the address in `address`; the Win32 error
// of the failed load or look-up. Out of line, so that each procedure's binding is one call.
[[nodiscard]] Result<FARPROC> bindProcedure(std::atomic<FARPROC>& address, const wchar_t* library,
                                            const char* name);

template <typename Function> class Procedure {
  public:
    constexpr Procedure(const wchar_t* library, const char* name)
        : library_(library), name_(name) {}

    // The procedure's address, or the Win32 error of the failed load or look-up.
    [[nodiscard]] Result<Function*> get() {
        FARPROC found = address_.load(std::memory_order_acquire);
        if (found == nullptr) {
            const Result<FARPROC> bound = bindProcedure(address_, library_, name_);
            if (!bound)
                return std::unexpected(bound.error());
            found = *bound;
        }
        // A cast through bit_cast: reinterpret_cast between function types trips
        // -Wcast-function-type, and FARPROC is only a placeholder type anyway.
        return std::bit_cast<Function*>(found);
    }

  private:
    const wchar_t* library_;
    const char* name_;
    std::atomic<FARPROC> address_{nullptr};
};

} // namespace updater::platform
