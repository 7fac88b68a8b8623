/*
 * Turns timetable text into entries and back, finds the entry in force at a given moment, and
 * hands its limits to a callback when they change. Text goes through Parse, whose helpers answer
 * nullopt for a bad field, and the resulting Timetable reaches the scheduler by Set. Set and the
 * scheduler's thread both end in Apply, which compares the limits for the clock's time with those
 * last handed over. One mutex guards the table, those last limits and the stop flag.
 */
#include "transfer/bandwidth.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/thread_name.h"
#include "util/format.h"

namespace syncagent::transfer {

namespace {

constexpr int kDayMinutes = 24 * 60;
constexpr int kWeekMinutes = 7 * kDayMinutes;
const char* const kDayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::optional<int> dayIndex(std::string name) {
  for (int i = 0; i < 7; ++i) {
    std::string d = kDayNames[i];
    if (name.size() == 3 && std::equal(d.begin(), d.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return i;
    }
  }
  return std::nullopt;
}

// "Mon-Fri,Sun" or "*".
std::optional<uint8_t> parseDays(const std::string& text) {
  if (text == "*") return 0x7f;
  uint8_t out = 0;
  size_t pos = 0;
  // The `<=` lets a trailing comma yield one more, empty part, which dayIndex refuses: "Mon," is
  // an error, not Monday. Empty text is refused the same way.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string part =
        text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dash = part.find('-');
    auto from = dayIndex(part.substr(0, dash));
    auto to = dash == std::string::npos ? from : dayIndex(part.substr(dash + 1));
    if (!from || !to) return std::nullopt;
    // Walks forward modulo 7 and tests for the end after setting the bit, so a range may wrap past
    // Sunday: "Fri-Mon" sets days 4, 5, 6 and 0, giving 0x71. A single day has from equal to to
    // and sets one bit.
    for (int d = *from;; d = (d + 1) % 7) {
      out |= uint8_t(1u << d);
      if (d == *to) break;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::string formatDays(uint8_t days) {
  if (days == 0x7f) return "*";
  std::string out;
  for (int d = 0; d < 7;) {
    if (!(days & (1u << d))) {
      ++d;
      continue;
    }
    // Runs are not joined across the end of the week: 0x71 is written "Mon,Fri-Sun", which
    // parseDays reads back as the same mask.
    int end = d;
    while (end + 1 < 7 && (days & (1u << (end + 1)))) ++end;
    if (!out.empty()) out += ",";
    out += kDayNames[d];
    if (end > d) out += std::string("-") + kDayNames[end];
    d = end + 1;
  }
  return out;
}

// "HH:MM".
std::optional<int> parseTime(const std::string& text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  // Checking the digits first keeps std::stoi below from throwing or accepting a sign or a space.
  for (int i : {0, 1, 3, 4}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  int h = std::stoi(text.substr(0, 2)), m = std::stoi(text.substr(3, 2));
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::string formatTime(int minute) {
  return util::Format("%v%d:%v%d", minute / 60 < 10 ? "0" : "", minute / 60,
                      minute % 60 < 10 ? "0" : "", minute % 60);
}

// A limit in bytes per second: absent is 0, anything but a non-negative integer is refused.
std::optional<uint64_t> limit(const nlohmann::json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end()) return uint64_t(0);
  // The JSON parser stores a non-negative integer as unsigned, so -1, 1.5 and "100" in quotes all
  // fail here.
  if (!it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

Timetable Timetable::Fixed(uint64_t upload, uint64_t download) {
  if (upload == 0 && download == 0) return Timetable();
  return Timetable({BandwidthEntry{0x7f, 0, upload, download}});
}

util::Result<Timetable> Timetable::Parse(const std::string& text) {
  // A missing "Entries" or "Time", or a field of the wrong type, makes the JSON library throw; the
  // catch below turns that into an ordinary error result.
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return util::Error("a timetable is an object");
    const auto& list = j.at("Entries");
    if (!list.is_array()) return util::Error("Entries is not a list");
    std::vector<BandwidthEntry> out;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      auto days = parseDays(e.value("Days", std::string("*")));
      auto minute = parseTime(e.at("Time").get<std::string>());
      if (!days || !minute) {
        return util::Error(util::Format("entry %d: bad Days or Time: %v", i + 1, e.dump()));
      }
      auto up = limit(e, "UploadLimit"), down = limit(e, "DownloadLimit");
      if (!up || !down) {
        return util::Error(
            util::Format("entry %d: a limit is not a byte count: %v", i + 1, e.dump()));
      }
      out.push_back(BandwidthEntry{*days, *minute, *up, *down});
    }
    return Timetable(std::move(out));
  } catch (const nlohmann::json::exception& e) {
    return util::Error(util::Format("bad timetable: %v", e.what()));
  }
}

std::string Timetable::ToJson() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries_) {
    list.push_back({{"Days", formatDays(e.days)},
                    {"Time", formatTime(e.minute)},
                    {"UploadLimit", e.upload},
                    {"DownloadLimit", e.download}});
  }
  return nlohmann::ordered_json{{"Entries", list}}.dump();
}

BandwidthLimits Timetable::LimitsAt(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Minutes since Monday 00:00 local time; tm_wday counts from Sunday, so the shift by 6 makes
  // Monday 0 and Sunday 6. Seconds are dropped, so an entry is in force from the start of its
  // minute.
  int now = ((tm.tm_wday + 6) % 7) * kDayMinutes + tm.tm_hour * 60 + tm.tm_min;
  const BandwidthEntry* best = nullptr;
  int bestBack = kWeekMinutes;
  for (const auto& e : entries_) {
    for (int d = 0; d < 7; ++d) {
      if (!(e.days & (1u << d))) continue;
      // Minutes since this start, wrapped into 0-10079; the added week is needed because % keeps
      // the sign. On Monday 07:00 (420) a Friday 19:00 start (6900) gives -6480, hence 3600
      // minutes, or 60 hours, back.
      int back =
          ((now - (d * kDayMinutes + e.minute)) % kWeekMinutes + kWeekMinutes) % kWeekMinutes;
      // With equal starts the entry later in the list wins, because of the `<=`.
      if (back <= bestBack) {
        bestBack = back;
        best = &e;
      }
    }
  }
  if (!best) return {};
  return {best->upload, best->download};
}

BandwidthScheduler::BandwidthScheduler(std::function<void(BandwidthLimits)> apply,
                                       BandwidthSettings settings)
    : apply_(std::move(apply)), settings_(std::move(settings)) {
  // The thread waits one tick before it first applies anything, so construction by itself calls no
  // callback.
  if (settings_.thread) thread_ = std::thread([this] { run(); });
}

BandwidthScheduler::~BandwidthScheduler() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the thread cannot test the flag, miss the notification and then
    // sleep on for a whole tick.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BandwidthScheduler::Set(Timetable table) {
  {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
    // Forgetting the last limits makes the next Apply call the callback even when the new table
    // gives the same figures. The lock ends before Apply, which takes the same non-recursive
    // mutex.
    applied_.reset();
  }
  Apply();
}

Timetable BandwidthScheduler::Get() const {
  std::lock_guard lock(mu_);
  return table_;
}

BandwidthLimits BandwidthScheduler::Apply() {
  std::lock_guard lock(mu_);
  BandwidthLimits now = table_.LimitsAt(settings_.clock->Now());
  // An empty applied_ differs from any limits, so the first call gets through. The callback runs
  // with mu_ held, which keeps calls in order, but it must not call back into Set, Get or Apply or
  // it would deadlock.
  if (applied_ != now) {
    applied_ = now;
    apply_(now);
  }
  return now;
}

void BandwidthScheduler::run() {
  platform::SetThreadName("bandwidth");
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, settings_.tick, [this] { return stop_; });
    if (stop_) break;
    // Apply locks mu_ itself, so the lock is given up around it; a stop that arrives meanwhile is
    // seen by the loop condition.
    lock.unlock();
    Apply();
    lock.lock();
  }
}

}  // namespace syncagent::transfer
