/*
 * Parses schedule texts and runs one pending function at a time on a dedicated thread. Schedule
 * turns a request into a delay, SetFunc stores it if it beats the pending one, and loop sleeps
 * until fireAt_, then takes the function out and calls it unlocked. The daily window only shapes
 * the delay when a request is made; loop does not look at it again. Moments of the window come
 * from the settings' wall clock, while the waiting itself uses the steady clock, so setting the
 * system time does not move a pending run.
 */
#include "core/scheduler.h"

#include <re2/re2.h>

#include <charconv>
#include <ctime>
#include <limits>

#include "util/format.h"
#include "util/log.h"

namespace syncagent::core {

const util::Error ErrBadSchedulerFormat = util::Error::Sentinel("bad format of scheduler");

namespace {

using std::chrono::system_clock;

// `at` on the local day of `now` (seconds zero), as the C library places it.
system_clock::time_point todayAt(system_clock::time_point now, const hourMinute& at) {
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  local.tm_hour = at.Hour;
  local.tm_min = at.Minute;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time applies at that hour; the flag copied from now can
  // differ on the day the clocks change.
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local));
}

Duration unitOf(char c) {
  switch (c) {
    case 'h':
      return std::chrono::hours(1);
    case 'm':
      return std::chrono::minutes(1);
    default:
      return std::chrono::seconds(1);
  }
}

}  // namespace

std::string hourMinute::String() const { return util::Format("%02d:%02d", Hour, Minute); }

util::Result<SchedulerSpec> parseScheduler(std::string_view spec) {
  static const RE2 pattern(
      "^@scheduler ([0-9]{2}):([0-9]{2})-([0-9]{2}):([0-9]{2}) ([0-9]+)([hms])$");
  SchedulerSpec out;
  std::string count, unit;
  // The anchors in the pattern make this a match of the whole text. The count is taken as a string
  // so that too many digits are caught by from_chars below.
  if (!RE2::PartialMatch(spec, pattern, &out.Start.Hour, &out.Start.Minute, &out.End.Hour,
                         &out.End.Minute, &count, &unit)) {
    return ErrBadSchedulerFormat;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  Duration per = unitOf(unit[0]);
  // Dividing the limit avoids overflowing in the test itself. "30m" gives 30 times 60,000,000,000
  // ns; in hours the largest accepted count is 2562047.
  if (ec != std::errc() || n > std::numeric_limits<Duration::rep>::max() / per.count()) {
    return ErrBadSchedulerFormat;
  }
  out.Interval = per * n;
  return out;
}

scheduleTimerImpl::scheduleTimerImpl(Duration interval, hourMinute start, hourMinute end,
                                     SchedulerSettings settings)
    : interval_(interval), start_(start), end_(end), settings_(std::move(settings)) {
  thread_ = std::thread([this] { loop(); });
}

scheduleTimerImpl::~scheduleTimerImpl() {
  SYNCAGENT_ASSERT(std::this_thread::get_id() != thread_.get_id(),
                   "run timer destroyed from one of its own runs");
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set under the lock so that loop cannot miss it between testing quit_ and starting to wait. A
    // run still pending is dropped, not fired.
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Duration scheduleTimerImpl::next() const {
  if (!hasWindow()) return interval_;
  auto now = settings_.clock->Now();
  auto start = todayAt(now, start_);
  auto end = todayAt(now, end_);
  if (now < start) return start - now;
  // With a window of 08:00 to 18:00 and an interval of 30 minutes, 17:45 would lead to 18:15, so
  // the result is 14 h 15 min, up to 08:00 tomorrow. At 07:00 the line above gives one hour.
  if (now > end || now + interval_ > end) return start + std::chrono::hours(24) - now;
  return interval_;
}

bool scheduleTimerImpl::isNowSuitable() const {
  if (!hasWindow()) return true;
  auto now = settings_.clock->Now();
  return todayAt(now, start_) < now && now < todayAt(now, end_);
}

void scheduleTimerImpl::Schedule(std::function<void()> f, std::optional<Duration> delay) {
  Duration d;
  if (!delay) {
    d = next();
  } else if (delay->count() >= 0) {
    d = *delay;
  } else {
    d = isNowSuitable() ? settings_.soonDelay : next();
  }
  SetFunc(d, std::move(f));
}

void scheduleTimerImpl::SetFunc(Duration d, std::function<void()> f) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto now = Steady::now();
    auto expire = now + d;
    // After Reset the moment is zero although a run may still be armed; the next request then
    // replaces that run even if it is for a later moment.
    bool nonePending = !armed_ || expireTime_ == Steady::time_point{} || expireTime_ <= now;
    if (!nonePending && expire >= expireTime_) return;  // the earlier pending run stands
    expireTime_ = expire;
    fireAt_ = expire;
    func_ = std::move(f);
    armed_ = true;
  }
  wake_.notify_all();
}

void scheduleTimerImpl::Cancel() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The flag outlives this call: a run requested afterwards is still armed, but loop discards it
    // when due unless Reset came first. A run already executing is not interrupted.
    cancel_ = true;
    armed_ = false;
    func_ = nullptr;
    expireTime_ = {};
  }
  wake_.notify_all();
}

void scheduleTimerImpl::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  // The armed run and its fireAt_ stay, so it still fires on time and loop needs no wake-up.
  expireTime_ = {};
  cancel_ = false;
}

std::optional<Duration> scheduleTimerImpl::Pending() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (!armed_) return std::nullopt;
  // Can be zero or negative when the run is due but loop has not taken it yet, for instance while
  // an earlier run is still executing.
  return fireAt_ - Steady::now();
}

std::optional<std::chrono::system_clock::time_point> scheduleTimerImpl::NextRun() const {
  auto left = Pending();
  if (!left) return std::nullopt;
  return settings_.clock->Now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*left);
}

void scheduleTimerImpl::loop() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!quit_) {
    if (!armed_) {
      wake_.wait(lock);
      continue;
    }
    if (Steady::now() < fireAt_) {
      // Whatever ends the wait, the loop starts over and reads the state again, which covers
      // spurious wake-ups, a cancelled run and one replaced by an earlier moment.
      wake_.wait_until(lock, fireAt_);
      continue;
    }
    // Disarmed before the call, so the function can schedule its own successor without this thread
    // wiping it afterwards.
    armed_ = false;
    std::function<void()> f = std::move(func_);
    func_ = nullptr;
    // Read at the firing moment under the lock; a Cancel that arrives later no longer stops this
    // run.
    bool skip = cancel_;
    lock.unlock();
    if (!skip && f) f();
    f = nullptr;  // release what the run captured outside the lock
    lock.lock();
  }
}

std::unique_ptr<scheduleTimerImpl> NewScheduler(Duration interval, hourMinute start, hourMinute end,
                                                SchedulerSettings settings) {
  return std::make_unique<scheduleTimerImpl>(interval, start, end, std::move(settings));
}

}  // namespace syncagent::core
