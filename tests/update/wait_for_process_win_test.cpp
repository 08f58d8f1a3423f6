// waitForProcess with the real kernel32 procedures, against real fixture processes under Wine.
// That each handle is closed exactly once is checked through the procedure table in
// wait_for_process_test.cpp: Wine's GetProcessHandleCount always answers 0.

#include "platform/win32/process_wait_win32.h"
#include "update/wait_for_process.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/win32.h"
#include "support/win_test_support.h"

namespace updater::wait_for_process_win_cases {
namespace {

using namespace std::chrono_literals;
using testing::StartedProcess;

// A sleeper that is ended when the test ends, however it ends.
class Sleeper {
  public:
    explicit Sleeper(std::string_view milliseconds) {
        const std::string executable = testing::fixtureExecutable("sleeper");
        process_ = testing::startProgram(executable,
                                         "\"" + executable + "\" " + std::string(milliseconds));
    }
    ~Sleeper() { testing::terminate(process_); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    bool started() const { return process_.process.valid(); }
    std::uint32_t id() const { return process_.id; }
    bool running() const { return !testing::waitForExit(process_, 0ms).has_value(); }
    std::optional<std::uint32_t> waitForExit(std::chrono::milliseconds limit) const {
        return testing::waitForExit(process_, limit);
    }

  private:
    StartedProcess process_;
};

TEST(waitForProcessWin, idThatNamesNoProcessSucceeds) {
    // Wine hands out small ids from 32 up and reuses them; this one names nothing.
    EXPECT_TRUE(platform::waitForProcess(0x7FFFFFF0, 5s));
}

TEST(waitForProcessWin, processThatEndsWithinTheTimeoutSucceedsOnceItHasEnded) {
    Sleeper sleeper("1500");
    ASSERT_TRUE(sleeper.started());
    EXPECT_TRUE(platform::waitForProcess(sleeper.id(), 20s));
    EXPECT_FALSE(sleeper.running());
    EXPECT_EQ(sleeper.waitForExit(0ms), 0u);
}

TEST(waitForProcessWin, processStillRunningAtTheTimeoutIsLeftRunning) {
    Sleeper sleeper("forever");
    ASSERT_TRUE(sleeper.started());
    const Status result = platform::waitForProcess(sleeper.id(), 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::message("application did not exit in time"));
    EXPECT_TRUE(sleeper.running());
}

TEST(waitForProcessWin, subMillisecondTimeoutOnlyLooksAtTheProcess) {
    Sleeper running("forever");
    ASSERT_TRUE(running.started());
    const Status result = platform::waitForProcess(running.id(), 999'999ns);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::message("application did not exit in time"));
    EXPECT_TRUE(running.running());

    // The ended process stays known by its id while the test holds its handle, so the wait
    // really opens it and finds it signalled.
    Sleeper ended("0");
    ASSERT_TRUE(ended.started());
    ASSERT_EQ(ended.waitForExit(5000ms), 0u);
    EXPECT_TRUE(platform::waitForProcess(ended.id(), 999'999ns));
}

} // namespace
} // namespace updater::wait_for_process_win_cases
