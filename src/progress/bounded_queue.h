#pragma once
// A first-in first-out queue of fixed capacity between one writer and one reader: the writer's
// put waits while the queue is full; the reader's tryTake never waits, its take waits for an entry.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/threads.h"

namespace updater {

template <typename T> class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends `value`, first waiting for room while the queue holds `capacity` entries.
    void put(T value) {
        {
            const std::lock_guard lock(mutex_);
            notFull_.wait(mutex_, [this] { return entries_.size() < capacity_; });
            entries_.push_back(std::move(value));
        }
        notEmpty_.notifyOne();
    }

    // The oldest entry, first waiting for one while the queue is empty.
    T take() {
        T taken;
        {
            const std::lock_guard lock(mutex_);
            notEmpty_.wait(mutex_, [this] { return !entries_.empty(); });
            taken = std::move(entries_.front());
            entries_.pop_front();
        }
        notFull_.notifyOne();
        return taken;
    }

    // The oldest entry, or nothing when the queue is empty; never waits for one.
    std::optional<T> tryTake() {
        std::optional<T> taken;
        {
            const std::lock_guard lock(mutex_);
            if (entries_.empty())
                return taken;
            taken.emplace(std::move(entries_.front()));
            entries_.pop_front();
        }
        notFull_.notifyOne();
        return taken;
    }

  private:
    const std::size_t capacity_;
    Mutex mutex_;
    ConditionVariable notFull_;
    ConditionVariable notEmpty_;
    std::deque<T> entries_;
};

} // namespace updater
