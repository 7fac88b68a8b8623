/*
 * Compares formatted text with fixed expectations for each supported verb, for width and
 * precision, and for calls whose arguments do not fit the format. The texts are produced while the
 * table is built, and the loop then compares them.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "util/error.h"

namespace syncagent::util {
namespace {

struct Point {
  int x, y;
  // %v takes its text from String and %+v from PlusString; the two differ here so that a mix-up
  // shows.
  std::string String() const { return Format("{%v %v}", x, y); }
  std::string PlusString() const { return Format("{X:%v Y:%v}", x, y); }
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // A missing, surplus or mismatched argument leaves a %! marker in the text instead of failing
  // the call. The sum 1.005 + 1 is stored slightly below 2.005, hence "2.00", and a char prints as
  // its number.
  const std::vector<Case> cases = {
      {Format("%v|%v|%v", 42, "text", true), "42|text|true"},
      {Format("%d %d", -7, uint64_t{18446744073709551615ull}), "-7 18446744073709551615"},
      {Format("%s", std::string("abc")), "abc"},
      {Format("%x %X", 255, 255), "ff FF"},
      {Format("%x", std::string("\x01\xab")), "01ab"},
      {Format("%.2f", 1.005 + 1), "2.00"},
      {Format("%.2f", 1.5), "1.50"},
      {Format("%v%%", 50), "50%"},
      {Format("%v", 0.1), "0.1"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 1e-5), "1e-05"},
      {Format("%7d|%-4d|%04d", 12, 3, 5), "     12|3   |0005"},
      {Format("%q", "a\"b"), "\"a\\\"b\""},
      {Format("%v %+v", Point{1, 2}, Point{1, 2}), "{1 2} {X:1 Y:2}"},
      {Format("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Format("%v", Error("boom")), "boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("%v", std::optional<int>()), "<nil>"},
      {Format("%v and %v", 1), "1 and %!v(MISSING)"},
      {Format("%v", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("100%"), "100%!(NOVERB)"},
      {Format("%v", 'a'), "97"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, JoinValuesSeparatesEveryOperand) {
  // The empty string still has a separator on each side, which gives the two spaces before "true".
  EXPECT_EQ(JoinValues("a", 1, "", true), "a 1  true");
  EXPECT_EQ(JoinValues(), "");
}

}  // namespace
}  // namespace syncagent::util
