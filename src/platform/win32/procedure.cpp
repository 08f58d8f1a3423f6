#include "platform/win32/procedure.h"

namespace updater::platform {

Result<HMODULE> systemLibrary(const wchar_t* name) {
    // LoadLibraryExW counts references, so a second load of the same library is cheap and
    // harmless; the module is never freed.
    const HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr)
        return failWin32(::GetLastError());
    return module;
}

} // namespace updater::platform
