/*
 * Counts tokens under one mutex: Acquire waits while the count equals the size, Release waits
 * while it is zero, and both wake the waiting threads after each single token.
 */
#include "util/semaphore.h"

#include <condition_variable>
#include <mutex>

#include "util/log.h"

namespace syncagent::util {
namespace {

class semaphoreImpl : public Semaphore {
 public:
  explicit semaphoreImpl(int size) : size_(size) {
    SYNCAGENT_ASSERT(size > 0, "semaphore without places");
  }

  void Acquire(int count) override {
    for (int i = 0; i < count; i++) {
      {
        std::unique_lock<std::mutex> l(mu_);
        cond_.wait(l, [&] { return tokens_ < size_; });
        tokens_++;
      }
      // Acquirers and releasers wait on the same condition with different tests, so waking just
      // one could pick a thread that still cannot go on.
      cond_.notify_all();
    }
  }

  void Release(int count) override {
    for (int i = 0; i < count; i++) {
      {
        std::unique_lock<std::mutex> l(mu_);
        cond_.wait(l, [&] { return tokens_ > 0; });
        tokens_--;
      }
      cond_.notify_all();
    }
  }

 private:
  const int size_;
  std::mutex mu_;
  std::condition_variable cond_;
  int tokens_ = 0;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Semaphore> NewSemaphore(int size) { return std::make_unique<semaphoreImpl>(size); }

}  // namespace syncagent::util
