// The bandwidth timetable: speed limits that change by weekday and time of day, e.g.
// "Mon-Fri 08:00 512 KiB/s up and down, 19:00 unlimited".
//
// A timetable is a list of entries, each starting at a local time on some weekdays; the entry in
// force is the one that started last before now, looking back across the week (so an entry keeps
// its limits through the nights and days that have no entry of their own). An empty timetable is
// no limit. The fixed limits of "/api/speedLimit" are a one-entry timetable (every day, 00:00).
//
// Its stored and sent form is JSON: {"Entries": [{"Days": "Mon-Fri", "Time": "08:00",
// "UploadLimit": 524288, "DownloadLimit": 524288}]}; limits are bytes per second, 0 is unlimited;
// "Days" is a comma-separated list of days or day ranges ("Mon-Fri,Sun"), "*" every day.
//
// The scheduler applies the limits in force through its `apply` function (the service client's
// SetSpeedLimit, which running transfers follow from their next read) whenever they change: at
// each timetable change and on its own thread at least every `tick`.
// Failures: a bad timetable is refused with an error naming the entry; nothing is applied.
// Thread-safety: the scheduler's operations may be called from any thread; it joins its thread
// when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace syncagent::transfer {

struct BandwidthEntry {
  uint8_t days = 0x7f;  // bit 0 Monday ... bit 6 Sunday
  int minute = 0;       // minutes after local midnight, 0-1439
  uint64_t upload = 0;
  uint64_t download = 0;
  friend bool operator==(const BandwidthEntry&, const BandwidthEntry&) = default;
};

struct BandwidthLimits {
  uint64_t upload = 0;
  uint64_t download = 0;
  friend bool operator==(const BandwidthLimits&, const BandwidthLimits&) = default;
};

class Timetable {
 public:
  Timetable() = default;
  explicit Timetable(std::vector<BandwidthEntry> entries) : entries_(std::move(entries)) {}
  // The fixed limits as a timetable.
  static Timetable Fixed(uint64_t upload, uint64_t download);
  static util::Result<Timetable> Parse(const std::string& json);
  std::string ToJson() const;

  const std::vector<BandwidthEntry>& Entries() const { return entries_; }
  // The limits in force at `t`, read in the local time zone.
  BandwidthLimits LimitsAt(std::chrono::system_clock::time_point t) const;

 private:
  std::vector<BandwidthEntry> entries_;
};

struct BandwidthSettings {
  std::shared_ptr<const util::Clock> clock = util::Clock::Real();
  // How often the thread looks at the clock.
  std::chrono::milliseconds tick{std::chrono::seconds(20)};
  // Start the thread (tests drive Apply by hand).
  bool thread = true;
};

class BandwidthScheduler {
 public:
  BandwidthScheduler(std::function<void(BandwidthLimits)> apply, BandwidthSettings settings = {});
  ~BandwidthScheduler();
  BandwidthScheduler(const BandwidthScheduler&) = delete;
  BandwidthScheduler& operator=(const BandwidthScheduler&) = delete;

  // Replaces the timetable and applies what it says for now.
  void Set(Timetable table);
  Timetable Get() const;
  // Applies the limits in force now when they differ from those last applied; they are returned.
  BandwidthLimits Apply();

 private:
  void run();

  std::function<void(BandwidthLimits)> apply_;
  BandwidthSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Timetable table_;
  std::optional<BandwidthLimits> applied_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace syncagent::transfer
