/*
 * Passes one turn between the actors' threads and the thread in run, with time read and moved
 * through three callbacks. run picks the earliest actor, releases its go_ and sleeps on back_
 * until that actor blocks or ends. The actor list, wake times and turn counters have no lock: they
 * rely on the semaphores leaving one thread at work, so spawn, block and wake belong to whoever
 * holds the turn.
 */
#include "sim/scheduler.h"

#include <algorithm>
#include <utility>

namespace updater::sim {
namespace {

thread_local Actor* runningActor = nullptr;

} // namespace

// thread_ is declared last in the class, so the fields that main uses exist before the thread
// starts.
Actor::Actor(Scheduler& scheduler, int id, std::function<void()> body)
    : scheduler_(scheduler), id_(id), body_(std::move(body)), thread_([this] { main(); }) {}

Actor::~Actor() {
    if (thread_.joinable())
        thread_.join();
}

void Actor::main() {
    go_.acquire();
    runningActor = this;
    body_();
    runningActor = nullptr;
    // Set before the release, because run reads it after acquiring back_ to decide whether to
    // join.
    finished_ = true;
    scheduler_.back_.release();
}

Scheduler::Scheduler(std::function<Clock()> now, std::function<Clock()> nextTimer,
                     std::function<void(Clock)> advanceTo)
    : now_(std::move(now)), nextTimer_(std::move(nextTimer)), advanceTo_(std::move(advanceTo)) {}

Scheduler::~Scheduler() = default;

Actor& Scheduler::spawn(std::function<void()> body, Clock at) {
    actors_.push_back(std::make_unique<Actor>(*this, nextId_++, std::move(body)));
    Actor& actor = *actors_.back();
    actor.wakeAt_ = std::max(at, now_());
    actor.turn_ = ++turns_;
    return actor;
}

void Scheduler::block(Actor& self, Clock until) {
    self.wakeAt_ = std::max(until, now_());
    self.turn_ = ++turns_;
    // When nothing else is due before this actor, time moves on here and the actor goes on: a
    // hand-over to the scheduler's thread and back would cost two switches of threads for
    // nothing. Timers due on the way are done on the way.
    while (self.wakeAt_ != never) {
        Actor* next = nextDue();
        const Clock timer = nextTimer_();
        // next is not null here, since self has not finished. On a tie the timer goes first, and
        // the choice is then made anew, as the timer may wake an actor.
        if (timer != never && timer <= next->wakeAt_) {
            advanceTo_(timer);
            continue;
        }
        if (next != &self)
            break;
        if (self.wakeAt_ > now_())
            advanceTo_(self.wakeAt_);
        return;
    }
    back_.release();
    self.go_.acquire();
}

void Scheduler::wake(Actor& actor, Clock at) {
    if (actor.finished_ || at >= actor.wakeAt_)
        return;
    // turn_ stays as it was, so a woken actor keeps its place among those due at once.
    actor.wakeAt_ = std::max(at, now_());
}

Actor* Scheduler::running() {
    return runningActor;
}

Actor* Scheduler::nextDue() const {
    Actor* next = nullptr;
    for (const auto& actor : actors_) {
        if (actor->finished_)
            continue;
        // With wake times 10, 10 and 12 and turns 5, 3 and 1, the second actor is chosen.
        if (!next || actor->wakeAt_ < next->wakeAt_ ||
            (actor->wakeAt_ == next->wakeAt_ && actor->turn_ < next->turn_))
            next = actor.get();
    }
    return next;
}

void Scheduler::run(const std::function<void(const std::vector<Actor*>&)>& stuck) {
    for (;;) {
        Actor* next = nextDue();
        const Clock timer = nextTimer_();
        const Clock due = next ? next->wakeAt_ : never;
        if (timer != never && timer <= due) {
            advanceTo_(timer);
            continue;
        }
        if (!next)
            break;
        if (due == never) {
            std::vector<Actor*> waiting;
            for (const auto& actor : actors_)
                if (!actor->finished_)
                    waiting.push_back(actor.get());
            stuck(waiting);
            if (nextDue() && nextDue()->wakeAt_ == never)
                break; // nobody woke them: they would wait for ever
            continue;
        }
        if (due > now_())
            advanceTo_(due);
        next->go_.release();
        back_.acquire();
        if (next->finished_)
            next->thread_.join();
    }
}

} // namespace updater::sim
