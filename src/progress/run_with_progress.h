#pragma once
// The windowed run of the update: the calling thread keeps the progress window alive and animated
// while the update runs on a worker thread and reports through two queues.

#include <chrono>
#include <functional>

#include "error.h"
#include "plan/options.h"
#include "progress/gui_procedures.h"
#include "update/perform_update.h"

namespace updater {

// Something with the shape of performUpdate.
using UpdateRunner = std::function<Status(options plan, const ProgressCallback& progress)>;

// Starts `runUpdate` on a worker thread with its own copy of `plan`, then makes the progress window
// on the calling thread (the update's wait for the application has begun meanwhile) with the
// texts of `plan.window` (displayTextsFor), turns each status text into the status line (the
// window's own text in place of each of the update's four), moves the progress segment by 5 pixels
// a pass, pumps every pending message and sleeps 20 ms a pass, until the result comes; then
// destroys the window. When the window cannot be created, the update goes on on the worker without
// it, its texts going nowhere, and the calling thread waits for the result; when no worker thread
// can be started, runs `runUpdate` on the calling thread without a window, with a callback that
// does nothing. Returns exactly what `runUpdate` returned.
[[nodiscard]] Status runWithProgress(options plan, const UpdateRunner& runUpdate,
                                     const guiProcedures& procedures, const SleepFunction& sleep);

} // namespace updater
