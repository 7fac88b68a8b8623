/*
 * Checks that a weekly timetable yields the right pair of limits for a wall-clock time, that its
 * JSON form survives a round trip and refuses malformed entries, and that the scheduler reports
 * limits only when they change. Times come from weekAt, one fixed calendar week, so results do not
 * depend on the day of the run. The scheduler test joins the parts: the workdays timetable is read
 * through a fake clock, which the test moves by hand before it calls Apply.
 */
#include "transfer/bandwidth.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace syncagent::transfer {
namespace {

using testsupport::FakeClock;
using testsupport::LocalTime;

constexpr uint64_t k512KiB = 512 * 1024;

// 5 January 2026 was a Monday; day 0 is that Monday, day 6 the Sunday after.
testsupport::WallTime weekAt(int day, int hour, int minute) {
  return LocalTime(2026, 1, 5 + day, hour, minute);
}

// The 19:00 entry names no limits, which read as 0, and so it ends the limits set at 08:00.
// ASSERT_TRUE cannot be used in a function that returns a value, so a parse failure is recorded
// and an empty timetable returned instead of reading a failed result.
Timetable workdays() {
  auto t = Timetable::Parse(
      R"({"Entries": [{"Days": "Mon-Fri", "Time": "08:00", "UploadLimit": 524288,
                       "DownloadLimit": 1048576},
                      {"Days": "Mon-Fri", "Time": "19:00"}]})");
  EXPECT_TRUE(t.ok()) << t.error().String();
  return t.ok() ? *t : Timetable();
}

TEST(BandwidthTimetable, TheEntryInForceIsTheLastOneStartedLookingBackAcrossTheWeek) {
  Timetable t = workdays();
  struct Case {
    int day, hour, minute;
    BandwidthLimits want;
  } cases[] = {
      {0, 7, 59, {0, 0}},                   // Monday before the first entry: Friday's 19:00
      {0, 8, 0, {k512KiB, 2 * k512KiB}},    // at the boundary
      {2, 18, 59, {k512KiB, 2 * k512KiB}},  // Wednesday, a minute before the end
      {2, 19, 0, {0, 0}},
      {5, 12, 0, {0, 0}},  // Saturday: Friday evening's entry still holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.LimitsAt(weekAt(c.day, c.hour, c.minute)), c.want)
        << "day " << c.day << " " << c.hour << ":" << c.minute;
  }
  // An entry on some days only holds through the days without one.
  auto weekend = Timetable::Parse(R"({"Entries": [{"Days": "Sat", "Time": "00:00",
                                      "UploadLimit": 1000, "DownloadLimit": 2000}]})");
  ASSERT_TRUE(weekend.ok());
  // Day 3 is a Thursday: the search goes back five days to the Saturday before, across the start
  // of the week.
  EXPECT_EQ(weekend->LimitsAt(weekAt(3, 12, 0)), (BandwidthLimits{1000, 2000}));
  EXPECT_EQ(Timetable().LimitsAt(weekAt(3, 12, 0)), (BandwidthLimits{0, 0}));
  EXPECT_EQ(Timetable::Fixed(7, 9).LimitsAt(weekAt(6, 23, 59)), (BandwidthLimits{7, 9}));
}

TEST(BandwidthTimetable, TheJsonFormRoundTripsAndBadEntriesAreRefused) {
  auto t = Timetable::Parse(
      R"({"Entries": [{"Days": "mon-wed,Fri,Sun", "Time": "08:05", "UploadLimit": 1},
                      {"Days": "*", "Time": "23:59", "DownloadLimit": 2},
                      {"Days": "Sat-Mon", "Time": "00:00"}]})");
  ASSERT_TRUE(t.ok()) << t.error().String();
  // Writing normalises: names get a capital, absent limits become 0, and days run from Monday.
  // Sat-Mon wraps past Sunday, so its days Sat, Sun and Mon come out as Mon,Sat-Sun.
  EXPECT_EQ(t->ToJson(),
            R"({"Entries":[{"Days":"Mon-Wed,Fri,Sun","Time":"08:05","UploadLimit":1,)"
            R"("DownloadLimit":0},{"Days":"*","Time":"23:59","UploadLimit":0,"DownloadLimit":2},)"
            R"({"Days":"Mon,Sat-Sun","Time":"00:00","UploadLimit":0,"DownloadLimit":0}]})");
  auto again = Timetable::Parse(t->ToJson());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Entries(), t->Entries());

  // Each text breaks a rule: hours stay below 24 and take two digits, day names have three
  // letters, a range needs its end, Time is required, limits are not negative, and Entries is an
  // array inside an object.
  for (const char* bad : {
           R"({"Entries": [{"Days": "Mon", "Time": "24:00"}]})",
           R"({"Entries": [{"Days": "Mon", "Time": "8:00"}]})",
           R"({"Entries": [{"Days": "Monday", "Time": "08:00"}]})",
           R"({"Entries": [{"Days": "Mon-", "Time": "08:00"}]})",
           R"({"Entries": [{"Days": "Mon"}]})",
           R"({"Entries": [{"Days": "Mon", "Time": "08:00", "UploadLimit": -1}]})",
           R"({"Entries": {}})",
           R"([])",
           "not json",
       }) {
    EXPECT_FALSE(Timetable::Parse(bad).ok()) << bad;
  }
}

TEST(BandwidthScheduler, SwitchesLimitsAtABoundaryUnderTheFakeClock) {
  FakeClock clock(weekAt(0, 7, 59));
  std::vector<BandwidthLimits> applied;
  BandwidthSettings s;
  s.clock = clock.Shared();
  s.thread = false;
  // The callback refers to the list, which is declared earlier and so outlives the scheduler.
  BandwidthScheduler scheduler([&](BandwidthLimits l) { applied.push_back(l); }, s);
  scheduler.Set(workdays());
  // The first Set reports even zero limits, so the list starts with one element.
  EXPECT_EQ(applied, (std::vector<BandwidthLimits>{{0, 0}}));
  scheduler.Apply();
  EXPECT_EQ(applied.size(), 1u) << "nothing changed, nothing applied";
  clock.Set(weekAt(0, 8, 0));
  EXPECT_EQ(scheduler.Apply(), (BandwidthLimits{k512KiB, 2 * k512KiB}));
  clock.Set(weekAt(0, 19, 0));
  scheduler.Apply();
  EXPECT_EQ(applied, (std::vector<BandwidthLimits>{{0, 0}, {k512KiB, 2 * k512KiB}, {0, 0}}));
  // A new timetable applies at once.
  scheduler.Set(Timetable::Fixed(10, 20));
  EXPECT_EQ(applied.back(), (BandwidthLimits{10, 20}));
  // Fixed limits are held as a timetable of a single entry.
  EXPECT_EQ(scheduler.Get().Entries().size(), 1u);
}

}  // namespace
}  // namespace syncagent::transfer
