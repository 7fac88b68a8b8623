/*
 * A watchdog thread waits on a condition variable; the destructor wakes it to leave quietly,
 * otherwise the limit passes and it runs the two callbacks in order.
 */
#include "app/stop_deadline.h"

#include <cstdlib>
#include <string>

#include "util/log.h"

namespace syncagent::app {

namespace {
const util::Logger log("stop");
}  // namespace

std::chrono::milliseconds StopLimit() {
  if (const char* env = std::getenv("SYNCAGENT_STOP_LIMIT_MS"); env != nullptr) {
    char* end = nullptr;
    long long ms = std::strtoll(env, &end, 10);
    // Text such as "250ms", "0" or "-5" falls back to kStopLimit.
    if (end != env && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kStopLimit;
}

StopDeadline::StopDeadline(std::chrono::milliseconds limit, std::function<void()> closeStores,
                           std::function<void()> end) {
  thread_ = std::thread([this, limit, closeStores = std::move(closeStores), end = std::move(end)] {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    }
    // The mutex is released by now, so a destructor running meanwhile can set done_ and then waits
    // in join for both callbacks.
    log.Errorf("停止超过了时限 %dms, 关闭数据库后结束进程", limit.count());
    if (closeStores) closeStores();
    if (end) end();
  });
}

StopDeadline::~StopDeadline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace syncagent::app
