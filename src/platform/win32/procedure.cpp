#include "platform/win32/procedure.h"

#include "platform/win32/wide.h"

namespace updater::platform {

Result<HMODULE> systemLibrary(const wchar_t* name) {
    // LoadLibraryExW counts references, so a second load of the same library is cheap and
    // harmless; the module is never freed.
    const HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return failWin32(::GetLastError());
    return module;
}

Result<FARPROC> bindProcedure(ProcedureSlot& slot) {
    if (const FARPROC bound = slot.address_.load(std::memory_order_acquire))
        return bound;
    const Result<HMODULE> module = systemLibrary(slot.library_);
    if (!module)
        return std::unexpected(module.error());
    const FARPROC found = ::GetProcAddress(*module, slot.name_);
    if (found == nullptr)
        return failWin32(::GetLastError());
    slot.address_.store(found, std::memory_order_release);
    return found;
}

Status bindProcedures(std::initializer_list<ProcedureSlot*> slots) {
    Status first;
    for (ProcedureSlot* const slot : slots)
        if (const Result<FARPROC> bound = bindProcedure(*slot); !bound && first)
            first = std::unexpected(bound.error());
    return first;
}

Result<std::string> thisExecutablePath() {
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return failWin32(::GetLastError());
        // A full buffer may hold a cut name.
        if (length < buffer.size()) {
            buffer.resize(length);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace updater::platform
