#pragma once
// Who holds the files of a directory open, asked of Restart Manager. Detection only: the session
// registers files and reads the list of their users, and never shuts down or restarts anything.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/win32/win32.h"

#include <restartmanager.h> // after win32.h: it needs the Windows types

namespace updater::platform {

// The four Restart Manager procedures the look-up calls; tests fill it with stand-ins.
struct restartManagerProcedures {
    DWORD(WINAPI* RmStartSession)(DWORD* session, DWORD flags, WCHAR* sessionKey);
    DWORD(WINAPI* RmRegisterResources)
    (DWORD session, UINT fileCount, LPCWSTR* files, UINT applicationCount,
     RM_UNIQUE_PROCESS* applications, UINT serviceCount, LPCWSTR* services);
    DWORD(WINAPI* RmGetList)
    (DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes, DWORD* rebootReasons);
    DWORD(WINAPI* RmEndSession)(DWORD session);
};

// rstrtmgr.dll's procedures from the system directory, bound on first use; one whose library or
// export cannot be bound returns that binding's error code.
const restartManagerProcedures& systemRestartManager();

// How many files of a tree are registered at most: enough for an application's executables and
// libraries near the top, few enough that a huge tree does not make the failure wait.
inline constexpr std::size_t holderFileLimit = 500;

// Up to `limit` regular files under `directory` (full paths, without the \\?\ prefix, which
// Restart Manager does not expect), the top level first, then each subdirectory in turn,
// breadth first; directories behind reparse points are not entered. The error is that of the
// listing of `directory` itself; a subdirectory that cannot be listed is skipped.
[[nodiscard]] Result<std::vector<std::wstring>> filesUnder(std::string_view directory,
                                                           std::size_t limit);

// The processes Restart Manager names as users of `files`, each as "process <id> (<name>)" in
// the order it gives them; empty for no file or no user. The error is the first failing call's
// code; the session, once started, is always ended.
[[nodiscard]] Result<std::vector<std::string>>
programsHolding(const restartManagerProcedures& procedures, const std::vector<std::wstring>& files);

// programsHolding for the first holderFileLimit files under `directory`, with the system's
// Restart Manager.
[[nodiscard]] Result<std::vector<std::string>>
programsHoldingFilesUnder(std::string_view directory);

} // namespace updater::platform
