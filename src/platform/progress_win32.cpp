// The windowed run as the entry calls it. Kept apart from the procedure table so that programs
// using only the table do not need the update sequence linked in.
#include <chrono>
#include <utility>

#include "platform/win32.h"
#include "progress/run_with_progress.h"

namespace updater {

Status runWithProgress(options plan) {
    const UpdateRunner update = [](options copy, const ProgressCallback& progress) {
        return performUpdate(std::move(copy), progress);
    };
    return runWithProgress(
        std::move(plan), update, systemGuiProcedures(),
        [](std::chrono::milliseconds pause) { ::Sleep(static_cast<DWORD>(pause.count())); });
}

} // namespace updater
