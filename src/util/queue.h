// Queue<T>: an unbounded first-in-first-out queue of values whose readers wait for data.
//
// `Send` appends and wakes every waiting reader; `Read` waits while the queue is empty and takes
// the oldest value. Readers that must be able to stop use `Read(ctx)` (gives nothing once the
// context ends), `ReadFor(timeout)` or `TryRead`.
// Thread-safe: any number of senders and readers. Copies of a Queue share the same values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"

namespace syncagent::util {

template <class T>
class Queue {
 public:
  Queue() : s_(std::make_shared<State>()) {}

  void Send(T v) const {
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->values.push_back(std::move(v));
    }
    s_->cond.notify_all();
  }

  // Waits until a value is there and takes it.
  T Read() const {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cond.wait(lock, [&] { return !s_->values.empty(); });
    return takeLocked();
  }

  // Waits until a value is there or `ctx` ends; nothing once the context has ended.
  std::optional<T> Read(const Context& ctx) const {
    // The wake-up holds only a weak reference to the queue, so it is harmless if a cancelling
    // thread runs it after this queue is gone. `ended` is guarded by the queue's mutex, so a
    // cancellation between the checks and the wait is not lost.
    auto ended = std::make_shared<bool>(false);
    std::weak_ptr<State> weak = s_;
    uint64_t id = ctx.OnDone([weak, ended] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> lock(s->mu);
        *ended = true;
        s->cond.notify_all();
      }
    });
    std::optional<T> out;
    auto deadline = ctx.Deadline();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(s_->mu);
        auto ready = [&] { return *ended || !s_->values.empty(); };
        if (deadline) {
          s_->cond.wait_until(lock, *deadline, ready);
        } else {
          s_->cond.wait(lock, ready);
        }
        if (*ended) break;
        if (!s_->values.empty()) {
          out = takeLocked();
          break;
        }
      }
      // The deadline passed: the context notices it (and runs the wake-up) outside our lock.
      if (ctx.Done()) break;
    }
    ctx.RemoveOnDone(id);
    return out;
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  std::optional<T> ReadFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (!s_->cond.wait_for(lock, timeout, [&] { return !s_->values.empty(); })) {
      return std::nullopt;
    }
    return takeLocked();
  }

  // Takes the oldest value if there is one, without waiting.
  std::optional<T> TryRead() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->values.empty()) return std::nullopt;
    return takeLocked();
  }

  int Size() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return static_cast<int>(s_->values.size());
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cond;
    std::deque<T> values;  // guarded by mu
  };

  T takeLocked() const {
    T v = std::move(s_->values.front());
    s_->values.pop_front();
    return v;
  }

  std::shared_ptr<State> s_;
};

template <class T>
Queue<T> NewQueue() {
  return Queue<T>();
}

}  // namespace syncagent::util
