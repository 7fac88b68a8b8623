#include "util/clock.h"

#include <mutex>

namespace syncagent::util {

namespace {

class realClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

// guarded by defaultMu(); null means the real clock
std::shared_ptr<const Clock>& defaultSlot() {
  static std::shared_ptr<const Clock> slot;
  return slot;
}

}  // namespace

int64_t Clock::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

std::shared_ptr<const Clock> Clock::Real() {
  // Never destroyed, so code running during static destruction still has a clock.
  static const auto* real = new std::shared_ptr<const Clock>(std::make_shared<realClock>());
  return *real;
}

std::shared_ptr<const Clock> Clock::Default() {
  {
    std::lock_guard<std::mutex> lock(defaultMu());
    if (defaultSlot()) return defaultSlot();
  }
  return Real();
}

std::shared_ptr<const Clock> Clock::exchangeDefault(std::shared_ptr<const Clock> next) {
  std::lock_guard<std::mutex> lock(defaultMu());
  std::swap(defaultSlot(), next);
  return next;
}

ScopedDefaultClock::ScopedDefaultClock(std::shared_ptr<const Clock> clock)
    : previous_(Clock::exchangeDefault(std::move(clock))) {}

ScopedDefaultClock::~ScopedDefaultClock() { Clock::exchangeDefault(std::move(previous_)); }

}  // namespace syncagent::util
