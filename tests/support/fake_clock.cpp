/*
 * Turns local calendar fields into system clock time points and builds clocks whose copies share
 * one atomic moment.
 */
#include "support/fake_clock.h"

#include <ctime>

namespace syncagent::testsupport {

WallTime LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0: January 2026 becomes 126 and 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

FakeClock::FakeClock() : FakeClock(LocalTime(kYear, kMonth, kDay, 12, 0)) {}

FakeClock::FakeClock(WallTime start) : now_(std::make_shared<std::atomic<WallTime>>(start)) {}

std::shared_ptr<const util::Clock> FakeClock::Shared() const {
  return std::make_shared<FakeClock>(*this);
}

}  // namespace syncagent::testsupport
