#include "util/executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/log.h"

namespace syncagent::util {
namespace {

const Logger log("executor");

// How long a worker with nothing to run waits for more before it ends.
constexpr std::chrono::seconds kIdleLinger{10};

class executorImpl : public Executor {
 public:
  explicit executorImpl(unsigned workers) : workers_(workers) {
    SYNCAGENT_ASSERT(workers > 0, "executor with 0 workers");
  }

  ~executorImpl() override {
    Wait();
    {
      std::lock_guard<std::mutex> l(lock_);
      closing_ = true;
    }
    work_.notify_all();
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard<std::mutex> l(lock_);
      all.swap(threads_);
    }
    for (auto& [id, t] : all) t.join();
  }

  void Execute(std::function<void()> runner) override {
    std::vector<std::thread> finished;
    {
      std::unique_lock<std::mutex> l(lock_);
      cond_.wait(l, [&] { return running_ < workers_; });
      running_++;
      finished = takeFinishedLocked();
      queue_.push_back(std::move(runner));
      // Each waiting worker takes one queued runner; one more is started when they are too few.
      if (queue_.size() > idle_) {
        startWorkerLocked();
      } else {
        work_.notify_one();
      }
    }
    joinAll(std::move(finished));
  }

  void Reset(unsigned workers) override {
    SYNCAGENT_ASSERT(workers > 0, "executor reset to 0 workers");
    std::lock_guard<std::mutex> l(lock_);
    // Lowering the limit stops nothing: with 4 running and a new limit of 2, the next runner
    // starts once only 1 is left.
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
  // A new worker counts as waiting from the start, so that runners queued before it runs do not
  // start one more each.
  void startWorkerLocked() {
    uint64_t id = nextId_++;
    try {
      threads_.emplace(id, std::thread([this, id] { work(id); }));
    } catch (const std::system_error& e) {
      log.Fatalf("cannot start a worker thread: %v", e.what());
    }
    idle_++;
  }

  // A worker: runs what is queued, then waits a while for more, then ends. It is counted in
  // idle_ whenever it is not running a runner.
  void work(uint64_t id) {
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      work_.wait_for(l, kIdleLinger, [&] { return !queue_.empty() || closing_; });
      idle_--;
      if (queue_.empty()) {
        // Nothing came in time, or the executor closes: the thread is joined by a later call.
        finished_.push_back(id);
        return;
      }
      std::function<void()> runner = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      runner();
      runner = nullptr;  // its captures are released before the count says it ended
      l.lock();
      running_--;
      idle_++;
      cond_.notify_all();
    }
  }

  std::vector<std::thread> takeFinished() {
    std::lock_guard<std::mutex> l(lock_);
    return takeFinishedLocked();
  }

  // Threads whose worker has ended; joining them waits only for the thread's last steps.
  std::vector<std::thread> takeFinishedLocked() {
    std::vector<std::thread> out;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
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
  std::condition_variable cond_;             // a runner ended
  std::condition_variable work_;             // a runner was queued, or the executor closes
  unsigned workers_;                         // guarded by lock_
  unsigned running_ = 0;                     // guarded by lock_; queued or running runners
  unsigned idle_ = 0;                        // guarded by lock_; workers waiting for a runner
  bool closing_ = false;                     // guarded by lock_
  uint64_t nextId_ = 1;                      // guarded by lock_
  std::deque<std::function<void()>> queue_;  // guarded by lock_
  std::map<uint64_t, std::thread> threads_;  // guarded by lock_; threads not yet joined
  std::vector<uint64_t> finished_;           // guarded by lock_; ids whose worker ended
};

}  // namespace

std::unique_ptr<Executor> NewExecutor(unsigned workers) {
  return std::make_unique<executorImpl>(workers);
}

}  // namespace syncagent::util
