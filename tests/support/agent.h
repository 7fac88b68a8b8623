// The agent launcher for end-to-end tests: the syncagent binary of this build serving its control
// API (with websockets) on a free loopback port, logging into its private directory.
//
// Failure: Start returns false when the binary cannot be started, ends early or its control API
// does not answer /api/ping within fifteen seconds; the process's standard error tells why.
// Requests report failures through Response::ok.
//
// Threads: Start and the process belong to one thread; Get and Post may be called from any
// thread while the agent runs (each opens its own connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace syncagent::testsupport {

// The syncagent binary of this build.
std::string AgentBinary();

class Agent {
 public:
  // Starts "syncagent -enable-websocket -api-port <free port> -log_dir <private dir>" plus `extra`
  // with the `env` entries (see ProcessOptions::env), under `openFileLimit` when given, and waits
  // until the control API answers.
  bool Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
             std::optional<uint64_t> openFileLimit = std::nullopt);
  uint16_t Port() const { return port_; }
  Process& Proc() { return process_; }
  Response Get(const std::string& target, const Pairs& headers = {}) const;
  Response Post(const std::string& target, const std::string& body,
                const Pairs& headers = {}) const;
  // The agent's own origin, "http://localhost:<port>".
  std::string Own() const { return "http://localhost:" + std::to_string(port_); }

 private:
  Process process_;
  uint16_t port_ = 0;
};

}  // namespace syncagent::testsupport
