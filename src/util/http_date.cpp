/*
 * Converts between Unix seconds and the fixed 29-byte HTTP date. Parsing checks length and
 * separators first, which makes the fixed offsets valid, then the names, then the number ranges;
 * only a date that passes them all reaches timegm.
 */
#include "util/http_date.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "util/format.h"

namespace syncagent::util {

namespace {

// The order is that of tm_wday and tm_mon, which index these tables. The entries are literals, so
// data() is terminated as "%s" needs.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number of text[pos, pos+len), or -1 when a byte is no digit.
int digits(std::string_view text, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Century years are leap only when divisible by 400: February has 29 days in 2000 but 28 in 2100.
int daysInMonth(int month, int year) {  // month 0..11
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDaysIn[month];
}

}  // namespace

std::string FormatHttpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
                tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

Result<int64_t> ParseHttpDate(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  const Error refused(Format("not an HTTP date: %q", s));
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return refused;
  }
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return refused;
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month == kMonths.end()) return refused;
  std::tm tm{};
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  int year = digits(s, 12, 4);
  tm.tm_year = year - 1900;
  tm.tm_mday = digits(s, 5, 2);
  tm.tm_hour = digits(s, 17, 2);
  tm.tm_min = digits(s, 20, 2);
  tm.tm_sec = digits(s, 23, 2);
  // The -1 that digits returns for a non-digit lies below each lower bound, so these checks refuse
  // it too. The year is tested before daysInMonth uses it.
  if (year < 1970 || tm.tm_mday < 1 || tm.tm_mday > daysInMonth(tm.tm_mon, year) ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 59) {
    return refused;
  }
  // timegm reads the fields as UTC, whereas mktime would apply the local zone. It would also turn
  // 30 February into a March date, hence the range checks before it.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace syncagent::util
