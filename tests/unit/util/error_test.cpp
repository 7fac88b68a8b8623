#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>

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

}  // namespace
}  // namespace syncagent::util
