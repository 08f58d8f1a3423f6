/*
 * Exercises a bounded first-in, first-out queue, first from one thread and then from two. The
 * single-threaded tests use the take that does not wait to check the order and the answer when
 * empty. The threaded ones set an atomic just after a waiting call returns, so the test can tell
 * whether that call is still blocked.
 */
#include "progress/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace updater::bounded_queue_cases {
namespace {

TEST(boundedQueue, takeFromEmptyQueueGivesNothingAtOnce) {
    BoundedQueue<std::string> queue(4);
    EXPECT_EQ(queue.tryTake(), std::nullopt);
}

TEST(boundedQueue, entriesComeOutInTheOrderTheyWentIn) {
    BoundedQueue<std::string> queue(4);
    queue.put("a");
    queue.put("b");
    queue.put("c");
    EXPECT_EQ(queue.tryTake(), "a");
    queue.put("d");
    EXPECT_EQ(queue.tryTake(), "b");
    EXPECT_EQ(queue.tryTake(), "c");
    EXPECT_EQ(queue.tryTake(), "d");
    EXPECT_EQ(queue.tryTake(), std::nullopt);
}

TEST(boundedQueue, putIntoFullQueueWaitsForATake) {
    BoundedQueue<int> queue(4);
    // Number of the last put that has returned; 4 means the queue is full and the fifth put is
    // pending.
    std::atomic<int> done = 0;
    std::thread writer([&] {
        for (int i = 1; i <= 5; ++i) {
            queue.put(i);
            done = i;
        }
    });
    // Bounded waits: the writer fills the queue, then must still be inside its fifth put.
    for (int spin = 0; spin < 500 && done < 4; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(done, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done, 4) << "the fifth put did not wait for room";

    // Frees one place, which lets the fifth put return; without it the join would wait forever.
    EXPECT_EQ(queue.tryTake(), 1);
    writer.join();
    EXPECT_EQ(done, 5);
    for (int expected = 2; expected <= 5; ++expected)
        EXPECT_EQ(queue.tryTake(), expected);
    EXPECT_EQ(queue.tryTake(), std::nullopt);
}

TEST(boundedQueue, takeWaitsForAnEntryAndGivesTheOldest) {
    BoundedQueue<int> queue(4);
    std::atomic<bool> taken = false;
    int value = 0;
    std::thread reader([&] {
        value = queue.take();
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(taken) << "take did not wait for an entry";
    queue.put(7);
    queue.put(8);
    // The join also makes the reader's write to the plain int visible here.
    reader.join();
    EXPECT_EQ(value, 7);
    EXPECT_EQ(queue.take(), 8);
}

} // namespace
} // namespace updater::bounded_queue_cases
