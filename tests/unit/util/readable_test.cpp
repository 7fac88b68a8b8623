/*
 * Runs a table of byte counts through ToReadable and compares the text, with most rows set around
 * the unit boundaries.
 */
#include "util/readable.h"

#include <gtest/gtest.h>

namespace syncagent::util {
namespace {

TEST(ToReadableTest, Table) {
  constexpr int64_t KiB = 1024, MiB = 1024 * 1024;
  // Kilobytes are cut, not rounded: 1536 / 1024 = 1.5 gives "1 KB", and MiB - 1 stays at 1023.
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 Byte"},          {1023, "1023 Byte"},
      {1024, "1 KB"},         {1536, "1 KB"},
      {MiB - 1, "1023 KB"},   {MiB, "1 MB"},
      {MiB + 1, "1 MB"},  // kilobyte precision: still a whole megabyte
      {MiB + KiB, "1.00 MB"}, {MiB + MiB / 2, "1.50 MB"},
      {2 * MiB, "2 MB"},      {5 * 1024 * MiB, "5120 MB"},
      {-1536, "-1 KB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToReadable(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace syncagent::util
