// Passing the right to bring a window to the front (declared in start_rights_win32.h), in a file
// of its own: the client library calls it, and must not pull in the new version's start with it.

#include "platform/win32/procedure.h"
#include "platform/win32/start_rights_win32.h"
#include "platform/win32/win32.h"

namespace updater::platform {

namespace {

Procedure<decltype(::AllowSetForegroundWindow)> allowSetForegroundWindow{
    L"user32.dll", "AllowSetForegroundWindow"};

} // namespace

Status passForegroundRight(std::uint32_t processId) {
    const auto allow = allowSetForegroundWindow.get();
    if (!allow)
        return std::unexpected(allow.error());
    if (!(**allow)(processId))
        return failWin32(::GetLastError());
    return {};
}

} // namespace updater::platform
