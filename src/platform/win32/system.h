#pragma once
// The one place where the real implementations of the portable interfaces are made and wired
// together: the process's file system, operating system and window procedures, and the update
// sequence and windowed run over them.

#include <cstdint>

#include "error.h"
#include "plan/options.h"
#include <string_view>

#include "platform/diagnostic_log.h"
#include "platform/file_system.h"
#include "platform/update_system.h"
#include "progress/gui_procedures.h"
#include "update/perform_update.h"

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

// performUpdate over the real file system and operating system.
[[nodiscard]] Status performUpdate(options plan, const ProgressCallback& progress);
// runWithProgress with the real performUpdate, the system's procedures and a real sleep.
[[nodiscard]] Status runWithProgress(options plan);

} // namespace updater
