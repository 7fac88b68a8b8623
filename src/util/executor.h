// Executor: a worker pool with an adjustable limit.
//
// `Execute` blocks while `workers` runners are running, then hands the runner to a waiting worker
// thread, or to a new one when none waits. A worker with nothing to run for a few seconds ends.
// `Reset(n)` changes the limit (n > 0); callers already blocked in `Execute` see the new limit when
// the next runner ends. `Wait` blocks until no runner is running.
// The executor owns its threads: ended ones are joined by later calls, and destroying the
// executor waits for every runner and joins every thread. It must not be destroyed, nor `Wait`ed
// on, from one of its own runners.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>

namespace syncagent::util {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Execute(std::function<void()> runner) = 0;
  virtual void Reset(unsigned workers) = 0;
  virtual void Wait() = 0;
};

// An executor running at most `workers` (> 0) runners at once.
std::unique_ptr<Executor> NewExecutor(unsigned workers);

}  // namespace syncagent::util
