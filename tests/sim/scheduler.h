#pragma once
// The simulation's processes as threads that take turns: one runs at a time, handed the turn by
// the scheduler, so that the product's own code (the helper's entry, the client library), which
// blocks where the real one would wait, runs unchanged beside other programs in virtual time. An
// actor gives its turn away only where it waits (a sleep, a wait for a process, a poll's pause)
// or where the machine lets another program act between two of its calls; the scheduler then
// moves virtual time to the earliest due actor or timer. Which actor runs next depends on
// nothing but the order of what was due: a seed's run is the same on every machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace updater::sim {

using Clock = std::chrono::nanoseconds;
inline constexpr Clock never = Clock::max();

class Scheduler;

class Actor {
  public:
    Actor(Scheduler& scheduler, int id, std::function<void()> body);
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;
    ~Actor();

    int id() const { return id_; }
    bool finished() const { return finished_; }
    Clock wakeAt() const { return wakeAt_; }

  private:
    friend class Scheduler;
    void main();

    Scheduler& scheduler_;
    int id_;
    std::function<void()> body_;
    Clock wakeAt_ = Clock::zero();
    std::uint64_t turn_ = 0; // among actors due at once, the one that waited first goes first
    bool finished_ = false;
    std::binary_semaphore go_{0};
    std::thread thread_;
};

class Scheduler {
  public:
    // `nextTimer` gives the earliest moment at which something without a thread happens (a
    // program's end, a hold let go), never for none; `advanceTo` moves the clock there and does it.
    Scheduler(std::function<Clock()> now, std::function<Clock()> nextTimer,
              std::function<void(Clock)> advanceTo);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // A new actor, due at `at` (not before the current moment); it first runs once the running
    // actor gives its turn away.
    Actor& spawn(std::function<void()> body, Clock at);
    // The running actor's own call: gives the turn away until `until`, or until woken.
    void block(Actor& self, Clock until);
    // Makes an actor due at `at` if that is earlier than it was.
    void wake(Actor& actor, Clock at);
    // The actor whose turn it is, on its own thread; nothing on the scheduler's.
    static Actor* running();

    // On the thread that made the scheduler: runs actors and timers until nothing is due. Actors
    // still waiting then (for never) are handed to `stuck`, which must wake them (they then end),
    // and the run goes on until every actor has ended.
    void run(const std::function<void(const std::vector<Actor*>&)>& stuck);

  private:
    friend class Actor;
    Actor* nextDue() const;

    std::function<Clock()> now_;
    std::function<Clock()> nextTimer_;
    std::function<void(Clock)> advanceTo_;
    std::vector<std::unique_ptr<Actor>> actors_;
    std::binary_semaphore back_{0};
    std::uint64_t turns_ = 0;
    int nextId_ = 0;
};

} // namespace updater::sim
