#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"
#include "support/fake_clock.h"

namespace syncagent::core {
namespace {

using namespace std::chrono_literals;

using testsupport::FakeClock;

// Settings whose clock is the fake one.
SchedulerSettings settingsWith(const FakeClock& clock) {
  SchedulerSettings s;
  s.clock = clock.Shared();
  return s;
}

using testsupport::Eventually;

TEST(SchedulerWindowTest, DayWindowWithHalfHourInterval) {
  FakeClock clock;
  scheduleTimerImpl t(30min, {8, 0}, {18, 0}, settingsWith(clock));
  struct Case {
    int hour, minute;
    Duration next;
    bool suitable;
  };
  const Case cases[] = {
      {7, 0, 1h, false},             // before the window: wait for its opening
      {12, 0, 30min, true},          // inside: the interval
      {17, 45, 14h + 15min, true},   // inside, but 17:45 + 30 min is past 18:00: tomorrow
      {17, 30, 30min, true},         // ends exactly at the close: still today
      {18, 30, 13h + 30min, false},  // after the window
      {8, 0, 30min, false},          // the bounds themselves are outside
  };
  for (const Case& c : cases) {
    clock.SetLocal(c.hour, c.minute);
    EXPECT_EQ(t.next(), c.next) << c.hour << ":" << c.minute;
    EXPECT_EQ(t.isNowSuitable(), c.suitable) << c.hour << ":" << c.minute;
  }
  // A shorter interval that still fits before the close stays today.
  scheduleTimerImpl shortInterval(10min, {8, 0}, {18, 0}, settingsWith(clock));
  clock.SetLocal(17, 45);
  EXPECT_EQ(shortInterval.next(), 10min);
}

TEST(SchedulerWindowTest, WindowAcrossMidnightRunsOnceADayAtItsStart) {
  FakeClock clock;
  scheduleTimerImpl t(1h, {22, 0}, {6, 0}, settingsWith(clock));
  struct Case {
    int hour, minute;
    Duration next;
  };
  for (const Case& c : {Case{12, 0, 10h}, Case{23, 0, 23h}, Case{3, 0, 19h}, Case{21, 59, 1min}}) {
    clock.SetLocal(c.hour, c.minute);
    EXPECT_EQ(t.next(), c.next) << c.hour << ":" << c.minute;
    EXPECT_FALSE(t.isNowSuitable()) << c.hour << ":" << c.minute;
  }
}

TEST(SchedulerWindowTest, NoWindowMeansTheIntervalAlways) {
  FakeClock clock;
  scheduleTimerImpl t(20s, {}, {}, settingsWith(clock));
  for (int hour : {0, 7, 23}) {
    clock.SetLocal(hour, 0);
    EXPECT_EQ(t.next(), 20s);
    EXPECT_TRUE(t.isNowSuitable());
  }
}

TEST(SchedulerTest, ScheduleChoosesTheDelay) {
  FakeClock clock;
  auto pendingNear = [](scheduleTimerImpl& t, Duration want) {
    auto p = t.Pending();
    return p && *p <= want && *p > want - 1s;
  };
  {
    scheduleTimerImpl t(30min, {8, 0}, {18, 0}, settingsWith(clock));
    clock.SetLocal(12, 0);
    t.Schedule([] {}, Duration(-1));  // inside the window: soon
    EXPECT_TRUE(pendingNear(t, 1s));
  }
  {
    scheduleTimerImpl t(30min, {8, 0}, {18, 0}, settingsWith(clock));
    clock.SetLocal(7, 0);
    t.Schedule([] {}, Duration(-1));  // outside: the window's opening
    EXPECT_TRUE(pendingNear(t, 1h));
  }
  {
    scheduleTimerImpl t(30min, {8, 0}, {18, 0}, settingsWith(clock));
    clock.SetLocal(12, 0);
    t.Schedule([] {});  // no delay: next()
    EXPECT_TRUE(pendingNear(t, 30min));
  }
  {
    scheduleTimerImpl t(30min, {8, 0}, {18, 0}, settingsWith(clock));
    clock.SetLocal(7, 0);
    t.Schedule([] {}, 2s);  // an explicit delay ignores the window
    EXPECT_TRUE(pendingNear(t, 2s));
  }
}

TEST(SchedulerTest, EarliestRequestWins) {
  scheduleTimerImpl t(20s, {}, {});
  std::atomic<int> ran{0};
  t.SetFunc(2s, [&] { ran = 2; });
  t.SetFunc(1s, [&] { ran = 1; });
  auto p = t.Pending();
  ASSERT_TRUE(p);
  EXPECT_LE(*p, 1s);
  EXPECT_GT(*p, 500ms);
  t.SetFunc(5s, [&] { ran = 5; });  // later than the pending run: dropped
  EXPECT_LE(*t.Pending(), 1s);
  t.Cancel();
  EXPECT_FALSE(t.Pending());

  // The same with short delays, run for real: only the earlier function runs.
  t.Reset();
  std::atomic<int> first{0}, second{0};
  t.SetFunc(300ms, [&] { ++first; });
  t.SetFunc(20ms, [&] { ++second; });
  ASSERT_TRUE(Eventually([&] { return second == 1; }));
  std::this_thread::sleep_for(400ms);  // past the replaced run's moment
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(ran, 0);
}

TEST(SchedulerTest, CancelSilencesRunsUntilReset) {
  scheduleTimerImpl t(20s, {}, {});
  std::atomic<int> ran{0};
  t.SetFunc(1h, [&] { ++ran; });
  t.Cancel();
  EXPECT_FALSE(t.Pending());
  // A run set while cancelled fires but does nothing.
  t.SetFunc(1ms, [&] { ++ran; });
  ASSERT_TRUE(Eventually([&] { return !t.Pending(); }));
  EXPECT_EQ(ran, 0);
  t.Reset();
  t.SetFunc(1ms, [&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran == 1; }));
}

TEST(SchedulerTest, ResetForgetsThePendingMoment) {
  scheduleTimerImpl t(20s, {}, {});
  t.SetFunc(1h, [] {});
  t.Reset();
  t.SetFunc(2h, [] {});  // with no pending moment the later request replaces the earlier one
  EXPECT_GT(*t.Pending(), 1h + 59min);
}

TEST(SchedulerTest, RunsMayScheduleAgainAndDestructionJoins) {
  std::atomic<int> runs{0};
  {
    auto t = NewScheduler(5ms);
    std::function<void()> again = [&] {
      if (++runs < 3) t->Schedule(again);
    };
    t->Schedule(again, 0ms);
    EXPECT_TRUE(Eventually([&] { return runs == 3; }));
    t->SetFunc(1h, [] {});  // pending while destroyed: the destructor does not wait for it
  }
  EXPECT_EQ(runs, 3);
}

TEST(ParseSchedulerTest, GoodTexts) {
  struct Case {
    const char* text;
    hourMinute start, end;
    Duration interval;
  };
  const Case cases[] = {
      {"@scheduler 08:00-18:00 30m", {8, 0}, {18, 0}, 30min},
      {"@scheduler 22:15-06:45 1h", {22, 15}, {6, 45}, 1h},
      {"@scheduler 00:00-00:00 0s", {0, 0}, {0, 0}, 0s},
      {"@scheduler 99:99-00:00 15s", {99, 99}, {0, 0}, 15s},  // no range checks
  };
  for (const Case& c : cases) {
    auto s = parseScheduler(c.text);
    ASSERT_TRUE(s.ok()) << c.text;
    EXPECT_TRUE(s->Start.Equal(c.start)) << c.text;
    EXPECT_TRUE(s->End.Equal(c.end)) << c.text;
    EXPECT_EQ(s->Interval, c.interval) << c.text;
  }
}

TEST(ParseSchedulerTest, BadTexts) {
  for (const char* text :
       {"", "@scheduler 8:00-18:00 30m", "@scheduler 08:00-18:00 30", "@scheduler 08:00-18:00 30d",
        "scheduler 08:00-18:00 30m", "@scheduler 08:00-18:00 30m ", " @scheduler 08:00-18:00 30m",
        "@scheduler 08:00-18:00 -30m", "@scheduler 08:00-18:00 30m\n",
        "@scheduler 08:00-18:00 99999999999999999999h", "@scheduler 08:00-18:00 9999999999h"}) {
    auto s = parseScheduler(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_TRUE(s.error().Is(ErrBadSchedulerFormat)) << text;
    EXPECT_EQ(s.error().String(), "bad format of scheduler");
  }
}

TEST(HourMinuteTest, Compare) {
  EXPECT_TRUE(hourMinute{}.IsEmpty());
  EXPECT_TRUE((hourMinute{7, 59}.Before({8, 0})));
  EXPECT_TRUE((hourMinute{8, 0}.Before({8, 1})));
  EXPECT_FALSE((hourMinute{8, 0}.Before({8, 0})));
  EXPECT_TRUE((hourMinute{8, 0}.Equal({8, 0})));
  EXPECT_EQ((hourMinute{8, 5}.String()), "08:05");
}

}  // namespace
}  // namespace syncagent::core
