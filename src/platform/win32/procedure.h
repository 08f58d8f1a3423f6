#pragma once
// Procedures bound by name on first use. Libraries are loaded from the system directory only
// (LOAD_LIBRARY_SEARCH_SYSTEM32), so a DLL planted beside the executable, often in a folder a
// user can write to, is never loaded. A missing library or export is an Error, never a crash.

#include <atomic>
#include <bit>
#include <initializer_list>
#include <string>

#include "error.h"
#include "platform/win32/win32.h"

namespace updater::platform {

// The module of a system library, loaded on first use and kept for the life of the process.
[[nodiscard]] Result<HMODULE> systemLibrary(const wchar_t* name);

// The full path of this process's executable module (GetModuleFileNameW), in UTF-8.
[[nodiscard]] Result<std::string> thisExecutablePath();

// Where one procedure is found: its library, its name and, once bound, its address.
class ProcedureSlot {
  public:
    constexpr ProcedureSlot(const wchar_t* library, const char* name)
        : library_(library), name_(name) {}

  private:
    friend Result<FARPROC> bindProcedure(ProcedureSlot& slot);
    const wchar_t* library_;
    const char* name_;
    std::atomic<FARPROC> address_{nullptr};
};

// The slot's address: the one bound before, or its library loaded and its name looked up now;
// the Win32 error of the failed load or look-up. Out of line, so that each use of a procedure is
// one call with one argument.
[[nodiscard]] Result<FARPROC> bindProcedure(ProcedureSlot& slot);

// Binds each slot in turn, every one of them even after a failure; the first failure's error.
[[nodiscard]] Status bindProcedures(std::initializer_list<ProcedureSlot*> slots);

template <typename Function> class Procedure : public ProcedureSlot {
  public:
    using ProcedureSlot::ProcedureSlot;

    // The procedure's address, or the Win32 error of the failed load or look-up.
    [[nodiscard]] Result<Function*> get() {
        const Result<FARPROC> found = bindProcedure(*this);
        if (!found)
            return std::unexpected(found.error());
        // A cast through bit_cast: reinterpret_cast between function types trips
        // -Wcast-function-type, and FARPROC is only a placeholder type anyway.
        return std::bit_cast<Function*>(*found);
    }
};

} // namespace updater::platform
