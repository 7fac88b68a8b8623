/*
 * Applies the bandwidth limits and the trash switch to the current holder and keeps both in its
 * settings. A change made while a holder exists is stored at once; one made without a holder only
 * raises a flag under mu_. OnLogIn reads those flags to decide, for each setting, whether the
 * value in memory or the one in the database wins.
 */
#include "api/upkeep.h"

#include "fs/trash.h"
#include "sdk/api.h"
#include "store/common_db.h"

namespace syncagent::api {

namespace {

const char* const kTimetableKey = "bandwidth_timetable";
const char* const kTrashKey = "trash_enabled";

}  // namespace

// bandwidth_ is declared last in the class, so it is built after current_, which its callback
// uses, and destroyed before it. Limits the callback receives while there is no holder are
// dropped; OnLogIn sends them again.
Upkeep::Upkeep(std::function<std::shared_ptr<core::Holder>()> current, util::Logger log,
               transfer::BandwidthSettings settings)
    : current_(std::move(current)),
      log_(std::move(log)),
      bandwidth_(
          [this](transfer::BandwidthLimits l) {
            if (auto h = current_()) h->Api()->SetSpeedLimit(l.upload, l.download);
          },
          std::move(settings)) {}

// Example: trash switched off before the log-in leaves trashSet_ true and trashOn_ false, so "0"
// is written over a stored "1" and the stored value is not read.
void Upkeep::OnLogIn(const std::shared_ptr<core::Holder>& h) {
  auto db = h->CommonDb();
  bool storeTimetable = false, storeTrash = false;
  bool trashOn = true;
  {
    // Copied out so that mu_ is not held during the database and holder calls below.
    std::lock_guard lock(mu_);
    storeTimetable = timetableSet_;
    storeTrash = trashSet_;
    trashOn = trashOn_;
  }
  if (db.ok() && !storeTimetable) {
    auto stored = (*db)->GetSetting(kTimetableKey);
    if (stored.ok() && *stored) {
      auto table = transfer::Timetable::Parse(**stored);
      if (table.ok()) {
        bandwidth_.Set(*table);
      } else {
        log_.Errorf("stored bandwidth timetable ignored: %v", table.error());
      }
    }
  }
  if (db.ok() && !storeTrash) {
    auto stored = (*db)->GetSetting(kTrashKey);
    // Any stored value but "0" means on; a missing or unreadable one leaves the value from memory.
    if (stored.ok() && *stored) trashOn = **stored != "0";
  }
  if (storeTimetable) store(h, kTimetableKey, bandwidth_.Get().ToJson());
  if (storeTrash) store(h, kTrashKey, trashOn ? "1" : "0");
  {
    std::lock_guard lock(mu_);
    timetableSet_ = trashSet_ = false;
    trashOn_ = trashOn;
  }
  if (auto trash = h->LocalTrash()) trash->SetEnabled(trashOn);
  transfer::BandwidthLimits now = bandwidth_.Apply();
  // Sent to h directly, so the limits reach it whether or not current_ already returns it.
  h->Api()->SetSpeedLimit(now.upload, now.download);
}

void Upkeep::SetFixedLimits(uint64_t upload, uint64_t download) {
  (void)SetTimetable(transfer::Timetable::Fixed(upload, download).ToJson());
}

std::string Upkeep::Timetable() const { return bandwidth_.Get().ToJson(); }

transfer::BandwidthLimits Upkeep::LimitsNow() const {
  return bandwidth_.Get().LimitsAt(std::chrono::system_clock::now());
}

util::Error Upkeep::SetTimetable(const std::string& json) {
  auto table = transfer::Timetable::Parse(json);
  if (!table.ok()) return table.error();
  // Reached only after a successful parse, so a refused timetable leaves the one in force
  // untouched.
  bandwidth_.Set(*table);
  auto h = current_();
  if (!h) {
    std::lock_guard lock(mu_);
    timetableSet_ = true;
    return {};
  }
  return store(h, kTimetableKey, table->ToJson());
}

// Without a holder or a trash, Items is an empty array, not null.
nlohmann::ordered_json Upkeep::TrashState() const {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  bool on = false;
  {
    std::lock_guard lock(mu_);
    on = trashOn_;
  }
  if (auto h = current_()) {
    if (auto trash = h->LocalTrash()) {
      for (const auto& e : trash->Recent()) {
        items.push_back(
            {{"Path", e.OriginalPath}, {"TrashPath", e.TrashPath}, {"DeletedAt", e.DeletedAt}});
      }
    }
  }
  return {{"Enabled", on}, {"Items", items}};
}

util::Error Upkeep::SetTrashEnabled(bool on) {
  auto h = current_();
  {
    std::lock_guard lock(mu_);
    trashOn_ = on;
    // Defers the store to OnLogIn.
    if (!h) trashSet_ = true;
  }
  if (!h) return {};
  if (auto trash = h->LocalTrash()) trash->SetEnabled(on);
  return store(h, kTrashKey, on ? "1" : "0");
}

util::Error Upkeep::store(const std::shared_ptr<core::Holder>& h, const std::string& key,
                          const std::string& value) {
  auto db = h->CommonDb();
  if (!db.ok()) {
    log_.Errorf("setting %v not stored: %v", key, db.error());
    return db.error();
  }
  if (util::Error err = (*db)->SetSetting(key, value); !err.ok()) {
    log_.Errorf("setting %v not stored: %v", key, err);
    return err;
  }
  return {};
}

}  // namespace syncagent::api
