/*
 * Runs runWithProgress against the recorded GUI, with a lambda as the update on a worker thread
 * and a sleep function that does not sleep but ends a pass and calls the test's hook. Gates hold
 * the worker until the hook has seen a chosen pass, which fixes the least number of passes; the
 * result may reach the loop a little later, so the tests check pass counts as lower bounds.
 * Assertions then compare the recorded calls and paints with the pass in which they were made.
 */
#include "progress/run_with_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "progress/progress_window.h"
#include "progress/recording_gui.h"

namespace updater::run_with_progress_cases {
namespace {

using namespace std::chrono_literals;
using testing::RecordedPaint;
using testing::RecordingGui;

// The update's own wording. The tests send these strings through the progress callback and compare
// them with what DrawTextW recorded as UTF-8, so they have to match the window's default texts
// byte for byte.
constexpr std::string_view closingText = "正在关闭旧版本…";
constexpr std::string_view updatingText = "正在更新文件…";
constexpr std::string_view startingText = "正在启动新版本…";
constexpr std::string_view rollbackText = "更新未完成，正在恢复旧版本…";

// A one-way signal between the test's update on the worker and the loop's sleep on the test's
// thread. Waits are bounded, so a broken loop fails the test instead of hanging it.
class Gate {
  public:
    void open() {
        {
            // The flag changes under the mutex, so a waiter cannot check it, miss the change and
            // then sleep through the notification.
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a gate opened before the wait and a spurious wake-up. After
        // five seconds without opening the result is false, which callers turn into a test
        // failure.
        return changed_.wait_for(lock, 5s, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Leaves `silent` and the window texts at their defaults; a test that needs its own texts sets
// them on the returned copy.
options samplePlan() {
    options plan;
    plan.currentPID = 4242;
    plan.currentDirectory = R"(C:\Apps\Tool)";
    plan.stagedDirectory = R"(C:\Apps\Tool.staged)";
    plan.backupDirectory = R"(C:\Apps\Tool.update-backup-2.1.0)";
    plan.executableName = "Tool.exe";
    plan.version = "2.1.0";
    plan.statusPath = R"(C:\Apps\state\update-result.json)";
    return plan;
}

// Compares field by field so that a failure names the field. A field added to options is covered
// only once it has a line here.
void expectSamePlan(const options& seen, const options& sent) {
    EXPECT_EQ(seen.currentPID, sent.currentPID);
    EXPECT_EQ(seen.currentDirectory, sent.currentDirectory);
    EXPECT_EQ(seen.stagedDirectory, sent.stagedDirectory);
    EXPECT_EQ(seen.backupDirectory, sent.backupDirectory);
    EXPECT_EQ(seen.executableName, sent.executableName);
    EXPECT_EQ(seen.version, sent.version);
    EXPECT_EQ(seen.statusPath, sent.statusPath);
    EXPECT_EQ(seen.silent, sent.silent);
}

// The pass whose paint first showed `text`, if any (paint k >= 1 is made in pass k).
std::optional<std::size_t> firstPassShowing(const std::vector<RecordedPaint>& paints,
                                            std::string_view text) {
    for (std::size_t k = 0; k < paints.size(); ++k)
        if (paints[k].statusText == text)
            return k;
    return std::nullopt;
}

class progressLoop : public ::testing::Test {
  protected:
    // The display state is shared by the whole process, so without this a text or offset left by
    // one test would appear in the next test's first paint.
    void SetUp() override { progressDisplay() = displayState{}; }
    void TearDown() override { progressDisplay() = displayState{}; }

    // The loop's sleep: ends a pass on the recorder, then runs the test's hook for that pass.
    SleepFunction passHook(std::function<void(int pass)> hook) {
        return [this, hook](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, 20ms);
            gui.endPass();
            hook(gui.passes);
        };
    }
    // The calls after the last pass's sleep (all calls when no pass was made).
    std::vector<std::string> callsAfterLastPass() const {
        const auto last = std::find(gui.calls.rbegin(), gui.calls.rend(), "Sleep(20)");
        // base() of a reverse iterator points one past the element found, so the Sleep line itself
        // is left out. If there is none, rend().base() is begin() and all calls are returned.
        return {last.base(), gui.calls.end()};
    }

    RecordingGui gui;
};

// The update's thread begins, and with it the wait for the application, before the window is
// made: making it takes a noticeable time (100 to 250 ms under Wine), and an application that
// ends as soon as the helper is ready must not be seen that much later.
Gate& updateBegan() {
    static Gate began;
    return began;
}
// The replacement entry in the test below has to be a function pointer and cannot capture the
// fixture, so it reaches the recorder's own table through this pointer.
const guiProcedures* recordedProcedures = nullptr;

// Registration is the first step towards the window, so blocking it until the update has opened
// the gate proves the order. If the update were started only afterwards, the wait would run out
// and fail the test.
TEST_F(progressLoop, theUpdateBeginsBeforeTheWindowIsMade) {
    recordedProcedures = &gui.procedures();
    // A copy, so that one entry can be replaced while the recorder's const table stays intact for
    // forwarding.
    guiProcedures procedures = gui.procedures();
    procedures.RegisterClassExW = [](const windowClassEx* windowClass) -> std::uint16_t {
        EXPECT_TRUE(updateBegan().waitOpen()) << "the window was made before the update began";
        return recordedProcedures->RegisterClassExW(windowClass);
    };
    Gate release;
    const UpdateRunner update = [&](options, const ProgressCallback& progress) -> Status {
        progress(closingText);
        updateBegan().open();
        EXPECT_TRUE(release.waitOpen());
        return {};
    };

    const Status result = runWithProgress(samplePlan(), update, procedures, passHook([&](int pass) {
                                              if (pass == 2)
                                                  release.open();
                                          }));

    EXPECT_TRUE(result.has_value());
    EXPECT_GE(gui.passes, 2);
    EXPECT_FALSE(gui.windowAlive);
}

// Paint 0 is made at creation with offset 0, and pass k makes paint k with offset 5k mod 360.
// Holding the worker until pass 72 ends guarantees paints 0 to 72, which is one full turn.
TEST_F(progressLoop, offsetMovesFivePerPassAndIsBackAtZeroAfter72Passes) {
    Gate release;
    std::thread::id workerThread;
    options seen;
    const UpdateRunner update = [&](options plan, const ProgressCallback&) -> Status {
        // Both values are written on the worker and read only after runWithProgress has returned
        // the update's result, so they need no lock of their own.
        workerThread = std::this_thread::get_id();
        seen = plan;
        EXPECT_TRUE(release.waitOpen());
        return {};
    };

    const Status result =
        runWithProgress(samplePlan(), update, gui.procedures(), passHook([&](int pass) {
                            if (pass == 72)
                                release.open();
                        }));

    EXPECT_TRUE(result.has_value());
    EXPECT_NE(workerThread, std::this_thread::get_id());
    expectSamePlan(seen, samplePlan());
    ASSERT_GE(gui.paints.size(), 73u);
    for (std::size_t k = 0; k <= 72; ++k) {
        SCOPED_TRACE(k);
        // Paints 0 and 1 both carry pass 0: the first is made at creation, the second during pass
        // 1, before that pass has ended.
        EXPECT_EQ(gui.paints[k].pass, k == 0 ? 0 : static_cast<int>(k) - 1); // one paint a pass
        ASSERT_TRUE(gui.paints[k].segment.has_value());
        const std::int32_t offset = static_cast<std::int32_t>((5 * k) % 360);
        EXPECT_EQ(gui.paints[k].segment->Left, 28 + offset);
        // The segment is 96 wide and cut off at the right edge 412. At paint 58 the offset is 290,
        // so 124 + 290 = 414 becomes 412; at paint 71 it runs only from 383 to 412.
        EXPECT_EQ(gui.paints[k].segment->Right, std::min(124 + offset, 412));
    }
    EXPECT_EQ(gui.paints[1].segment->Left, 33);
    EXPECT_EQ(gui.paints[72].segment->Left, 28);
    EXPECT_EQ(gui.undeletedObjects(), std::vector<std::string>{});
}

// A queued text must stay visible for at least one pass, even when the update sends several at
// once.
TEST_F(progressLoop, textsArrivingTogetherShowOnePassAfterAnother) {
    Gate queued, release;
    const UpdateRunner update = [&](options, const ProgressCallback& progress) -> Status {
        progress(closingText);
        progress(updatingText);
        progress(startingText);
        queued.open();
        EXPECT_TRUE(release.waitOpen());
        return {};
    };

    const Status result =
        runWithProgress(samplePlan(), update, gui.procedures(), passHook([&](int pass) {
                            if (pass == 1) {
                                // Holds the loop at the end of pass 1 until all three texts are
                                // queued, which gives the pass numbers below a fixed upper bound.
                                EXPECT_TRUE(queued.waitOpen());
                            }
                            if (pass == 8)
                                release.open();
                        }));

    EXPECT_TRUE(result.has_value());
    ASSERT_FALSE(gui.paints.empty());
    EXPECT_EQ(gui.paints[0].statusText, closingText); // the creation paint: the initial text
    const std::optional<std::size_t> updating = firstPassShowing(gui.paints, updatingText);
    const std::optional<std::size_t> starting = firstPassShowing(gui.paints, startingText);
    ASSERT_TRUE(updating.has_value());
    ASSERT_TRUE(starting.has_value());
    // All three were queued before pass 2: the first is taken by pass 2 at the latest, and each
    // of the others one pass after the one before it.
    EXPECT_LE(*updating, 3u);
    EXPECT_EQ(*starting, *updating + 1);
    for (std::size_t k = *starting; k < gui.paints.size(); ++k)
        EXPECT_EQ(gui.paints[k].statusText, startingText) << "paint " << k;
}

// The update sends its own texts; the window shows the application's in their place, from the
// first paint on, in the same order and pace.
TEST_F(progressLoop, applicationTextsAreShownInPlaceOfTheUpdatesFromTheFirstPaint) {
    Gate queued, release;
    const UpdateRunner update = [&](options, const ProgressCallback& progress) -> Status {
        progress(closingText);
        progress(updatingText);
        progress(startingText);
        progress(rollbackText);
        queued.open();
        EXPECT_TRUE(release.waitOpen());
        return {};
    };
    options plan = samplePlan();
    plan.window.title = "Acme Notes";
    plan.window.closing = "Closing Acme Notes…";
    plan.window.updating = "Replacing files…";
    plan.window.starting = "Starting the new version…";
    plan.window.rollback = "Putting the old version back…";

    const Status result = runWithProgress(plan, update, gui.procedures(), passHook([&](int pass) {
                                              if (pass == 1) {
                                                  EXPECT_TRUE(queued.waitOpen());
                                              }
                                              // By then the texts have all had their turn: in the
                                              // slowest order the rollback text, fourth in the
                                              // queue, is taken by pass 5.
                                              if (pass == 10)
                                                  release.open();
                                          }));

    EXPECT_TRUE(result.has_value());
    ASSERT_FALSE(gui.paints.empty());
    EXPECT_EQ(gui.paints[0].statusText, "Closing Acme Notes…");
    std::vector<std::string> shown;
    for (const RecordedPaint& paint : gui.paints)
        if (shown.empty() || shown.back() != paint.statusText)
            shown.push_back(paint.statusText.value_or(""));
    EXPECT_EQ(shown, (std::vector<std::string>{"Closing Acme Notes…", "Replacing files…",
                                               "Starting the new version…",
                                               "Putting the old version back…"}));
    // The title arrives as the window name, and the position centres a 440 by 190 window on the
    // default screen: (1920 - 440) / 2 = 740 and (1080 - 190) / 2 = 445.
    EXPECT_EQ(std::count(gui.calls.begin(), gui.calls.end(),
                         R"(CreateWindowExW(0x8, "BrivaxonUpdaterWindow", "Acme Notes", )"
                         "0x90000000, 740, 445, 440, 190, 0x0, 0x0, 0x0, 0x0) -> window"),
              1);
}

// The loop has to notice the result right after a sleep, before it invalidates again; otherwise an
// InvalidateRect or a paint would stand between the last Sleep line and DestroyWindow.
TEST_F(progressLoop, resultEndsTheLoopAtOnceAndDestroysTheWindowWithoutAnotherPaint) {
    Gate release;
    const UpdateRunner update = [&](options, const ProgressCallback&) -> Status {
        EXPECT_TRUE(release.waitOpen());
        return fail("application did not exit in time");
    };

    const Status result =
        runWithProgress(samplePlan(), update, gui.procedures(), passHook([&](int pass) {
                            if (pass == 3)
                                release.open();
                        }));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::message("application did not exit in time"));
    EXPECT_GE(gui.passes, 3);
    EXPECT_EQ(callsAfterLastPass(),
              (std::vector<std::string>{"DestroyWindow(window)", "PostQuitMessage(0)"}));
    EXPECT_FALSE(gui.windowAlive);
    // The last pass made its paint before its sleep, so that paint carries one pass less than the
    // final count; a paint made after the loop would carry the full count.
    EXPECT_EQ(gui.paints.back().pass, gui.passes - 1);
}

// The update's error has to come back unchanged, and its failure must not replace the text on the
// window while the loop is still running.
TEST_F(progressLoop, failingRunKeepsTheRollbackTextUntilTheWindowGoes) {
    Gate queued, release;
    const UpdateRunner update = [&](options, const ProgressCallback& progress) -> Status {
        progress(closingText);
        progress(updatingText);
        progress(rollbackText);
        queued.open();
        EXPECT_TRUE(release.waitOpen());
        return failWin32(32);
    };

    const Status result =
        runWithProgress(samplePlan(), update, gui.procedures(), passHook([&](int pass) {
                            if (pass == 1) {
                                EXPECT_TRUE(queued.waitOpen());
                            }
                            if (pass == 12)
                                release.open();
                        }));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Error::win32(32));
    const std::optional<std::size_t> rollback = firstPassShowing(gui.paints, rollbackText);
    ASSERT_TRUE(rollback.has_value());
    // Third in the queue: with the first text taken in pass 2 at the latest, the rollback text is
    // shown in pass 4 at the latest.
    EXPECT_LE(*rollback, 4u);
    ASSERT_GE(gui.paints.size(), 12u);
    for (std::size_t k = *rollback; k < gui.paints.size(); ++k)
        EXPECT_EQ(gui.paints[k].statusText, rollbackText) << "paint " << k;
}

TEST_F(progressLoop, quitMessageIsDispatchedAndDoesNotEndTheLoop) {
    Gate release;
    const UpdateRunner update = [&](options, const ProgressCallback&) -> Status {
        EXPECT_TRUE(release.waitOpen());
        return {};
    };

    const Status result =
        runWithProgress(samplePlan(), update, gui.procedures(), passHook([&](int pass) {
                            if (pass == 1)
                                gui.post(testing::wmQuitMessage);
                            if (pass == 6)
                                release.open();
                        }));

    EXPECT_TRUE(result.has_value());
    EXPECT_GE(gui.passes, 6);
    const auto quit =
        std::find(gui.calls.begin(), gui.calls.end(), "PeekMessageW(0, 0, 0, 1) -> 18");
    ASSERT_NE(quit, gui.calls.end());
    ASSERT_LT(quit + 2, gui.calls.end());
    // The message goes through the same two steps as any other; DispatchMessageW then drops it
    // because it has no window as its target.
    EXPECT_EQ(quit[1], "TranslateMessage(18)");
    EXPECT_EQ(quit[2], "DispatchMessageW(18)");
    // Passes went on after the quit message: more paints followed it.
    EXPECT_GE(gui.paints.back().pass, 5);
}

TEST_F(progressLoop, eachPassInvalidatesPumpsEveryMessageAndSleeps) {
    Gate queued, release;
    const UpdateRunner update = [&](options, const ProgressCallback& progress) -> Status {
        progress(updatingText);
        queued.open();
        EXPECT_TRUE(release.waitOpen());
        return {};
    };
    std::vector<std::string> secondPass;
    std::size_t firstPassEnd = 0;

    const Status result =
        runWithProgress(samplePlan(), update, gui.procedures(), passHook([&](int pass) {
                            if (pass == 1) {
                                EXPECT_TRUE(queued.waitOpen());
                                // Taken after the first Sleep line, so the slice read in pass 2
                                // begins with that pass's first call and ends with its own Sleep
                                // line, which endPass records before the hook runs.
                                firstPassEnd = gui.calls.size();
                            }
                            if (pass == 2) {
                                secondPass = gui.callsFrom(firstPassEnd);
                                release.open();
                            }
                        }));

    EXPECT_TRUE(result.has_value());
    // The queued text was taken in the first or the second pass; pick the second pass's own shape.
    ASSERT_GE(secondPass.size(), 6u);
    // Taking a text adds an InvalidateRect of its own, which moves the pump from index 1 to index
    // 2. The two invalidations still give a single paint. Six entries cover the highest index used
    // from the front, start + 3 = 5.
    const bool tookText = secondPass[1] == "InvalidateRect(window, null, 0)";
    const std::size_t start = tookText ? 2 : 1;
    EXPECT_EQ(secondPass[0], "InvalidateRect(window, null, 0)");
    EXPECT_EQ(secondPass[start], "PeekMessageW(0, 0, 0, 1) -> 15");
    EXPECT_EQ(secondPass[start + 1], "TranslateMessage(15)");
    EXPECT_EQ(secondPass[start + 2], "DispatchMessageW(15)");
    EXPECT_EQ(secondPass[start + 3], "BeginPaint(window) -> dc");
    EXPECT_EQ(secondPass[secondPass.size() - 3], "EndPaint(window, dc)");
    // The pump ends only on an empty peek, so this line before the sleep shows that no message was
    // left for the next pass.
    EXPECT_EQ(secondPass[secondPass.size() - 2], "PeekMessageW(0, 0, 0, 1) -> 0");
    EXPECT_EQ(secondPass.back(), "Sleep(20)");
}

// Without a window nobody pumps, paints or takes texts, but the update still has to run to its end
// and its result has to be returned.
TEST_F(progressLoop, withoutAWindowTheUpdateRunsOnWithTheSamePlanAndNoPass) {
    struct Case {
        const char* name;
        bool registrationFails;
    };
    for (const Case c :
         {Case{"class registration refused", true}, Case{"window creation refused", false}}) {
        SCOPED_TRACE(c.name);
        // Both cases share the fixture's recorder, so the first case's failure setting and calls
        // must be gone before the second begins.
        gui.reset();
        if (c.registrationFails)
            gui.registrationFailsWith = 1410;
        else
            gui.creationFailsWith = 1406;
        // Optional, so that an update that was not run at all is told apart from one that ran on
        // the wrong thread.
        std::optional<std::thread::id> ranOn;
        options seen;
        const UpdateRunner update = [&](options plan, const ProgressCallback& progress) -> Status {
            ranOn = std::this_thread::get_id();
            seen = plan;
            // Five texts, one more than the queue holds: they go nowhere, and none waits for
            // anyone to take it.
            progress(closingText);
            progress(updatingText);
            progress(startingText);
            progress(rollbackText);
            progress(closingText);
            return fail("updated application exited during startup");
        };
        int sleeps = 0;

        // The sleep only counts and does not call endPass, as any call of it is already a failure
        // here.
        const Status result = runWithProgress(samplePlan(), update, gui.procedures(),
                                              [&](std::chrono::milliseconds) { ++sleeps; });

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Error::message("updated application exited during startup"));
        // On the worker, which began before the window was tried.
        ASSERT_TRUE(ranOn.has_value());
        EXPECT_NE(*ranOn, std::this_thread::get_id());
        expectSamePlan(seen, samplePlan());
        EXPECT_EQ(sleeps, 0);
        EXPECT_TRUE(gui.paints.empty());
        // DestroyWindow is included because no window was made that could be destroyed.
        EXPECT_EQ(std::count_if(gui.calls.begin(), gui.calls.end(),
                                [](const std::string& call) {
                                    return call.starts_with("PeekMessageW") ||
                                           call.starts_with("InvalidateRect") ||
                                           call.starts_with("DestroyWindow");
                                }),
                  0);
    }
}

} // namespace
} // namespace updater::run_with_progress_cases
