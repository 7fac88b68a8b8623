/*
 * Runs lists of boolean steps through RunInChains and checks, through the returned status, which
 * steps ran and when the chain counts as stopped. The steps report back through captured locals,
 * so a test reads those after Wait returns or after the status has been destroyed, when no step
 * can still be writing to them.
 */
#include "util/chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace syncagent::util {
namespace {

TEST(ChainTest, StopsAfterTheFirstStepThatFails) {
  std::mutex mu;
  std::vector<int> ran;
  // id and ok are copied because they are gone once this call returns, while mu and ran are
  // captured by reference and must outlive the chain.
  auto step = [&](int id, bool ok) {
    return [&, id, ok] {
      std::lock_guard<std::mutex> l(mu);
      ran.push_back(id);
      return ok;
    };
  };
  auto status = RunInChains({step(1, true), step(2, false), step(3, true)});
  status->Wait();
  EXPECT_TRUE(status->IsStop());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ChainTest, RunsEveryStepInOrderWhenAllSucceed) {
  std::vector<int> ran;  // steps run one after another on one thread
  auto status =
      RunInChains({[&] { return ran.push_back(1), true; }, [&] { return ran.push_back(2), true; },
                   [&] { return ran.push_back(3), true; }});
  status->Wait();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  status->Wait();  // a second wait returns too
  EXPECT_TRUE(status->IsStop());
}

TEST(ChainTest, IsStopIsFalseWhileAStepRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  auto status = RunInChains({[&] {
    entered.set_value();
    released.wait();
    return true;
  }});
  // Without this wait IsStop could be read before the step has begun, and the test would say
  // nothing about a running step.
  entered.get_future().wait();
  EXPECT_FALSE(status->IsStop());
  release.set_value();
  status->Wait();
  EXPECT_TRUE(status->IsStop());
}

TEST(ChainTest, EmptyChainEndsAndDestroyingWithoutWaitJoins) {
  auto empty = RunInChains({});
  empty->Wait();
  EXPECT_TRUE(empty->IsStop());

  std::atomic<bool> ran{false};
  {
    // The closing brace destroys the status with no Wait before it, so ran being true afterwards
    // shows that the destructor let the step finish.
    auto status = RunInChains({[&] { return ran = true, true; }});
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace syncagent::util
