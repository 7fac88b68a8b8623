// The agent's metrics in the Prometheus text exposition format (version 0.0.4), for "/metrics".
//
// What the events tell is counted as they pass (`Observe`, fed by the event forwarder): the
// passes of every folder (a folder going from "scanning" to "listening" ends a successful pass,
// to any other status an interrupted one) with their duration and the time of the last
// successful one, the files synchronised or transferred by direction, and the failures by kind.
// What the agent is now is read at each scrape (`Render`): the folders by status, the bytes
// transferred by direction, the transfer queue, the speed limits in force.
// Labels carry only fixed words and folder ids, never a file or folder name.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "util/clock.h"

namespace syncagent::api {

// What a scrape reads from the agent itself.
struct MetricsSnapshot {
  bool loggedIn = false;
  std::vector<core::FolderInfo> folders;
  uint64_t uploadedBytes = 0, downloadedBytes = 0;
  int64_t queuedTasks = 0;
  uint64_t uploadLimit = 0, downloadLimit = 0;
  int64_t trashedFiles = 0;
};

class Metrics {
 public:
  explicit Metrics(std::shared_ptr<const util::Clock> clock = util::Clock::Real());
  void Observe(const core::Event& event);
  std::string Render(const MetricsSnapshot& now) const;

 private:
  void folderStatus(const core::FolderStatusDetail& d);

  std::shared_ptr<const util::Clock> clock_;
  mutable std::mutex mu_;
  struct folderState {
    int64_t id = 0;
    bool scanning = false;
    util::Clock::TimePoint since;
    int64_t lastSuccess = 0;  // Unix seconds, 0: none yet
  };
  std::map<std::string, folderState> folders_;  // by local root; never rendered as a label
  std::map<std::string, uint64_t> passes_;      // by result
  double passSeconds_ = 0;
  uint64_t passCount_ = 0;
  std::map<std::string, uint64_t> files_;   // by direction
  std::map<std::string, uint64_t> errors_;  // by kind
  uint64_t transfersDone_[2] = {0, 0};      // user transfers finished, up and down
};

}  // namespace syncagent::api
