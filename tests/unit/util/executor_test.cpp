#include "util/executor.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.h"

namespace syncagent::util {
namespace {

using namespace std::chrono_literals;

// Threads of this process, from /proc/self/task.
int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; what remains is one entry per thread, the calling thread included.
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// A runner that blocks until opened and records that it started.
struct Gate {
  std::promise<void> open;
  // Members are initialised in declaration order, so open has to stay above opened.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> started{false};
  // The runner holds a pointer to this Gate. Tests declare their gates after the executor, so the
  // gates are destroyed first, and the closing Wait is what keeps them alive until the runners
  // have ended.
  std::function<void()> Runner() {
    return [this] {
      started = true;
      opened.wait();
    };
  }
};

using testsupport::Eventually;

TEST(ExecutorTest, WaitReturnsAtOnceWhenIdle) {
  auto ex = NewExecutor(2);
  ex->Wait();
  ex->Execute([] {});
  ex->Wait();
  ex->Wait();
}

TEST(ExecutorTest, ThirdRunnerStartsOnlyAfterOneOfTwoEnds) {
  auto ex = NewExecutor(2);
  Gate a, b, c;
  ex->Execute(a.Runner());
  ex->Execute(b.Runner());
  ASSERT_TRUE(Eventually([&] { return a.started.load(); }));
  ASSERT_TRUE(Eventually([&] { return b.started.load(); }));
  std::atomic<bool> executeReturned{false};
  std::thread caller([&] {
    ex->Execute(c.Runner());
    executeReturned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(executeReturned.load());
  EXPECT_FALSE(c.started.load());
  a.open.set_value();
  EXPECT_TRUE(Eventually([&] { return c.started.load(); }));
  caller.join();
  b.open.set_value();
  c.open.set_value();
  ex->Wait();
}

TEST(ExecutorTest, NeverRunsMoreThanTheLimit) {
  auto ex = NewExecutor(3);
  std::atomic<int> now{0}, peak{0}, done{0};
  for (int i = 0; i < 30; i++) {
    ex->Execute([&] {
      int n = ++now;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once peak is at least n: with n = 3 and p =
      // 2 it stores 3, unless another runner got there first.
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(1ms);
      --now;
      ++done;
    });
  }
  ex->Wait();
  EXPECT_EQ(done.load(), 30);
  EXPECT_LE(peak.load(), 3);
  // Guards against an executor that keeps to the limit merely by running one at a time.
  EXPECT_GE(peak.load(), 2);
}

TEST(ExecutorTest, ResetRaisesTheLimitByTheNextRunnerEnd) {
  auto ex = NewExecutor(2);
  Gate a, b, c, d;
  ex->Execute(a.Runner());
  ex->Execute(b.Runner());
  std::thread caller([&] { ex->Execute(c.Runner()); });
  std::this_thread::sleep_for(10ms);
  ex->Reset(3);
  // When a runner ends the waiting caller re-checks and starts the third runner.
  a.open.set_value();
  EXPECT_TRUE(Eventually([&] { return c.started.load(); }));
  caller.join();
  // b and c run; with the limit at 3 a fourth starts without waiting.
  ex->Execute(d.Runner());
  EXPECT_TRUE(Eventually([&] { return d.started.load(); }));
  b.open.set_value();
  c.open.set_value();
  d.open.set_value();
  ex->Wait();
}

TEST(ExecutorTest, LoweringTheLimitHoldsBackNewRunners) {
  auto ex = NewExecutor(3);
  Gate a, b, c;
  ex->Execute(a.Runner());
  ex->Execute(b.Runner());
  ex->Reset(1);
  std::thread caller([&] { ex->Execute(c.Runner()); });
  a.open.set_value();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(c.started.load());  // b still runs: 1 running, limit 1
  b.open.set_value();
  EXPECT_TRUE(Eventually([&] { return c.started.load(); }));
  caller.join();
  c.open.set_value();
  ex->Wait();
}

// Runners run on threads kept for the next ones, not on a thread each.
TEST(ExecutorTest, WorkerThreadsAreKeptForTheNextRunners) {
  auto ex = NewExecutor(4);
  std::atomic<int> mostOnOneThread{0};
  for (int i = 0; i < 40; i++) {
    ex->Execute([&] {
      thread_local int ranHere = 0;
      int n = ++ranHere;
      int seen = mostOnOneThread.load();
      while (n > seen && !mostOnOneThread.compare_exchange_weak(seen, n)) {
      }
    });
  }
  ex->Wait();
  EXPECT_GE(mostOnOneThread.load(), 10) << "40 runners on at most 4 threads";
}

TEST(ExecutorTest, DestructorWaitsForRunnersAndJoinsEveryThread) {
  // A sanitizer's runtime may start a thread of its own with the process's first other thread:
  // one made and joined first keeps it out of the count.
  std::thread([] {}).join();
  int before = threadCount();
  std::atomic<int> finished{0};
  {
    auto ex = NewExecutor(4);
    for (int i = 0; i < 12; i++) {
      ex->Execute([&] {
        std::this_thread::sleep_for(5ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished.load(), 12);
  EXPECT_EQ(threadCount(), before);
}

TEST(ExecutorDeathTest, ResetToZeroIsAProgrammingError) {
  // The threadsafe style runs the test binary afresh for the child instead of relying on a bare
  // fork, which matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ex = NewExecutor(2);
  EXPECT_DEATH(ex->Reset(0), "断言出错");
}

}  // namespace
}  // namespace syncagent::util
