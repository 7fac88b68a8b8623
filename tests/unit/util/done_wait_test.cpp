#include "util/done_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace syncagent::util {
namespace {

using namespace std::chrono_literals;

TEST(DoneWaitTest, WakesWhenTheStateChanges) {
  DoneWait wait(Context::Background().WithCancel());
  bool ready = false;  // guarded by wait
  bool got = false;
  std::thread waiter([&] {
    auto lock = wait.Lock();
    got = wait.Wait(lock, [&] { return ready; });
  });
  {
    auto lock = wait.Lock();
    ready = true;
  }
  wait.NotifyAll();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(DoneWaitTest, WakesWhenTheContextEnds) {
  auto parent = Context::Background().WithCancel();
  struct Case {
    const char* name;
    Context ctx;
    std::function<void()> end;  // nothing when the context ends by itself
  };
  auto cancelled = Context::Background().WithCancel();
  const Case cases[] = {
      {"cancel", cancelled, [cancelled] { cancelled.Cancel(); }},
      {"parent cancelled", parent.WithCancel(), [parent] { parent.Cancel(); }},
      {"deadline", Context::Background().WithTimeout(20ms), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoneWait wait(c.ctx);
    bool ended = false;
    std::thread waiter([&] {
      auto lock = wait.Lock();
      EXPECT_FALSE(wait.Wait(lock, [] { return false; }));
      ended = wait.Ended(lock);
    });
    if (c.end) c.end();
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(c.ctx.Done());
  }
}

TEST(DoneWaitTest, ALimitEndsTheWaitWithoutTheContext) {
  auto ctx = Context::Background().WithCancel();
  DoneWait wait(ctx);
  auto lock = wait.Lock();
  EXPECT_FALSE(wait.Wait(
      lock, [] { return false; }, Context::Clock::now() + 5ms));
  EXPECT_FALSE(wait.Ended(lock));
  EXPECT_TRUE(wait.Wait(
      lock, [] { return true; }, Context::Clock::now() - 1s));
}

TEST(DoneWaitTest, AContextEndedBeforehandNeverBlocks) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  DoneWait wait(ctx);
  auto lock = wait.Lock();
  EXPECT_FALSE(wait.Wait(lock, [] { return false; }));
  EXPECT_TRUE(wait.Ended(lock));
}

// A cancellation racing with the start of the wait is never lost: each round would hang on a lost
// wake-up.
TEST(DoneWaitTest, NoWakeUpIsLostToARace) {
  for (int round = 0; round < 300; ++round) {
    auto ctx = Context::Background().WithCancel();
    DoneWait wait(ctx);
    std::thread waiter([&] {
      auto lock = wait.Lock();
      wait.Wait(lock, [] { return false; });
    });
    ctx.Cancel();
    waiter.join();
  }
  // The same for changes of state: two threads hand a counter back and forth.
  DoneWait wait(Context::Background().WithCancel());
  int turn = 0;  // guarded by wait
  std::thread other([&] {
    for (int i = 1; i < 2000; i += 2) {
      auto lock = wait.Lock();
      wait.Wait(lock, [&] { return turn == i; });
      ++turn;
      lock.unlock();
      wait.NotifyAll();
    }
  });
  for (int i = 0; i < 2000; i += 2) {
    auto lock = wait.Lock();
    wait.Wait(lock, [&] { return turn == i; });
    ++turn;
    lock.unlock();
    wait.NotifyAll();
  }
  other.join();
  auto lock = wait.Lock();
  EXPECT_EQ(turn, 2000);
}

TEST(DoneWaitTest, EndingTheContextAfterTheWaitIsGoneIsHarmless) {
  auto ctx = Context::Background().WithCancel();
  { DoneWait wait(ctx); }
  ctx.Cancel();  // the sanitizer build would report a use after free
  EXPECT_TRUE(ctx.Done());
}

TEST(WorkQueueTest, WorkersAddingToTheQueueSeeEveryItemOnceAndAllStop) {
  // A binary tree of depth 8: each item below the limit adds its two children.
  WorkQueue<int> queue(Context::Background().WithCancel());
  queue.Push(1);
  std::mutex mu;
  std::multiset<int> seen;  // guarded by mu
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto item = queue.Pop()) {
        {
          std::lock_guard<std::mutex> l(mu);
          seen.insert(*item);
        }
        if (*item < 128) {
          queue.Push(*item * 2);
          queue.Push(*item * 2 + 1);
        }
        queue.Done();
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_EQ(seen.size(), 255u);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

TEST(WorkQueueTest, CancelStopsWorkersWaitingForAHeldItem) {
  auto ctx = Context::Background().WithCancel();
  WorkQueue<int> queue(ctx);
  queue.Push(1);
  ASSERT_EQ(queue.Pop(), 1);  // held: an idle worker waits for what it may add
  std::optional<int> got = 0;
  std::thread idle([&] { got = queue.Pop(); });
  ctx.Cancel();
  idle.join();
  EXPECT_FALSE(got.has_value());
  // Once the context ended, queued items are no longer handed out.
  queue.Push(2);
  EXPECT_FALSE(queue.Pop().has_value());
  queue.Done();
}

}  // namespace
}  // namespace syncagent::util
