/*
 * Checks how time is read through Clock: whole seconds derived from Now, the real clock, and a
 * default clock that can be replaced for a scope. Fixed clocks make the expected values exact.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace syncagent::util {
namespace {

using namespace std::chrono_literals;

// Overrides Now alone, so NowUnix runs the base class's own conversion.
class fixedClock final : public Clock {
 public:
  explicit fixedClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override { return t_; }

 private:
  TimePoint t_;
};

TEST(ClockTest, NowUnixIsWholeSecondsSinceTheEpoch) {
  struct Case {
    std::chrono::system_clock::duration sinceEpoch;
    int64_t want;
  };
  // Fractions are cut, not rounded: 1767225599999 ms gives 1767225599. The last value exceeds
  // 2147483647, so a signed 32-bit result would not hold it.
  for (const Case& c : {Case{0s, 0}, Case{999ms, 0}, Case{1s, 1}, Case{1767225599999ms, 1767225599},
                        Case{4102444800s, 4102444800}}) {
    fixedClock clock(Clock::TimePoint(c.sinceEpoch));
    EXPECT_EQ(clock.NowUnix(), c.want) << c.want;
  }
}

TEST(ClockTest, RealClockReadsTheSystemClock) {
  auto before = std::chrono::system_clock::now();
  auto now = Clock::Real()->Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  int64_t unix = Clock::Real()->NowUnix();
  EXPECT_GE(unix,
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST(ClockTest, ScopedDefaultClocksNestAndPutThePreviousBack) {
  auto first = std::make_shared<fixedClock>(Clock::TimePoint(100s));
  auto second = std::make_shared<fixedClock>(Clock::TimePoint(200s));
  EXPECT_EQ(Clock::Default(), Clock::Real());
  {
    ScopedDefaultClock outer(first);
    EXPECT_EQ(Clock::Default()->NowUnix(), 100);
    // Keeps the clock that was the default at this point; replacing the default later does not
    // change what it reads.
    std::shared_ptr<const Clock> held = Clock::Default();
    {
      ScopedDefaultClock inner(second);
      EXPECT_EQ(Clock::Default()->NowUnix(), 200);
    }
    EXPECT_EQ(Clock::Default()->NowUnix(), 100);
    EXPECT_EQ(held->NowUnix(), 100);
  }
  EXPECT_EQ(Clock::Default(), Clock::Real());
}

}  // namespace
}  // namespace syncagent::util
