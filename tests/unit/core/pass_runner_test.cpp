#include "core/pass_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/engine_status.h"

namespace syncagent::core {
namespace {

using namespace std::chrono_literals;
using enum EngineStatus;

// Every status the runner reports, in order.
class Recorder {
 public:
  FolderEngine::StatusHandler Handler() {
    return [this](EngineStatus s) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  std::vector<EngineStatus> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Waits up to a few seconds until `n` statuses were reported.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] { return seen_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EngineStatus> seen_;
};

TEST(PassRunnerTest, PassesAndStopsReportInOrder) {
  PassRunner runner(util::Logger("test"));
  Recorder rec;
  runner.RegisterStatusChangeHandle(rec.Handler());

  // A pass that ends by itself; a second Start while it runs is refused.
  std::atomic<bool> release{false};
  ASSERT_TRUE(runner.Start([&](util::Context) {
    while (!release) std::this_thread::sleep_for(1ms);
    runner.Finish();
  }));
  EXPECT_TRUE(runner.IsBusy());
  EXPECT_FALSE(runner.Start([&](util::Context) { ADD_FAILURE() << "second pass ran"; }));
  release = true;
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_FALSE(runner.IsBusy());

  // A pass stopped: it sees its context cancelled and ends "canceled".
  ASSERT_TRUE(runner.Start([&](util::Context ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    runner.Finish();
  }));
  runner.Stop();
  ASSERT_TRUE(rec.WaitFor(5));
  // Stop while canceled reports "canceled" again; Stop while idle gives "canceled" at once.
  runner.Stop();
  EXPECT_EQ(rec.Seen(),
            (std::vector<EngineStatus>{Running, Idle, Running, Canceling, Canceled, Canceled}));
  EXPECT_EQ(runner.Status(), EngineStatus::Canceled);
}

TEST(PassRunnerTest, TheHandlerMayStartTheNextPassFromThePassThread) {
  PassRunner runner(util::Logger("test"));
  Recorder rec;
  std::atomic<int> passes{0};
  std::function<void(util::Context)> pass = [&](util::Context) {
    ++passes;
    runner.Finish();
  };
  runner.RegisterStatusChangeHandle([&](EngineStatus s) {
    rec.Handler()(s);
    // As a folder does when a pass ended with more to do: runs on the ending pass's thread.
    if (s == EngineStatus::Idle && passes < 3) runner.Start(pass);
  });
  ASSERT_TRUE(runner.Start(pass));
  ASSERT_TRUE(rec.WaitFor(6));
  EXPECT_EQ(passes.load(), 3);
  runner.Shutdown();  // joins the threads parked by those Starts
}

TEST(PassRunnerTest, ShutdownCancelsThePassAndDropsLaterReports) {
  PassRunner runner(util::Logger("test"));
  Recorder rec;
  runner.RegisterStatusChangeHandle(rec.Handler());
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(runner.Start([&](util::Context ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    sawCancel = true;
    runner.Finish();
  }));
  runner.Shutdown();
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(rec.Seen(), (std::vector<EngineStatus>{Running}));
}

// The names of log lines.
TEST(EngineStatusTest, ToStringNamesEveryStatus) {
  const std::pair<EngineStatus, std::string_view> cases[] = {
      {Idle, "idle"}, {Running, "running"}, {Canceling, "canceling"}, {Canceled, "canceled"}};
  for (const auto& [status, name] : cases) EXPECT_EQ(ToString(status), name);
}

}  // namespace
}  // namespace syncagent::core
