#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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
  EXPECT_FALSE(Error::Wrap("x", Error()));            // wrapping success is success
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
  Result<int> empty = Error();  // an empty error never makes a successful Result
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace syncagent::util
