#include "util/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace syncagent::util {
namespace {

using namespace std::chrono_literals;

// Generous bound for a deadline to be seen by a callback; never reached unless the timer is broken.
constexpr auto kLiveness = 10s;

TEST(ContextTest, CancelReachesDescendantsNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  int fired = 0;
  grandchild.OnDone([&] { ++fired; });
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(fired, 1);
  child.Cancel();
  EXPECT_EQ(fired, 1);
  // A child of an ended context is born ended, and a late callback runs at once.
  Context late = child.WithCancel();
  EXPECT_TRUE(late.Done());
  late.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(ContextTest, DeadlineEndsWaitsAndIsInherited) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  Context child = ctx.WithCancel();
  // Done only once the deadline has come (on a busy machine it may have come already).
  EXPECT_TRUE(!child.Done() || Context::Clock::now() >= *ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(std::chrono::milliseconds(1)));
}

// The callbacks below hold their promises by shared pointer: should the timer fire late, after a
// failed test has returned, it must not touch that test's locals.
TEST(ContextTest, DeadlineRunsCallbacksOnItsOwn) {
  // Nobody calls Done, Err or a wait: the timer alone must end the context and its descendants.
  // On a busy machine the deadline may come before the callbacks are registered (they then run
  // at once, here): the case is tried again with a longer one.
  for (auto timeout = 30ms;; timeout *= 2) {
    ASSERT_LT(timeout, kLiveness) << "the deadline always came first";
    Context parent = Context::Background().WithTimeout(timeout);
    Context child = parent.WithCancel();
    auto parentFired = std::make_shared<std::promise<std::thread::id>>();
    auto childFired = std::make_shared<std::promise<void>>();
    bool late =
        parent.OnDone([parentFired] { parentFired->set_value(std::this_thread::get_id()); }) == 0;
    late = child.OnDone([childFired] { childFired->set_value(); }) == 0 || late;
    if (late) continue;
    auto ran = parentFired->get_future();
    ASSERT_EQ(ran.wait_for(kLiveness), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());  // on the timer's thread
    EXPECT_EQ(childFired->get_future().wait_for(kLiveness), std::future_status::ready);
    EXPECT_TRUE(parent.Err().Is(ErrDeadlineExceeded));
    EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
    return;
  }
}

TEST(ContextTest, DeadlineFiresWithoutAnyHandleLeft) {
  auto fired = std::make_shared<std::promise<void>>();
  // A child of a context that itself has no deadline, dropped at once.
  Context owner = Context::Background().WithCancel();
  owner.WithTimeout(10ms).OnDone([fired] { fired->set_value(); });
  EXPECT_EQ(fired->get_future().wait_for(kLiveness), std::future_status::ready);
  EXPECT_FALSE(owner.Done());
}

TEST(ContextTest, DeadlinesFireInTheirOrder) {
  struct Seen {
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> last;
  };
  auto seen = std::make_shared<Seen>();
  // The deadlines count from one instant, so that a registration delayed on a busy machine does
  // not move its deadline past a later one's; they lie far enough apart that each registration
  // comes before the earlier deadlines are due.
  const auto base = Context::Clock::now();
  for (int ms : {300, 100, 200}) {
    Context::Background().WithDeadline(base + std::chrono::milliseconds(ms)).OnDone([seen, ms] {
      std::lock_guard<std::mutex> lock(seen->mu);
      seen->order.push_back(ms);
      if (seen->order.size() == 3) seen->last.set_value();
    });
  }
  ASSERT_EQ(seen->last.get_future().wait_for(kLiveness), std::future_status::ready);
  std::lock_guard<std::mutex> lock(seen->mu);
  EXPECT_EQ(seen->order, (std::vector<int>{100, 200, 300}));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  // On a busy machine the deadline may come before the cancel that follows it: then the case is
  // tried again with a longer one.
  for (auto timeout = 20ms;; timeout *= 2) {
    Context ctx = Context::Background().WithTimeout(timeout);
    int fired = 0;
    ctx.OnDone([&] { ++fired; });
    ctx.Cancel();
    if (!ctx.Err().Is(ErrCanceled)) {
      ASSERT_LT(timeout, kLiveness) << "the deadline always came first";
      continue;
    }
    // A later context with the same kind of deadline shows the timer has passed the first one.
    Context later = Context::Background().WithTimeout(2 * timeout);
    ASSERT_TRUE(later.WaitFor(kLiveness));
    EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
    EXPECT_EQ(fired, 1);
    return;
  }
}

TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  Context ctx = Context::Background().WithTimeout(0ms);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  bool ran = false;
  EXPECT_EQ(ctx.OnDone([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran);
  // A timeout too large to add to the clock is no deadline in practice.
  Context far = Context::Background().WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(far.Done());
  EXPECT_FALSE(far.WaitFor(1ms));
}

TEST(ContextDeathTest, WaitingForeverOnBackgroundIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Context::Background().Wait(), "断言出错");
  EXPECT_DEATH(Context::Background().WaitUntil(Context::Clock::time_point::max()), "断言出错");
  EXPECT_DEATH(Context::Background().WaitFor(Context::Clock::duration::max()), "断言出错");
}

}  // namespace
}  // namespace syncagent::util
