// Clock: the wall clock the program reads "now" from.
//
// `Clock::Real()` reads the system clock. Components whose tests must drive time take a
// `std::shared_ptr<const Clock>` (defaulting to `Clock::Real()`); everything else asks
// `Clock::Default()`, the process's clock, which is the real one unless a test installs another
// with `ScopedDefaultClock`.
//
// Failures: none.
// Thread-safe: `Now` may be called from any thread; installing a default clock while other threads
// read it is safe (a reader keeps the clock it got alive).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace syncagent::util {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Whole seconds since the Unix epoch, as the stores keep their timestamps.
  int64_t NowUnix() const;

  // The system clock.
  static std::shared_ptr<const Clock> Real();
  // The process's clock: Real() unless a ScopedDefaultClock is alive.
  static std::shared_ptr<const Clock> Default();

 private:
  friend class ScopedDefaultClock;
  static std::shared_ptr<const Clock> exchangeDefault(std::shared_ptr<const Clock> next);
};

// Installs `clock` as the process's clock for the lifetime of this object, then puts the previous
// one back. Meant for tests; nest them in last-in-first-out order.
class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(std::shared_ptr<const Clock> clock);
  ~ScopedDefaultClock();
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

}  // namespace syncagent::util
