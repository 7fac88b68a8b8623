// Fault rules for tests: a rule matches a request by method and path and, for its next N
// matching requests, delays it, answers a given HTTP status (with or without a JSON envelope and
// service code), or cuts the connection in the middle of the request or the response body.
// Thread-safe: a mutex guards the list.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace syncagent::emulator {

struct FaultRule {
  std::string method;     // empty: any method
  std::string path;       // route path; a trailing "*" matches every path with that beginning
  int64_t remaining = 1;  // matching requests still to be hit
  int64_t delayMs = 0;
  int status = 0;  // 0: no forced answer
  bool envelope = true;
  int code = 0;
  std::string message;
  int64_t cutRequestAfter = -1;   // bytes of the request body read before cutting
  int64_t cutResponseAfter = -1;  // bytes of the response body sent before cutting

  static std::optional<FaultRule> FromJson(const nlohmann::json& j, std::string* err);
  nlohmann::json ToJson() const;
};

class FaultRules {
 public:
  void Add(FaultRule r);
  void Clear();
  // The first rule matching the request, counting the hit; nothing when none matches.
  std::optional<FaultRule> Take(std::string_view method, std::string_view path);
  nlohmann::json List() const;

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;
};

}  // namespace syncagent::emulator
