#include "util/executor.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.h"

namespace syncagent::util {
namespace {

const Logger log("executor");

class executorImpl : public Executor {
 public:
  explicit executorImpl(unsigned workers) : workers_(workers) {
    SYNCAGENT_ASSERT(workers > 0, "executor with 0 workers");
  }

  ~executorImpl() override {
    Wait();
    joinAll(takeFinished());
  }

  void Execute(std::function<void()> runner) override {
    std::vector<std::thread> finished;
    {
      std::unique_lock<std::mutex> l(lock_);
      cond_.wait(l, [&] { return running_ < workers_; });
      running_++;
      finished = takeFinishedLocked();
      uint64_t id = nextId_++;
      try {
        threads_.emplace(id, std::thread([this, id, r = std::move(runner)] {
                           r();
                           finish(id);
                         }));
      } catch (const std::system_error& e) {
        log.Fatalf("cannot start a worker thread: %v", e.what());
      }
    }
    joinAll(std::move(finished));
  }

  void Reset(unsigned workers) override {
    SYNCAGENT_ASSERT(workers > 0, "executor reset to 0 workers");
    std::lock_guard<std::mutex> l(lock_);
    workers_ = workers;
  }

  void Wait() override {
    {
      std::unique_lock<std::mutex> l(lock_);
      cond_.wait(l, [&] { return running_ == 0; });
    }
    joinAll(takeFinished());
  }

 private:
  void finish(uint64_t id) {
    {
      std::lock_guard<std::mutex> l(lock_);
      running_--;
      finished_.push_back(id);
    }
    cond_.notify_all();
  }

  std::vector<std::thread> takeFinished() {
    std::lock_guard<std::mutex> l(lock_);
    return takeFinishedLocked();
  }

  // Threads whose runner has returned; joining them waits only for the thread's last steps.
  std::vector<std::thread> takeFinishedLocked() {
    std::vector<std::thread> out;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    return out;
  }

  static void joinAll(std::vector<std::thread> threads) {
    for (auto& t : threads) t.join();
  }

  std::mutex lock_;
  std::condition_variable cond_;
  unsigned workers_;                         // guarded by lock_
  unsigned running_ = 0;                     // guarded by lock_
  uint64_t nextId_ = 1;                      // guarded by lock_
  std::map<uint64_t, std::thread> threads_;  // guarded by lock_; threads not yet joined
  std::vector<uint64_t> finished_;           // guarded by lock_; ids whose runner returned
};

}  // namespace

std::unique_ptr<Executor> NewExecutor(unsigned workers) {
  return std::make_unique<executorImpl>(workers);
}

}  // namespace syncagent::util
