/*
 * Launches the agent binary as a child process on a free port, polls its ping route until it
 * answers, and sends the tests' requests to that port.
 */
#include "support/agent.h"

#include <chrono>
#include <thread>

namespace syncagent::testsupport {

std::string AgentBinary() {
#ifdef SYNCAGENT_AGENT_BINARY
  return SYNCAGENT_AGENT_BINARY;
#else
  return "syncagent";  // not part of this build: looked up in $PATH
#endif
}

bool Agent::Start(std::vector<std::string> extra, std::vector<std::string> env,
                  std::optional<uint64_t> openFileLimit) {
  // Stored first because Get, the readiness probe below, sends to port_.
  port_ = FreePort();
  ProcessOptions o;
  o.program = AgentBinary();
  o.args = {"-enable-websocket", "-api-port", std::to_string(port_), "-log_dir",
            process_.Dir().string()};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.env = std::move(env);
  o.openFileLimit = openFileLimit;
  if (!process_.Start(o).ok()) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Get("/api/ping").ok) return true;
    // A process that has ended will not answer any more, so the wait stops here instead of using
    // up the fifteen seconds.
    if (!process_.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Response Agent::Get(const std::string& target, const Pairs& headers) const {
  return SendRequest(port_, "GET", target, "", headers);
}

Response Agent::Post(const std::string& target, const std::string& body,
                     const Pairs& headers) const {
  return SendRequest(port_, "POST", target, body, headers);
}

}  // namespace syncagent::testsupport
