/*
 * Converts between Unix seconds and the HTTP date text in both directions, then checks that other
 * date forms and out-of-range fields are refused.
 */
#include "util/http_date.h"

#include <gtest/gtest.h>

namespace syncagent::util {
namespace {

TEST(HttpDateTest, FormatAndParseBackAndForth) {
  // The pairs include the epoch itself, a leap day and the last second of a year. For the leap
  // day, 951782400 / 86400 is day 11016; 10957 days lead up to 1 January 2000, and the 59 left
  // over pass January and 28 February days.
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
               {1797256800, "Mon, 14 Dec 2026 14:00:00 GMT"},
               {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
               {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHttpDate(c.seconds), c.text);
    auto back = ParseHttpDate(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().String();
    EXPECT_EQ(*back, c.seconds) << c.text;
  }
}

TEST(HttpDateTest, RefusesOtherFormsAndFieldsOutOfRange) {
  for (const char* bad : {
           "",
           "Mon, 14 Dec 2026 14:00:00 UTC",   // another zone
           "Monday, 14-Dec-26 14:00:00 GMT",  // RFC 850
           "Mon, 14-Dec-2026 14:00:00 GMT",   // dashes
           "Mon, 14 Dez 2026 14:00:00 GMT",   // unknown month
           "Mo., 14 Dec 2026 14:00:00 GMT",   // unknown day
           "Mon, 32 Jan 2026 14:00:00 GMT",   // day 32
           "Sat, 29 Feb 2025 00:00:00 GMT",   // no leap year
           "Mon, 14 Dec 2026 24:00:00 GMT",   // hour 24
           "Mon, 14 Dec 2026 14:60:00 GMT",   // minute 60
           "Mon, 14 Dec 2026 14:00:60 GMT",   // second 60
           "Mon, 14 Dec 1969 14:00:00 GMT",   // before 1970
           "Mon, 1a Dec 2026 14:00:00 GMT",   // not a number
       }) {
    auto r = ParseHttpDate(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // The error quotes the refused input, so a caller can log it as it is.
  EXPECT_EQ(ParseHttpDate("x").error().String(), "not an HTTP date: \"x\"");
}

}  // namespace
}  // namespace syncagent::util
