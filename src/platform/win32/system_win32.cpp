#include "platform/win32/system.h"

#include <chrono>
#include <utility>

#include "platform/win32/file_system_win32.h"
#include "platform/win32/gui_win32.h"
#include "platform/win32/update_system_win32.h"
#include "platform/win32/win32.h"
#include "progress/run_with_progress.h"

namespace updater {

FileSystem& systemFileSystem() {
    static Win32FileSystem files;
    return files;
}

UpdateSystem& systemUpdateSystem() {
    static Win32UpdateSystem system;
    return system;
}

const guiProcedures& systemGuiProcedures() {
    return win32GuiProcedures();
}

Status performUpdate(options plan, const ProgressCallback& progress) {
    return performUpdate(std::move(plan), progress, systemFileSystem(), systemUpdateSystem());
}

Status runWithProgress(options plan) {
    const UpdateRunner update = [](options copy, const ProgressCallback& progress) {
        return performUpdate(std::move(copy), progress);
    };
    return runWithProgress(
        std::move(plan), update, systemGuiProcedures(),
        [](std::chrono::milliseconds pause) { ::Sleep(static_cast<DWORD>(pause.count())); });
}

} // namespace updater
