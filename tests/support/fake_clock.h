// A wall clock that tests set by hand, for code that takes a util::Clock (the run timer's
// SchedulerSettings::clock) or reads the process's clock (install it with
// util::ScopedDefaultClock): the test sets or advances the time and the code under test reads it.
//
// Failure: none; LocalTime follows mktime (a moment skipped by a daylight-saving change is moved
// the way mktime moves it).
//
// Threads: thread-safe; the time is read and written atomically. Copies, and the clocks handed out
// by Shared(), share the time and stay valid after the FakeClock ends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "util/clock.h"

namespace syncagent::testsupport {

using WallTime = std::chrono::system_clock::time_point;

// A moment of local time (month 1-12).
WallTime LocalTime(int year, int month, int day, int hour, int minute, int second = 0);

class FakeClock final : public util::Clock {
 public:
  // The day SetLocal uses: 15 January 2026, far from daylight-saving changes in most zones.
  static constexpr int kYear = 2026, kMonth = 1, kDay = 15;

  // Starts at 12:00 local time on the test day.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime Now() const override { return now_->load(); }
  void Set(WallTime t) { now_->store(t); }
  // hour:minute local time on the test day.
  void SetLocal(int hour, int minute) { Set(LocalTime(kYear, kMonth, kDay, hour, minute)); }
  // A clock sharing this one's time, to inject where a util::Clock is taken.
  std::shared_ptr<const util::Clock> Shared() const;

 private:
  std::shared_ptr<std::atomic<WallTime>> now_;
};

}  // namespace syncagent::testsupport
