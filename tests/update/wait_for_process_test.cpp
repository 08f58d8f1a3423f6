/*
 * Checks waitForProcess without a real process, by handing it a table of fake kernel procedures.
 * Each fake writes its name and arguments into the FakeKernel that the running test owns and
 * returns the answer preset there. A test therefore sets the answers first, calls waitForProcess,
 * then compares the returned Status and the record with what it expects. The fakes reach the
 * record through one namespace-level pointer, which the fixture sets before each test body and
 * clears after it.
 */
#include "update/wait_for_process.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace updater::wait_for_process_cases {
namespace {

using namespace std::chrono_literals;

// The fake kernel: plain functions (the table takes function pointers), so they report to one
// record that each test installs.
struct FakeKernel {
    // Nonzero by default, so opening succeeds unless a test sets 0; the wait-result test repeats
    // this value in its assertions, so change them together.
    std::uintptr_t handleToGive = 0x7A4;
    std::uint32_t waitResult = 0;
    std::int32_t closeResult = 1;

    std::vector<std::string> calls;
    std::uint32_t access = 0;
    // Starts at -1 so that the expected 0 can only come from a recorded call, not from an
    // untouched field.
    std::int32_t inherit = -1;
    std::uint32_t processId = 0;
    std::uintptr_t waitedHandle = 0;
    std::uint32_t milliseconds = 0;
    std::vector<std::uintptr_t> closedHandles;
};

// Null outside a running test. The fakes dereference it unchecked, so they may be called only
// between SetUp and TearDown.
FakeKernel* kernel = nullptr;

std::uintptr_t fakeOpenProcess(std::uint32_t access, std::int32_t inherit,
                               std::uint32_t processId) {
    kernel->calls.push_back("OpenProcess");
    kernel->access = access;
    kernel->inherit = inherit;
    kernel->processId = processId;
    return kernel->handleToGive;
}
std::uint32_t fakeWaitForSingleObject(std::uintptr_t handle, std::uint32_t milliseconds) {
    kernel->calls.push_back("WaitForSingleObject");
    kernel->waitedHandle = handle;
    kernel->milliseconds = milliseconds;
    return kernel->waitResult;
}
std::int32_t fakeCloseHandle(std::uintptr_t handle) {
    kernel->calls.push_back("CloseHandle");
    kernel->closedHandles.push_back(handle);
    return kernel->closeResult;
}

constexpr ProcessWaitProcedures fakeProcedures{fakeOpenProcess, fakeWaitForSingleObject,
                                               fakeCloseHandle};

class waitForProcessTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so no record carries over from one
    // test to the next.
    void SetUp() override { kernel = &state; }
    void TearDown() override { kernel = nullptr; }
    FakeKernel state;
};

using Calls = std::vector<std::string>;

TEST_F(waitForProcessTest, opensForSynchronizeOnlyWithoutInheritance) {
    ASSERT_TRUE(waitForProcess(fakeProcedures, 4242, 120s));
    // This is the SYNCHRONIZE right; comparing for equality makes any additional access right fail
    // the test.
    EXPECT_EQ(state.access, 0x00100000u);
    EXPECT_EQ(state.inherit, 0);
    EXPECT_EQ(state.processId, 4242u);
}

TEST_F(waitForProcessTest, noHandleSucceedsWithoutWaitingOrClosing) {
    state.handleToGive = 0;
    EXPECT_TRUE(waitForProcess(fakeProcedures, 4242, 120s));
    EXPECT_EQ(state.calls, Calls{"OpenProcess"});
}

// Whatever the wait answers, the handle it waited on is closed exactly once; only WAIT_OBJECT_0
// is success and only WAIT_TIMEOUT the application's not ending in time.
TEST_F(waitForProcessTest, eachWaitResultGivesItsOutcomeAndClosesTheHandleOnce) {
    struct Case {
        std::uint32_t waited;
        const char* error; // null: success
    };
    const char* const didNotExit = "application did not exit in time";
    const char* const couldNotWait = "could not wait for application";
    // WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED, WAIT_ABANDONED, WAIT_IO_COMPLETION, and values no
    // kernel gives.
    const Case cases[] = {
        {0u, nullptr},         {258u, didNotExit},    {0xFFFFFFFFu, couldNotWait},
        {0x80u, couldNotWait}, {0xC0u, couldNotWait}, {1u, couldNotWait},
        {257u, couldNotWait},  {259u, couldNotWait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waited);
        // Calls and closed handles accumulate, so each case needs an empty record. Assigning in
        // place keeps the address of state, and with it the kernel pointer, unchanged.
        state = FakeKernel{};
        state.waitResult = c.waited;
        const Status result = waitForProcess(fakeProcedures, 4242, 120s);
        if (c.error == nullptr) {
            EXPECT_TRUE(result);
        } else {
            // The assertion leaves the test on an unexpected success, so error() is read only from
            // a failed Status.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), Error::message(c.error));
        }
        EXPECT_EQ(state.calls, (Calls{"OpenProcess", "WaitForSingleObject", "CloseHandle"}));
        EXPECT_EQ(state.waitedHandle, 0x7A4u);
        EXPECT_EQ(state.closedHandles, std::vector<std::uintptr_t>{0x7A4});
    }
}

TEST_F(waitForProcessTest, failedCloseDoesNotChangeTheOutcome) {
    state.closeResult = 0;
    EXPECT_TRUE(waitForProcess(fakeProcedures, 4242, 120s));
    // The record is not reset here, so closeResult is still 0 and the timeout too is reported
    // despite a failing close.
    state.waitResult = 258;
    const Status result = waitForProcess(fakeProcedures, 4242, 120s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::message("application did not exit in time"));
}

TEST_F(waitForProcessTest, timeoutIsPassedInWholeMillisecondsTowardZero) {
    struct Case {
        std::chrono::nanoseconds timeout;
        std::uint32_t milliseconds;
    };
    // Fractions are dropped, not rounded: 1'999'999ns is 1.999999 ms and must arrive as 1. The
    // last case is the largest 32-bit count below 0xFFFFFFFF, which Windows takes as an infinite
    // wait.
    const Case cases[] = {
        {120s, 120000},
        {120'000'000'000ns, 120000},
        {0ns, 0},
        {1ns, 0},
        {999'999ns, 0},
        {1ms, 1},
        {1'999'999ns, 1},
        {250ms, 250},
        {std::chrono::milliseconds(0xFFFFFFFEu), 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout.count());
        state = FakeKernel{};
        ASSERT_TRUE(waitForProcess(fakeProcedures, 4242, c.timeout));
        EXPECT_EQ(state.milliseconds, c.milliseconds);
    }
}

TEST_F(waitForProcessTest, processIdIsPassedAsItsLow32Bits) {
    struct Case {
        std::int64_t processId;
        std::uint32_t passed;
    };
    // Bits above the low 32 are dropped: 4294967296 is 2^32 and leaves 0, while 0x1'0000'1234
    // leaves 0x1234.
    const Case cases[] = {
        {1, 1},
        {4242, 4242},
        {4294967295, 0xFFFFFFFFu},
        {4294967296, 0},
        {0x1'0000'1234, 0x1234},
        {0x7FFF'FFFF'FFFF'FFFF, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processId);
        state = FakeKernel{};
        // Succeeds even for a passed id of 0, because the fake gives out its handle whatever id it
        // receives.
        ASSERT_TRUE(waitForProcess(fakeProcedures, c.processId, 120s));
        EXPECT_EQ(state.processId, c.passed);
    }
}

} // namespace
} // namespace updater::wait_for_process_cases
