#pragma once
// The one place where the real implementations of the portable interfaces are made and wired
// together: the process's file system, operating system, diagnostic log and window procedures.
// The update runs over them are composed by the helper's entry (main_windows.cpp), so that the
// client library, which links this, never pulls in the update sequence, the copy or the window.

#include <cstdint>

#include <string_view>

#include "error.h"
#include "platform/diagnostic_log.h"
#include "platform/file_system.h"
#include "platform/update_system.h"
#include "progress/gui_procedures.h"

namespace updater {

FileSystem& systemFileSystem();
UpdateSystem& systemUpdateSystem();
// Reads the application's rights while it is sure to run: before the ready marker lets it exit.
// The new version starts with the application's token when the helper has more rights.
void keepApplicationRights(std::int64_t processId);
// Sends the diagnostic lines of this process (the system's included) to a file from now on.
// Call once, before the update starts; without a call they go nowhere.
void useDiagnosticLogFile(std::string_view path);
DiagnosticLog& systemDiagnosticLog();
// Each procedure bound by name on its first call, from System32 only.
const guiProcedures& systemGuiProcedures();

} // namespace updater
