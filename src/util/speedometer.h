// Speedometer: bytes per second over the last few seconds, optionally feeding a parent counter.
//
// A counter keeps a ring of 5 one-second slots. `Store(n)` adds `n` bytes to the slot of the
// current second (true when that started a new slot; seconds without data get empty slots) and
// passes `n` on to the parent. `Speed()` divides the bytes of the used slots by the seconds between
// the oldest used slot and the current one: with five consecutive seconds, the bytes of the last
// five slots (the current one still filling) divided by 4.
// `DummySpeedCounter` is the parent of a counter without one: it stores nothing and measures 0.
// Thread-safe: a counter locks itself, then calls its parent (locks go child before parent).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace syncagent::util {

class Speedometer {
 public:
  virtual ~Speedometer() = default;
  virtual bool Store(int64_t increase) = 0;
  virtual int64_t Speed() = 0;
};

class DummySpeedCounter : public Speedometer {
 public:
  bool Store(int64_t) override { return false; }
  int64_t Speed() override { return 0; }
};

// The current time in whole Unix seconds.
using UnixSecondsClock = std::function<int64_t()>;
int64_t SystemUnixSeconds();

// A counter whose stores also go to `parent` (none: a DummySpeedCounter), reading the time from
// `now` (tests give a fake clock).
std::shared_ptr<Speedometer> NewSpeedometer(std::shared_ptr<Speedometer> parent = nullptr,
                                            UnixSecondsClock now = SystemUnixSeconds);

}  // namespace syncagent::util
