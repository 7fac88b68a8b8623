#include "util/speedometer.h"

#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "util/clock.h"

namespace syncagent::util {
namespace {

constexpr int kRingSize = 5;

// One second of the ring: the bytes counted in it and its Unix second (0 = never used).
struct speedDataNode {
  int64_t increase = 0;
  int64_t timePoint = 0;
  speedDataNode* pre = nullptr;
  speedDataNode* next = nullptr;
};

class speedCounterImpl : public Speedometer {
 public:
  speedCounterImpl(std::shared_ptr<Speedometer> parent, UnixSecondsClock now)
      : parent_(parent ? std::move(parent) : std::make_shared<DummySpeedCounter>()),
        now_(now ? std::move(now) : UnixSecondsClock(SystemUnixSeconds)) {
    for (int i = 0; i < kRingSize; i++) {
      ring_[i].next = &ring_[(i + 1) % kRingSize];
      ring_[i].pre = &ring_[(i + kRingSize - 1) % kRingSize];
    }
    doubleLink_ = &ring_[0];
  }
  speedCounterImpl(const speedCounterImpl&) = delete;
  speedCounterImpl& operator=(const speedCounterImpl&) = delete;

  bool Store(int64_t increase) override {
    std::unique_lock<std::shared_mutex> l(mu_);
    int64_t now = now_();
    speedDataNode* cur = doubleLink_;
    // A fresh counter starts in its current slot. Walking from the never-used slot would fill the
    // ring with seconds near 1970, and Speed() would read almost 0 for its first four seconds.
    if (cur->timePoint == 0) {
      cur->increase = increase;
      cur->timePoint = now;
      parent_->Store(increase);
      return true;
    }
    if (cur->timePoint == now) {
      cur->increase += increase;
      parent_->Store(increase);
      return false;
    }
    // Seconds without data get empty slots; after a gap longer than the ring the walk stops one
    // node before `cur`.
    int64_t step = now - cur->timePoint;
    while (doubleLink_->next != cur && step > 0) {
      doubleLink_ = doubleLink_->next;
      doubleLink_->increase = 0;
      doubleLink_->timePoint = now - step + 1;
      step--;
    }
    doubleLink_->increase = increase;
    doubleLink_->timePoint = now;
    parent_->Store(increase);
    return true;
  }

  int64_t Speed() override {
    std::shared_lock<std::shared_mutex> l(mu_);
    const speedDataNode* cur = doubleLink_;
    int64_t size = cur->increase;
    const speedDataNode* node = cur->pre;
    while (node != cur && node->timePoint != 0) {
      size += node->increase;
      node = node->pre;
    }
    const speedDataNode* oldest = node->next;
    if (cur->timePoint == oldest->timePoint) return 0;
    return size / (cur->timePoint - oldest->timePoint);
  }

 private:
  std::shared_mutex mu_;
  std::array<speedDataNode, kRingSize> ring_;  // guarded by mu_
  speedDataNode* doubleLink_;                  // guarded by mu_; the current slot
  const std::shared_ptr<Speedometer> parent_;
  const UnixSecondsClock now_;
};

}  // namespace

int64_t SystemUnixSeconds() { return Clock::Default()->NowUnix(); }

std::shared_ptr<Speedometer> NewSpeedometer(std::shared_ptr<Speedometer> parent,
                                            UnixSecondsClock now) {
  return std::make_shared<speedCounterImpl>(std::move(parent), std::move(now));
}

}  // namespace syncagent::util
