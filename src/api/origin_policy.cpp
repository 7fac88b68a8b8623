/*
 * Checks Host and Origin values by exact comparison after both sides have been brought to one
 * form. The allowed origins are prepared once in the constructor, and the checks only read them.
 */
#include "api/origin_policy.h"

#include <algorithm>

#include "util/text_case.h"

namespace syncagent::api {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string normalise(std::string_view origin) {
  origin = trim(origin);
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return util::AsciiLower(origin);
}

}  // namespace

OriginPolicy::OriginPolicy(uint16_t port, const std::vector<std::string>& extraOrigins)
    : port_(port) {
  std::string p = std::to_string(port);
  origins_ = {"http://127.0.0.1:" + p, "http://localhost:" + p};
  for (const auto& o : extraOrigins) {
    std::string n = normalise(o);
    if (!n.empty() && std::find(origins_.begin(), origins_.end(), n) == origins_.end())
      origins_.push_back(n);
  }
}

// With port 8080, "localhost" and "LOCALHOST:8080" pass, while "localhost:9090" and an empty host
// do not.
bool OriginPolicy::HostAllowed(std::string_view host) const {
  std::string h = normalise(host);
  std::string p = ":" + std::to_string(port_);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (h == name || h == std::string(name) + p) return true;
  }
  return false;
}

bool OriginPolicy::OriginAllowed(std::string_view origin) const {
  if (origin.empty()) return true;
  std::string n = normalise(origin);
  // Only a truly empty value counts as a missing header; " " or "/" is empty after normalising and
  // is refused.
  return !n.empty() && std::find(origins_.begin(), origins_.end(), n) != origins_.end();
}

// " a, ,b," gives "a" and "b"; case and slashes are left for the constructor to normalise.
std::vector<std::string> ParseOriginList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = trim(list.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace syncagent::api
