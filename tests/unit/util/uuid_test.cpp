/*
 * Checks the text layout of NewUuid's result, then its uniqueness when several threads call it at
 * once.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace syncagent::util {
namespace {

TEST(UuidTest, VersionFourTextForm) {
  std::string a = NewUuid(), b = NewUuid();
  EXPECT_NE(a, b);
  // Stops the test on a wrong length, since the fixed positions below would otherwise be read out
  // of range.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;  // the RFC 4122 variant
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(UuidTest, DistinctAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the results need no lock and are read only after the
  // joins.
  for (auto& out : made) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(NewUuid());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made) all.insert(out.begin(), out.end());
  // The set drops duplicates, so 4 * 500 = 2000 entries remain only if all differ.
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace syncagent::util
