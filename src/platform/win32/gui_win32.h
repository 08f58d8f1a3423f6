#pragma once
// The progress display's procedure table over the real user32, gdi32 and kernel32, and calling a
// procedure bound by name on its first use.

#include <type_traits>
#include <utility>

#include "platform/win32/procedure.h"
#include "progress/gui_procedures.h"

namespace updater {

// Every entry bound by name on its first call, from System32 only.
const guiProcedures& win32GuiProcedures();

} // namespace updater

namespace updater::platform {

// Calls `procedure`, binding it first if need be. When its library or export cannot be bound the
// call returns `failed` (nothing for a void procedure) and sets the thread's last error to the
// binding's code: to the caller it looks like the procedure itself failed, never like a crash.
template <typename Function, typename... Arguments>
std::invoke_result_t<Function*, Arguments...>
callBound(Procedure<Function>& procedure, std::invoke_result_t<Function*, Arguments...> failed,
          Arguments... arguments) requires(!std::is_void_v<std::invoke_result_t<Function*,
                                                                                Arguments...>>) {
    const Result<Function*> bound = procedure.get();
    if (!bound) {
        ::SetLastError(bound.error().win32Code());
        return failed;
    }
    return (*bound)(arguments...);
}

template <typename Function, typename... Arguments>
void callBound(Procedure<Function>& procedure, Arguments... arguments) requires
    std::is_void_v<std::invoke_result_t<Function*, Arguments...>> {
    const Result<Function*> bound = procedure.get();
    if (!bound) {
        ::SetLastError(bound.error().win32Code());
        return;
    }
    (*bound)(arguments...);
}

} // namespace updater::platform
