// A syncagent process serving its control API on a free port, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/http_client.h"
#include "e2e/process.h"

namespace syncagent::testing {

class Agent {
 public:
  // Starts "syncagent -enable-websocket -api-port <free port>" plus `extra` and waits until the
  // control API answers. Logs go to the process's private directory.
  bool Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    port_ = FreePort();
    std::vector<std::string> args{"-enable-websocket", "-api-port", std::to_string(port_),
                                  "-log_dir", process_.Dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!process_.Start(SYNCAGENT_BINARY, args, env)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Request(port_, "GET", "/api/ping").ok) return true;
      if (!process_.Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  uint16_t Port() const { return port_; }
  Process& Proc() { return process_; }
  HttpResult Get(const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Request(port_, "GET", target, "", std::move(headers));
  }
  HttpResult Post(const std::string& target, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Request(port_, "POST", target, body, std::move(headers));
  }
  std::string Own() const { return "http://localhost:" + std::to_string(port_); }

 private:
  Process process_;
  uint16_t port_ = 0;
};

}  // namespace syncagent::testing
