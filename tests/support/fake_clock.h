// A wall clock that tests set by hand, for code that takes its "now" as a function (the run
// timer's SchedulerSettings::now): the test sets or advances the time and the code under test
// reads it through Function().
//
// Failure: none; LocalTime follows mktime (a moment skipped by a daylight-saving change is moved
// the way mktime moves it).
//
// Threads: thread-safe; the time is read and written atomically, and the functions handed out by
// Function() share it and stay valid after the FakeClock ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace syncagent::testsupport {

using WallTime = std::chrono::system_clock::time_point;

// A moment of local time (month 1-12).
WallTime LocalTime(int year, int month, int day, int hour, int minute, int second = 0);

class FakeClock {
 public:
  // The day SetLocal uses: 15 January 2026, far from daylight-saving changes in most zones.
  static constexpr int kYear = 2026, kMonth = 1, kDay = 15;

  // Starts at 12:00 local time on the test day.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime Now() const { return now_->load(); }
  void Set(WallTime t) { now_->store(t); }
  // hour:minute local time on the test day.
  void SetLocal(int hour, int minute) { Set(LocalTime(kYear, kMonth, kDay, hour, minute)); }
  // A function returning this clock's time, to inject where "now" is a function.
  std::function<WallTime()> Function() const;

 private:
  std::shared_ptr<std::atomic<WallTime>> now_;
};

}  // namespace syncagent::testsupport
