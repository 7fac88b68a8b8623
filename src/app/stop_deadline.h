// StopDeadline: ends the process when a stop takes longer than its limit, so that a pass stuck in
// a call that never returns cannot keep the process alive for ever. Armed when the stop begins;
// past the limit it logs, runs `closeStores` (the folders' journals are closed, so nothing is
// left half written) and then `end` (in the agent: the process ends with kStopTimeoutStatus).
// Destroying it before the limit disarms it. The limit is kStopLimit, or the milliseconds of
// SYNCAGENT_STOP_LIMIT_MS when set (tests).
// Thread-safe: its own thread waits; the destructor joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace syncagent::app {

inline constexpr std::chrono::milliseconds kStopLimit = std::chrono::minutes(3);
inline constexpr int kStopTimeoutStatus = 3;

// kStopLimit, or SYNCAGENT_STOP_LIMIT_MS when it holds a positive number.
std::chrono::milliseconds StopLimit();

class StopDeadline {
 public:
  StopDeadline(std::chrono::milliseconds limit, std::function<void()> closeStores,
               std::function<void()> end);
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace syncagent::app
