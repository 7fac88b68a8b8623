/*
 * Changes one counter from four threads at once and checks that no update is lost.
 */
#include "util/int64.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace syncagent::util {
namespace {

TEST(Int64Test, ConcurrentChangesAllCount) {
  Int64 n;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        // Each round nets 3 - 1 + 1 - 2 = 1, so the total equals the number of rounds.
        n.Add(3);
        n.SubtractOne();
        n.AddOne();
        n.Subtract(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.Get(), 4 * 10000);
  // Add returns the value after the change.
  EXPECT_EQ(n.Add(-40000), 0);
}

}  // namespace
}  // namespace syncagent::util
