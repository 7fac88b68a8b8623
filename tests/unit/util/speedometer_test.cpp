/*
 * Drives the speedometer with a clock set by hand, so no test has to wait for real seconds. The
 * tests move now, call Store with byte counts and check Speed, which is expected to be the bytes
 * still in the ring divided by the seconds they span. Counters can be chained, so the tests also
 * check what a parent is given and what it measures.
 */
#include "util/speedometer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace syncagent::util {
namespace {

constexpr int64_t T = 1'700'000'000;

// A parent that records what it is given.
class RecordingCounter : public Speedometer {
 public:
  bool Store(int64_t increase) override {
    std::lock_guard<std::mutex> l(mu);
    stored.push_back(increase);
    return false;
  }
  int64_t Speed() override { return 0; }
  std::mutex mu;
  std::vector<int64_t> stored;
};

struct Stored {
  int64_t second;
  int64_t bytes;
};

TEST(SpeedometerTest, SpeedOverTheRing) {
  // In the two-second gap the five slots cover T - 2 to T + 2: 1000 + 1000 + 500 + 0 + 300 = 2800
  // bytes over 4 seconds gives 700.
  struct Case {
    const char* name;
    std::vector<Stored> stores;
    int64_t want;
  } cases[] = {
      {"nothing stored", {}, 0},
      {"one second only", {{T, 100}}, 0},
      // A new counter measures from its first second, not from the never-used slots.
      {"fresh counter, two seconds", {{T, 100}, {T + 1, 300}}, 400 / 1},
      {"fresh counter, three seconds", {{T, 100}, {T + 1, 300}, {T + 2, 200}}, 600 / 2},
      {"five consecutive seconds, the last one stored twice",
       {{T, 100}, {T + 1, 100}, {T + 2, 100}, {T + 3, 100}, {T + 4, 10}, {T + 4, 20}},
       (400 + 30) / 4},
      // The slot before the pause, three empty slots and the new slot; older data is gone.
      {"ten-second pause",
       {{T - 4, 1000}, {T - 3, 1000}, {T - 2, 1000}, {T - 1, 1000}, {T, 600}, {T + 10, 400}},
       (600 + 400) / 10},
      // Two old slots, the slot before the gap, one empty slot and the new slot.
      {"two-second gap",
       {{T - 4, 1000}, {T - 3, 1000}, {T - 2, 1000}, {T - 1, 1000}, {T, 500}, {T + 2, 300}},
       (1000 + 1000 + 500 + 300) / 4},
  };
  for (const Case& c : cases) {
    int64_t now = 0;
    // The clock captures now by reference, so setting it before a Store decides which second the
    // bytes fall into.
    auto counter = NewSpeedometer(nullptr, [&] { return now; });
    for (const Stored& s : c.stores) {
      now = s.second;
      counter->Store(s.bytes);
    }
    EXPECT_EQ(counter->Speed(), c.want) << c.name;
  }
}

TEST(SpeedometerTest, StoreTwiceInOneSecondStartsOneSlotAndFeedsTheParentBoth) {
  int64_t now = T;
  auto parent = std::make_shared<RecordingCounter>();
  auto counter = NewSpeedometer(parent, [&] { return now; });
  std::vector<bool> started;
  // The loop leaves now at T + 4, so the next two stores share that second, and only the first of
  // them returns true for starting a slot.
  for (; now < T + 4; now++) started.push_back(counter->Store(100));
  started.push_back(counter->Store(10));
  started.push_back(counter->Store(20));
  EXPECT_EQ(started, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(counter->Speed(), (400 + 10 + 20) / 4);
  EXPECT_EQ(parent->stored, (std::vector<int64_t>{100, 100, 100, 100, 10, 20}));
}

TEST(SpeedometerTest, ParentMeasuresItsChildrenTogether) {
  int64_t now = T;
  auto clock = [&] { return now; };
  auto root = NewSpeedometer(nullptr, clock);
  auto a = NewSpeedometer(root, clock);
  auto b = NewSpeedometer(root, clock);
  for (; now <= T + 4; now++) {
    a->Store(100);
    b->Store(50);
  }
  // The clock already reads T + 5 here, yet the divisor stays 4, the span from first to last
  // store. Integer division cuts 250 / 4 to 62.
  EXPECT_EQ(a->Speed(), 500 / 4);
  EXPECT_EQ(b->Speed(), 250 / 4);
  EXPECT_EQ(root->Speed(), 750 / 4);
}

TEST(SpeedometerTest, DummyCounterStoresNothing) {
  DummySpeedCounter dummy;
  EXPECT_FALSE(dummy.Store(100));
  EXPECT_EQ(dummy.Speed(), 0);
}

}  // namespace
}  // namespace syncagent::util
