// What the executor keeps for running unattended, across log-ins: the bandwidth timetable (the
// fixed limits of "/api/speedLimit" are a one-entry timetable) and whether removed local files go
// to the trash. Both are stored in the common database of the user logged in ("setting" keys
// "bandwidth_timetable" and "trash_enabled"); what was set before a log-in is stored at the
// log-in, otherwise the stored values are loaded then.
// Failures: a bad timetable is refused; a failed store is logged and returned, the new value is in
// force anyway. Thread-safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/holder.h"
#include "transfer/bandwidth.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::api {

class Upkeep {
 public:
  // `current` gives the holder of the current log-in (none before one).
  Upkeep(std::function<std::shared_ptr<core::Holder>()> current, util::Logger log,
         transfer::BandwidthSettings settings = {});

  // A new log-in: the settings are loaded or stored, and applied to `holder`.
  void OnLogIn(const std::shared_ptr<core::Holder>& holder);

  void SetFixedLimits(uint64_t upload, uint64_t download);
  std::string Timetable() const;
  // The limits the timetable puts in force now.
  transfer::BandwidthLimits LimitsNow() const;
  util::Error SetTimetable(const std::string& json);

  // {"Enabled": bool, "Items": [{"Path", "TrashPath", "DeletedAt"}]} (the latest first).
  nlohmann::ordered_json TrashState() const;
  util::Error SetTrashEnabled(bool on);

 private:
  util::Error store(const std::shared_ptr<core::Holder>& h, const std::string& key,
                    const std::string& value);

  std::function<std::shared_ptr<core::Holder>()> current_;
  util::Logger log_;
  mutable std::mutex mu_;
  bool timetableSet_ = false;  // guarded by mu_: set in this process, not yet stored
  bool trashSet_ = false;      // guarded by mu_
  bool trashOn_ = true;        // guarded by mu_
  transfer::BandwidthScheduler bandwidth_;
};

}  // namespace syncagent::api
