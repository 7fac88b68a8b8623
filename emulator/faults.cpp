/*
 * Turns JSON fault rules into a shared list and hands them out to matching requests. A rule enters
 * through parsing and range checks, waits in the list, and is spent hit by hit until its count
 * runs out and it is removed. The list functions hold one mutex for their whole run, so concurrent
 * requests cannot spend the same hit twice.
 */
#include "faults.h"

#include "util/text_case.h"

namespace syncagent::emulator {

std::optional<FaultRule> FaultRule::FromJson(const nlohmann::json& j, std::string* err) {
  if (!j.is_object()) {
    *err = "a fault rule is a JSON object";
    return std::nullopt;
  }
  FaultRule r;
  // An absent key takes its default, while a present key of the wrong type throws, for example a
  // text "Count", and becomes an error message.
  try {
    r.method = j.value("Method", "");
    r.path = j.value("Path", "");
    r.remaining = j.value("Count", int64_t{1});
    r.delayMs = j.value("DelayMs", int64_t{0});
    r.status = j.value("Status", 0);
    r.envelope = j.value("Envelope", true);
    r.code = j.value("Code", 0);
    r.message = j.value("Message", "");
    r.cutRequestAfter = j.value("CutRequestAfter", int64_t{-1});
    r.cutResponseAfter = j.value("CutResponseAfter", int64_t{-1});
  } catch (const std::exception& e) {
    *err = std::string("bad fault rule: ") + e.what();
    return std::nullopt;
  }
  // Matching reads the last character of the path, so an empty one must not get into the list.
  if (r.path.empty() || r.remaining <= 0 || r.delayMs < 0 || r.delayMs > 600000 ||
      (r.status != 0 && (r.status < 100 || r.status > 599))) {
    *err = "a fault rule needs Path, Count > 0, DelayMs up to 600000 and a valid Status";
    return std::nullopt;
  }
  return r;
}

nlohmann::json FaultRule::ToJson() const {
  return {{"Method", method},
          {"Path", path},
          {"Count", remaining},
          {"DelayMs", delayMs},
          {"Status", status},
          {"Envelope", envelope},
          {"Code", code},
          {"Message", message},
          {"CutRequestAfter", cutRequestAfter},
          {"CutResponseAfter", cutResponseAfter}};
}

void FaultRules::Add(FaultRule r) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(r));
}

void FaultRules::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Rules are tried in the order they were added, so an earlier broad rule hides a later specific
// one until it is used up.
std::optional<FaultRule> FaultRules::Take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->method.empty() && !util::AsciiEqualFold(it->method, method)) continue;
    bool match = it->path.back() == '*'
                     ? path.substr(0, it->path.size() - 1) ==
                           std::string_view(it->path).substr(0, it->path.size() - 1)
                     : path == it->path;
    if (!match) continue;
    // Copied before the erase destroys the element. The copy keeps the count from before this hit:
    // with Count 2 the hits return 2, then 1.
    FaultRule hit = *it;
    if (--it->remaining <= 0) rules_.erase(it);
    return hit;
  }
  return std::nullopt;
}

nlohmann::json FaultRules::List() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rules_) out.push_back(r.ToJson());
  return out;
}

}  // namespace syncagent::emulator
