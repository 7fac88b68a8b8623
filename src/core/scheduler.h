// The run timer: one reusable one-shot timer that starts runs of a folder's engine or of the
// transfer controller's task loop.
//
// It keeps at most one pending run; a request for an earlier moment replaces the pending one, a
// request for a later moment is dropped. It knows the regular interval between runs and may hold
// runs inside a daily window of local time ("08:00" to "18:00"); a window whose start and end are
// both 00:00 means no window. Copy folders describe window and interval in a schedule text
// ("@scheduler 08:00-18:00 30m", see parseScheduler).
//
// Thread-safety: every operation may be called from any thread. The function of a run executes on
// the timer's own thread, never under the timer's lock, so it may call Schedule, Cancel and Reset
// again; a run that is still going delays the next one until it returns. The timer owns its thread
// and joins it when destroyed (a run in progress is waited for), so it must not be destroyed from
// inside one of its own runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/clock.h"
#include "util/error.h"

namespace syncagent::core {

using Duration = std::chrono::nanoseconds;

// An hour and minute of the local day.
struct hourMinute {
  int Hour = 0;
  int Minute = 0;

  // 00:00.
  bool IsEmpty() const { return Hour == 0 && Minute == 0; }
  // Earlier in the day: hour first, then minute.
  bool Before(const hourMinute& o) const {
    return Hour < o.Hour || (Hour == o.Hour && Minute < o.Minute);
  }
  bool Equal(const hourMinute& o) const { return Hour == o.Hour && Minute == o.Minute; }
  // "HH:MM".
  std::string String() const;
};

// A parsed schedule text.
struct SchedulerSpec {
  hourMinute Start;
  hourMinute End;
  Duration Interval{0};
};

// The error of a schedule text that is not "@scheduler HH:MM-HH:MM <n><h|m|s>".
extern const util::Error ErrBadSchedulerFormat;  // "bad format of scheduler"

// Parses "@scheduler HH:MM-HH:MM <number><h|m|s>". Values are not range-checked; an interval too
// large to represent is refused like a malformed text.
util::Result<SchedulerSpec> parseScheduler(std::string_view spec);

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Asks for a run of `f`: without a delay at the regular next moment (next()); with a delay of
  // zero or more after that delay; with a negative delay soon (SchedulerSettings::soonDelay) when
  // now is inside the window, else at the window's next opening.
  virtual void Schedule(std::function<void()> f, std::optional<Duration> delay = std::nullopt) = 0;
  // Drops the pending run; runs that fire from now on do nothing until Reset.
  virtual void Cancel() = 0;
  // Forgets the pending moment and lets runs happen again.
  virtual void Reset() = 0;
};

struct SchedulerSettings {
  // The delay used by Schedule with a negative delay when now is inside the window.
  Duration soonDelay = std::chrono::seconds(1);
  // The wall clock that places "now" in the local day; tests inject a fixed or moving one.
  std::shared_ptr<const util::Clock> clock = util::Clock::Default();
};

class scheduleTimerImpl final : public Scheduler {
 public:
  scheduleTimerImpl(Duration interval, hourMinute start, hourMinute end,
                    SchedulerSettings settings = {});
  ~scheduleTimerImpl() override;
  scheduleTimerImpl(const scheduleTimerImpl&) = delete;
  scheduleTimerImpl& operator=(const scheduleTimerImpl&) = delete;

  void Schedule(std::function<void()> f, std::optional<Duration> delay = std::nullopt) override;
  void Cancel() override;
  void Reset() override;

  // Runs `f` after `d` unless a run is already pending for an earlier moment; a run that fires
  // while the timer is cancelled does nothing.
  void SetFunc(Duration d, std::function<void()> f);
  // The regular delay before the next run: the interval, held inside the window when there is one.
  Duration next() const;
  // Now lies strictly inside the window (always true without a window).
  bool isNowSuitable() const;
  // Time left until the pending run, or nothing when no run is pending.
  std::optional<Duration> Pending() const;
  // The moment of the pending run on the settings' wall clock, or nothing when no run is pending.
  std::optional<std::chrono::system_clock::time_point> NextRun() const;

 private:
  using Steady = std::chrono::steady_clock;
  bool hasWindow() const { return !(start_.IsEmpty() && end_.IsEmpty()); }
  void loop();

  const Duration interval_;
  const hourMinute start_;
  const hourMinute end_;
  const SchedulerSettings settings_;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> func_;       // guarded by lock_; the pending run, if any
  Steady::time_point expireTime_{};  // guarded by lock_; the pending moment, zero when none
  Steady::time_point fireAt_{};      // guarded by lock_; when func_ fires (Reset keeps it)
  bool armed_ = false;               // guarded by lock_; func_ waits to fire at fireAt_
  bool cancel_ = false;              // guarded by lock_
  bool quit_ = false;                // guarded by lock_
  std::thread thread_;
};

// A run timer with the given interval and window (both 00:00: no window).
std::unique_ptr<scheduleTimerImpl> NewScheduler(Duration interval, hourMinute start = {},
                                                hourMinute end = {},
                                                SchedulerSettings settings = {});

}  // namespace syncagent::core
