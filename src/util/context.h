// Cancellation contexts: a tree of handles that end together.
//
// `Context::Background()` never ends. `WithCancel`, `WithTimeout` and `WithDeadline` make a child
// that ends when it is cancelled, when its deadline passes, or when its parent ends; `Err()` then
// tells why (`ErrCanceled` or `ErrDeadlineExceeded`). Copies of a Context share its state.
// Callbacks registered with `OnDone` run once, on the thread that cancels (immediately when the
// context has already ended); a deadline passing is seen by `Done`, `Err` and the waits, and runs
// the callbacks on the first of those calls that notices it.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.h"

namespace syncagent::util {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends (cancelling it does nothing).
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and all its descendants with ErrCanceled. Idempotent.
  void Cancel() const;

  bool Done() const;
  // No error while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;
  std::optional<Clock::time_point> Deadline() const;

  // Registers `fn` to run when the context ends; returns an id for RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;
  static void end(const std::shared_ptr<State>& s, const Error& why);
  bool checkDeadline() const;

  std::shared_ptr<State> s_;  // null for Background
};

}  // namespace syncagent::util
