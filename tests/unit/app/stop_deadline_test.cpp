/*
 * Checks that a StopDeadline past its limit runs its first callback and then its second, that one
 * destroyed before the limit runs neither, and that StopLimit falls back to kStopLimit on unusable
 * values.
 */
#include "app/stop_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace syncagent::app {
namespace {

using namespace std::chrono_literals;

TEST(StopDeadlineTest, PastItsLimitTheStoresCloseBeforeTheEnd) {
  std::mutex mu;
  std::vector<std::string> steps;
  auto note = [&](const char* step) {
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(step);
  };
  // Declared after mu, steps and note, so it is destroyed before the things its callbacks refer
  // to.
  StopDeadline deadline(
      5ms, [&] { note("close"); }, [&] { note("end"); });
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return steps.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(steps, (std::vector<std::string>{"close", "end"}));
}

TEST(StopDeadlineTest, AStopThatEndsInTimeDisarmsIt) {
  std::atomic<int> calls{0};
  {
    // Leaving the inner block destroys the deadline long before its hour is up, so the count is
    // read after disarming.
    StopDeadline deadline(
        1h, [&] { ++calls; }, [&] { ++calls; });
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(StopDeadlineTest, TheLimitComesFromTheEnvironmentOnlyWhenItIsAPositiveNumber) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  };
  for (const Case& c : {Case{nullptr, kStopLimit}, Case{"250", 250ms}, Case{"0", kStopLimit},
                        Case{"-5", kStopLimit}, Case{"12x", kStopLimit}, Case{"", kStopLimit}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("SYNCAGENT_STOP_LIMIT_MS", c.value, 1);
    } else {
      ::unsetenv("SYNCAGENT_STOP_LIMIT_MS");
    }
    // The variable has to be read anew on each call: "250" gives 250ms between two rows that give
    // kStopLimit.
    EXPECT_EQ(StopLimit(), c.want);
  }
  ::unsetenv("SYNCAGENT_STOP_LIMIT_MS");
}

}  // namespace
}  // namespace syncagent::app
