// Which callers the control API answers: a `Host` check against the loopback names (so that a
// web page cannot reach the agent through a rebound DNS name) and an origin allow-list (so that
// a web page the user visits cannot drive the agent or read its events).
//
// Requests without an `Origin` header are allowed; requests with one are allowed when it is one
// of the agent's own origins ("http://127.0.0.1:<port>", "http://localhost:<port>") or one of the
// configured extra origins. Origins are compared without regard to letter case and to a trailing
// "/". The `Host` header must name 127.0.0.1 or localhost, with the served port or without one.
// Thread-safety: immutable after construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace syncagent::api {

class OriginPolicy {
 public:
  OriginPolicy(uint16_t port, const std::vector<std::string>& extraOrigins);

  bool HostAllowed(std::string_view host) const;
  // An empty `origin` (no header) is allowed.
  bool OriginAllowed(std::string_view origin) const;
  const std::vector<std::string>& Origins() const { return origins_; }

 private:
  uint16_t port_;
  std::vector<std::string> origins_;  // normalised
};

// Splits a comma-separated list of origins, dropping blanks.
std::vector<std::string> ParseOriginList(std::string_view list);

}  // namespace syncagent::api
