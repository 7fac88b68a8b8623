// Cancellation contexts: a tree of handles that end together.
//
// `Context::Background()` never ends. `WithCancel`, `WithTimeout` and `WithDeadline` make a child
// that ends when it is cancelled, when its deadline passes, or when its parent ends; `Err()` then
// tells why (`ErrCanceled` or `ErrDeadlineExceeded`). A child's deadline is the earlier of its own
// and its parent's. Copies of a Context share its state.
//
// A deadline fires on its own: one process-wide timer thread, started with the first deadline,
// ends each context at its deadline, so its `OnDone` callbacks run and its waiters wake then, not
// only when someone asks. Until it ends, a context with a deadline stays registered with that
// timer even when no handle to it is left. `Done`, `Err` and the waits also notice a passed
// deadline themselves, so they never report a context running after its deadline.
//
// Callbacks registered with `OnDone` run once, on the thread that ends the context (the one that
// cancels, the timer's thread, or a thread whose check noticed the deadline first), outside every
// lock of the context; on a context that has already ended `OnDone` runs the callback at once.
// A callback must not block for long: on the timer's thread it delays every other deadline.
//
// Failures: none of the operations fail. Waiting without limit on a context that can never end
// (`Background().Wait()`, or `WaitUntil`/`WaitFor` on Background without a reachable limit) is a
// programming error that stops the process with "断言出错".
//
// Thread-safe: any thread may use any copy at any time. The timer's thread belongs to the process:
// it is joined when the program's static objects are destroyed; deadlines set after that are
// noticed only by `Done`, `Err` and the waits.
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
  // Blocks until the context ends. Refused on Background (it would never return).
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended. On Background this
  // only sleeps and gives false.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;
  std::optional<Clock::time_point> Deadline() const;

  // Registers `fn` to run when the context ends; returns an id for RemoveOnDone (0 when `fn` ran
  // at once, or on Background, where it never runs).
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

 private:
  struct State;
  friend class deadlineTimer;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;
  static void end(const std::shared_ptr<State>& s, const Error& why);
  bool checkDeadline() const;

  std::shared_ptr<State> s_;  // null for Background
};

}  // namespace syncagent::util
