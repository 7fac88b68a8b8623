// Waiting on shared state until it changes or a context ends, without polling.
//
// `DoneWait` is a mutex and a condition variable tied to a context: its waiters wake when another
// thread calls NotifyAll after changing the state the mutex guards, and when the context ends
// (cancelled, its deadline passed, or its parent ended). It registers a callback with
// `Context::OnDone` for its lifetime and removes it when it is destroyed; the callback holds only a
// weak reference, so a cancelling thread that runs it during or after the destruction does nothing.
//
// Lock order: the context runs OnDone callbacks on the thread that ends it, and that may be any
// thread calling Done/Err/Cancel on it (a check that notices a passed deadline ends the context).
// The callback takes this mutex, so a thread holding the lock from Lock() must not call into the
// context (Done, Err, Cancel, ...) until it has released the lock; use Ended() instead.
//
// `WorkQueue<T>` is a queue of work whose own workers add to it (a tree walk): Pop waits while the
// queue is empty and some worker still holds an item (and so may add more), and gives nothing once
// the work is over (empty, no item held) or the context ended.
//
// Failures: none. Thread-safe: any number of threads may wait, notify, push and pop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"

namespace syncagent::util {

class DoneWait {
 public:
  using TimePoint = Context::Clock::time_point;

  explicit DoneWait(Context ctx);
  ~DoneWait();
  DoneWait(const DoneWait&) = delete;
  DoneWait& operator=(const DoneWait&) = delete;

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(s_->mu); }
  // Wakes every waiter; call it after changing the guarded state (with or without the lock).
  void NotifyAll() const { s_->cond.notify_all(); }
  // Whether the context's end has been seen; `lock` is the one from Lock().
  bool Ended(const std::unique_lock<std::mutex>& lock) const;

  // With `lock` (from Lock()) held: waits until `ready()` holds, the context ended, or `until`
  // passed. Gives ready()'s value at the end. `ready` runs under the lock.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, Pred ready,
            std::optional<TimePoint> until = std::nullopt) const {
    for (;;) {
      std::optional<TimePoint> limit = earlier(until, deadline_);
      auto wake = [&] { return s_->ended || ready(); };
      if (!limit) {
        s_->cond.wait(lock, wake);
        return ready();
      }
      if (s_->cond.wait_until(lock, *limit, wake)) return ready();
      if (until && *limit == *until) return ready();
      // The context's deadline passed but its end has not been seen yet: let the context notice
      // it outside our lock (its wake-up takes the lock) and wait again.
      lock.unlock();
      ctx_.Done();
      lock.lock();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cond;
    bool ended = false;  // guarded by mu
  };
  static std::optional<TimePoint> earlier(std::optional<TimePoint> a, std::optional<TimePoint> b);

  Context ctx_;
  std::optional<TimePoint> deadline_;
  std::shared_ptr<State> s_;
  uint64_t onDone_ = 0;
};

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(Context ctx) : ctx_(ctx), wait_(std::move(ctx)) {}

  void Push(T v) {
    {
      auto lock = wait_.Lock();
      items_.push_back(std::move(v));
    }
    wait_.NotifyAll();
  }

  // Takes the next item and counts it as held until Done. Nothing once the context ended or the
  // work is over.
  std::optional<T> Pop() {
    // Asked outside the lock: this check may end a context whose deadline passed.
    if (ctx_.Done()) return std::nullopt;
    auto lock = wait_.Lock();
    wait_.Wait(lock, [&] { return !items_.empty() || held_ == 0; });
    if (wait_.Ended(lock) || items_.empty()) {
      lock.unlock();
      wait_.NotifyAll();  // the work is over for every waiter
      return std::nullopt;
    }
    T v = std::move(items_.front());
    items_.pop_front();
    ++held_;
    return v;
  }

  // The item taken by Pop is finished; push its follow-up items before.
  void Done() {
    {
      auto lock = wait_.Lock();
      --held_;
    }
    wait_.NotifyAll();
  }

 private:
  Context ctx_;
  DoneWait wait_;
  std::deque<T> items_;  // guarded by wait_'s mutex
  int held_ = 0;         // guarded by wait_'s mutex: items popped, not yet Done
};

}  // namespace syncagent::util
