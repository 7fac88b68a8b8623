#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

#include "util/context.h"

namespace syncagent::util {
namespace {

const Error ErrSample = Error::Sentinel("sample");

TEST(ErrorTest, WrapKeepsCauseAndBuildsText) {
  Error inner = Error::Wrap("open", ErrSample);
  Error outer = Error::Wrap("sync", inner);
  EXPECT_EQ(outer.Message(), "sync: open: sample");
  EXPECT_TRUE(outer.Is(ErrSample));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error::Sentinel("sample")));  // same text, other identity
  EXPECT_TRUE(Error::Wrap("x", Error()).ok());            // wrapping success is success
}

TEST(ErrorTest, ErrnoSurvivesWrapping) {
  Error e = Error::Wrap("connect", ErrnoError("socket", ECONNREFUSED));
  EXPECT_EQ(ErrnoOf(e), ECONNREFUSED);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = ErrSample;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrSample));
  EXPECT_EQ(bad.value_or(9), 9);
}

TEST(ErrorDeathTest, MisusedResultStopsTheProcess) {
  // A success error never makes a Result, and a failed Result has no value to read.
  EXPECT_EXIT({ Result<int> empty = Error(); }, testing::ExitedWithCode(255), "断言出错");
  Result<int> bad = ErrSample;
  EXPECT_EXIT({ (void)*bad; }, testing::ExitedWithCode(255), "断言出错.*sample");
  EXPECT_EXIT({ (void)bad.value(); }, testing::ExitedWithCode(255), "断言出错");
}

TEST(ErrorTest, OneReadingOfSuccess) {
  // Neither type converts to bool, so `if (err)` cannot be written by mistake.
  static_assert(!std::is_constructible_v<bool, Error>);
  static_assert(!std::is_constructible_v<bool, Result<int>>);
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(Error("x").ok());
  EXPECT_FALSE(Error::Wrap("ctx", ErrSample).ok());
  EXPECT_TRUE(Error::Wrap("ctx", Error()).ok());
}

TEST(ContextTest, CancelReachesDescendantsNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  int fired = 0;
  grandchild.OnDone([&] { ++fired; });
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(fired, 1);
  child.Cancel();
  EXPECT_EQ(fired, 1);
  // A child of an ended context is born ended, and a late callback runs at once.
  Context late = child.WithCancel();
  EXPECT_TRUE(late.Done());
  late.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(ContextTest, DeadlineEndsWaitsAndIsInherited) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  Context child = ctx.WithCancel();
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_FALSE(Context::Background().WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace syncagent::util
