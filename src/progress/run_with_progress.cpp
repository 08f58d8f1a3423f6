#include "progress/run_with_progress.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/threads.h"
#include "platform/win32_numbers.h"
#include "progress/bounded_queue.h"
#include "progress/progress_window.h"

namespace updater {
namespace {

constexpr std::chrono::milliseconds passPause{20};

// What the worker hands to the window's thread. Shared, because the worker may still be leaving
// the result queue's put when the loop has taken the result and returned.
struct WorkerChannel {
    BoundedQueue<bool> running{1};            // the worker has begun
    BoundedQueue<std::string> statusTexts{4}; // a run sends at most four texts
    BoundedQueue<Status> result{1};
    // Set when no window could be made: texts then go nowhere, and nobody waits for them.
    std::atomic<bool> noWindow = false;
};

} // namespace

Status runWithProgress(options plan, const UpdateRunner& runUpdate, const guiProcedures& procedures,
                       const SleepFunction& sleep) {
    // The update starts before the window is made, so that its wait for the application has
    // begun by the time the application ends: making the window (loading user32 and gdi32,
    // starting the display driver, the first paint) takes a noticeable time, under Wine 100 to
    // 250 ms, and an application that ends as soon as the helper is ready would otherwise be
    // seen that much later. Its texts wait in the queue until the window takes them. The window
    // is made only once the worker runs: a thread's start takes the loader lock, which loading
    // user32 for the window holds for as long as that load takes.
    std::shared_ptr<WorkerChannel> channel;
    bool started = false;
    try {
        // Not make_shared: without RTTI its control block brings the standard library's tag
        // comparison (shared_ptr.o) into updater.exe.
        channel.reset(new WorkerChannel);
        // It ends by itself once the result is in, and nothing ever waits for it.
        started = startDetachedThread([channel, runUpdate, plan] {
            channel->running.put(true);
            Status outcome;
            try {
                outcome = runUpdate(plan, [&channel](std::string_view text) {
                    if (!channel->noWindow.load())
                        channel->statusTexts.put(std::string(text));
                });
            } catch (...) {
                outcome = fail("unexpected failure");
            }
            channel->result.put(std::move(outcome));
        });
    } catch (...) {
        // No room for the channel or for the worker's copy of the plan: no worker either.
    }
    // No worker could be started: the update runs on the calling thread, without a window.
    if (!started)
        return runUpdate(plan, [](std::string_view) {});

    static_cast<void>(channel->running.take());
    // The window's texts: the update sends its own status texts, and the window shows the
    // application's in their place; the first paint already shows the first of them.
    const displayTexts texts = displayTextsFor(plan.window);
    displayState& display = progressDisplay();
    display.statusText = texts.closing;
    const Result<std::uintptr_t> created = createProgressWindow(procedures, texts);
    if (!created) {
        // The update goes on without a window. A text already on its way is taken, so that no
        // put is left waiting for room.
        channel->noWindow.store(true);
        while (channel->statusTexts.tryTake()) {
        }
        return channel->result.take();
    }
    const std::uintptr_t window = *created;

    message record{};
    for (;;) {
        // At most one entry a pass, so texts that arrive together show one pass after another.
        if (std::optional<Status> outcome = channel->result.tryTake()) {
            procedures.DestroyWindow(window);
            return std::move(*outcome);
        }
        if (std::optional<std::string> text = channel->statusTexts.tryTake()) {
            display.statusText = std::string(shownStatusText(texts, *text));
            procedures.InvalidateRect(window, nullptr, 0);
        }

        display.progressOffset = (display.progressOffset + 5) % 360;
        procedures.InvalidateRect(window, nullptr, 0);

        // Every pending message, the window's WM_PAINT included. A WM_QUIT is dispatched like the
        // rest: only the result ends the run.
        while (procedures.PeekMessageW(&record, 0, 0, 0, pmRemove) != 0) {
            procedures.TranslateMessage(&record);
            procedures.DispatchMessageW(&record);
        }
        sleep(passPause);
    }
}

} // namespace updater
