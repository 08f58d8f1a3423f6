// updater.exe's own parts of the C++ runtime (platform/win32/runtime_win32.cpp), linked into this
// program alone as into updater.exe: each thread's exception globals in a fiber-local slot, the
// standard library's throw helpers and the local statics' guards. The helper's threads are all
// made by CreateThread (startDetachedThread, the session hold's window): so are these cases'.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace updater::testing::runtime_cases {
namespace {

using namespace std::chrono_literals;

// Each case's wait for its threads, bounded.
constexpr auto patience = 20s;

struct Raised {
    int value;
};

// What one thread saw of its own exceptions, checked by the test on the main thread.
struct Seen {
    int innerCaught = -1;
    int currentInInner = -1;
    int rethrownOuter = -1;
    int uncaughtInUnwinding = -1;
    int uncaughtAfter = -1;
    bool outOfRangeCaught = false;
    bool badAllocCaught = false;
};

struct CountsUncaughtWhenDestroyed {
    int* seen;
    ~CountsUncaughtWhenDestroyed() { *seen = std::uncaught_exceptions(); }
};

int valueOf(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const Raised& raised) {
        return raised.value;
    } catch (...) {
    }
    return -2;
}

// Waits, bounded, until `count` reaches `target`.
bool reaches(const std::atomic<int>& count, int target) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (count.load() < target) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Threads that meet inside their outer handlers, so that each one's caught exception stands
// while every other throws and catches its own.
bool arriveAndWait(std::atomic<int>& arrived, int parties) {
    arrived.fetch_add(1);
    return reaches(arrived, parties);
}

// One thread's nested exceptions: an outer one caught, an inner one thrown and caught inside
// its handler, the outer one rethrown from there; and an exception's count while a destructor
// runs during its unwinding.
void throwNested(int value, int parties, std::atomic<int>& arrived, Seen& seen, bool& met) {
    try {
        try {
            throw Raised{value};
        } catch (const Raised&) {
            met = arriveAndWait(arrived, parties);
            try {
                throw Raised{value + 1000};
            } catch (const Raised& inner) {
                seen.innerCaught = inner.value;
                seen.currentInInner = valueOf(std::current_exception());
            }
            throw;
        }
    } catch (const Raised& outer) {
        seen.rethrownOuter = outer.value;
    }
    try {
        const CountsUncaughtWhenDestroyed counter{&seen.uncaughtInUnwinding};
        throw Raised{value};
    } catch (const Raised&) {
    }
    seen.uncaughtAfter = std::uncaught_exceptions();

    // The standard library's throw helpers: an index out of range is caught as anything is; an
    // allocation that cannot be made, as std::bad_alloc.
    try {
        const std::vector<int> few(3);
        (void)few.at(static_cast<std::size_t>(value) + 3);
    } catch (const std::bad_alloc&) {
    } catch (...) {
        seen.outOfRangeCaught = true;
    }
    try {
        std::vector<char> huge;
        huge.reserve(std::size_t{1} << 62);
    } catch (const std::bad_alloc&) {
        seen.badAllocCaught = true;
    } catch (...) {
    }
}

void expectSeen(const Seen& seen, int value) {
    EXPECT_EQ(seen.innerCaught, value + 1000);
    EXPECT_EQ(seen.currentInInner, value + 1000);
    EXPECT_EQ(seen.rethrownOuter, value);
    EXPECT_EQ(seen.uncaughtInUnwinding, 1);
    EXPECT_EQ(seen.uncaughtAfter, 0);
    EXPECT_TRUE(seen.outOfRangeCaught);
    EXPECT_TRUE(seen.badAllocCaught);
}

TEST(exceptionRuntime, eachThreadKeepsItsOwnNestedExceptionsWhileTheOthersThrow) {
    constexpr int threads = 6;
    // The main thread takes part too: its globals are made in the same slot.
    std::atomic<int> arrived = 0;
    std::vector<Seen> seen(threads + 1);
    std::vector<char> met(threads + 1, 0);
    std::atomic<int> ended = 0;
    for (int i = 0; i < threads; ++i)
        ASSERT_TRUE(startDetachedThread([&, i] {
            bool m = false;
            throwNested(i, threads + 1, arrived, seen[i], m);
            met[i] = m;
            ended.fetch_add(1);
        }));
    bool mainMet = false;
    throwNested(threads, threads + 1, arrived, seen[threads], mainMet);
    met[threads] = mainMet;
    ASSERT_TRUE(reaches(ended, threads)) << "a thread did not end";
    for (int i = 0; i <= threads; ++i) {
        SCOPED_TRACE(i == threads ? std::string("the main thread") : "thread " + std::to_string(i));
        EXPECT_TRUE(met[i]) << "the threads did not all stand in their handlers at once";
        expectSeen(seen[i], i);
    }
}

// A thread's globals go with it (the slot's callback); threads made later start with none.
TEST(exceptionRuntime, threadsMadeAfterOthersEndedStartWithNoExceptionOfTheirs) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        constexpr int threads = 16;
        std::atomic<int> ended = 0;
        std::atomic<int> clean = 0;
        for (int i = 0; i < threads; ++i)
            ASSERT_TRUE(startDetachedThread([&] {
                const bool none =
                    std::current_exception() == nullptr && std::uncaught_exceptions() == 0;
                try {
                    throw Raised{round};
                } catch (const Raised&) {
                }
                if (none && std::current_exception() == nullptr)
                    clean.fetch_add(1);
                ended.fetch_add(1);
            }));
        ASSERT_TRUE(reaches(ended, threads));
        EXPECT_EQ(clean.load(), threads);
    }
}

// A local static is made once, also when several threads reach it first at the same time; one
// whose initialisation threw is tried again by the next caller.
std::atomic<int> made = 0;
int slowlyMade() {
    made.fetch_add(1);
    std::this_thread::sleep_for(20ms);
    return 42;
}
int sharedValue() {
    static const int value = slowlyMade();
    return value;
}
int attempts = 0;
int failsOnce() {
    if (++attempts == 1)
        throw Raised{1};
    return 7;
}
int retriedValue() {
    static const int value = failsOnce();
    return value;
}

TEST(exceptionRuntime, aLocalStaticIsMadeOnceAndAgainAfterItsInitialisationThrew) {
    constexpr int threads = 8;
    std::atomic<int> ended = 0;
    std::atomic<int> right = 0;
    for (int i = 0; i < threads; ++i)
        ASSERT_TRUE(startDetachedThread([&] {
            if (sharedValue() == 42)
                right.fetch_add(1);
            ended.fetch_add(1);
        }));
    ASSERT_TRUE(reaches(ended, threads));
    EXPECT_EQ(right.load(), threads);
    EXPECT_EQ(made.load(), 1);

    EXPECT_THROW((void)retriedValue(), Raised);
    EXPECT_EQ(retriedValue(), 7);
    EXPECT_EQ(attempts, 2);
}

} // namespace
} // namespace updater::testing::runtime_cases
