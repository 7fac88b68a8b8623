#include "util/chain.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace syncagent::util {
namespace {

class chainStatusImpl : public ChainStatus {
 public:
  explicit chainStatusImpl(std::vector<std::function<bool()>> runners)
      : thread_([this, runners = std::move(runners)] {
          // Marks the end however the steps leave (a step that throws ends the process anyway,
          // but the mark must not depend on the steps succeeding).
          struct Finish {
            std::atomic<bool>& f;
            ~Finish() { f.store(true); }
          } mark{finish_};
          for (const auto& run : runners) {
            if (!run()) break;
          }
        }) {}

  ~chainStatusImpl() override { Wait(); }

  bool IsStop() const override { return finish_.load(); }

  void Wait() override {
    std::lock_guard<std::mutex> l(joinMu_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> finish_{false};
  std::mutex joinMu_;   // serialises the join
  std::thread thread_;  // declared last: starts after the fields above exist
};

}  // namespace

std::unique_ptr<ChainStatus> RunInChains(std::vector<std::function<bool()>> runners) {
  return std::make_unique<chainStatusImpl>(std::move(runners));
}

}  // namespace syncagent::util
