// The process stop signal: whoever wants the process to end calls `Signal`; the entry waits in
// `Wait`. The first signal counts; later ones change nothing.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace syncagent::api {

class StopSignal {
 public:
  // Notifies with the lock held: a waiter returns only after this call is done with the
  // condition variable, so it may destroy the signal at once.
  void Signal() {
    std::lock_guard lock(mu_);
    signaled_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return signaled_; });
  }
  bool Signaled() {
    std::lock_guard lock(mu_);
    return signaled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;  // guarded by mu_
};

}  // namespace syncagent::api
