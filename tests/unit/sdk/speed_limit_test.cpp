// Token buckets on a simulated clock, and the limiter's wrapping rules.
#include "sdk/speed_limit.h"

#include <gtest/gtest.h>

namespace syncagent::sdk {
namespace {

struct FakeClock {
  int64_t now = 1'000'000'000'000;
  int64_t slept = 0;
  int64_t overshoot = 0;  // every sleep lasts this much longer than asked
  BucketClock Clock() {
    return BucketClock{[this] { return now; },
                       [this](std::chrono::nanoseconds d) {
                         now += d.count() + overshoot;
                         slept += d.count() + overshoot;
                       }};
  }
};

TEST(TokenBucket, GrantsAtMostTheLimitAndStartsFull) {
  FakeClock clock;
  auto b = NewTokenBucket(100000, clock.Clock());
  EXPECT_EQ(b->Take(32768), 32768u);
  EXPECT_EQ(clock.slept, 0);
  EXPECT_EQ(b->Take(200000), 100000u);  // waits for the rest of the second
  EXPECT_GT(clock.slept, 0);
}

TEST(TokenBucket, HoldsTheRateOverTenSeconds) {
  // Sleeps that overshoot by 0.3 ms must not slow the rate down.
  for (int64_t overshoot : {0, 300000}) {
    FakeClock clock;
    clock.overshoot = overshoot;
    auto b = NewTokenBucket(100000, clock.Clock());
    int64_t start = clock.now;
    uint64_t passed = 0;
    while (clock.now - start < 10'000'000'000) passed += b->Take(32768);
    // One second's worth was there at the start.
    EXPECT_NEAR(static_cast<double>(passed), 1100000.0, 40000.0) << overshoot;
  }
}

TEST(TokenBucket, NewLimitAppliesAtNextTakeFromEmpty) {
  FakeClock clock;
  auto b = NewTokenBucket(50000, clock.Clock());
  EXPECT_EQ(b->Take(50000), 50000u);
  b->SetLimit(20000);
  int64_t before = clock.slept;
  EXPECT_EQ(b->Take(20000), 20000u);
  // Starting from an empty bucket, 20000 bytes at 20000/s take about a second.
  EXPECT_NEAR(static_cast<double>(clock.slept - before), 1e9, 5e6);
}

class CountingReader : public Reader {
 public:
  util::Result<size_t> Read(char*, size_t n) override {
    last = n;
    return n;
  }
  size_t last = 0;
};

TEST(SpeedLimiter, ABodyStartedUnlimitedFollowsALimitSetLaterAndIsCounted) {
  FakeClock clock;
  auto limiter = NewSpeedLimiter(0, 0, clock.Clock());
  auto raw = std::make_shared<CountingReader>();
  EXPECT_EQ(limiter->WrapUploadReader(nullptr), nullptr);
  auto wrapped = limiter->WrapUploadReader(raw);
  char buf[1];
  std::vector<char> big(200000);
  ASSERT_TRUE(wrapped->Read(big.data(), big.size()).ok());
  EXPECT_EQ(raw->last, big.size()) << "unlimited";

  limiter->SetLimit(50000, 0);  // while the body is being read
  ASSERT_TRUE(wrapped->Read(big.data(), big.size()).ok());
  EXPECT_EQ(raw->last, 50000u);
  EXPECT_EQ(limiter->UploadedBytes(), big.size() + 50000u);
  EXPECT_EQ(limiter->DownloadedBytes(), 0u);

  limiter->SetLimit(0, 0);  // unlimited from the next read on, without a wait
  int64_t before = clock.slept;
  ASSERT_TRUE(wrapped->Read(big.data(), big.size()).ok());
  EXPECT_EQ(raw->last, big.size());
  EXPECT_EQ(clock.slept, before);
  (void)buf;
}

}  // namespace
}  // namespace syncagent::sdk
