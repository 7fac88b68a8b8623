// Speed limiting of transfer bodies: a token bucket per direction that hands out bytes at the
// configured rate (0 = unlimited, at no cost), and readers that take from it before every read.
// Every body is wrapped, limited or not, so that a limit set while a transfer runs applies to it
// from its next read; the readers also count the bytes that went through each direction.
//
// Thread-safe: one bucket is shared by every transfer of its direction; `Take` holds the bucket's
// lock while it waits, so the limit is the total of all transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "sdk/stream.h"

namespace syncagent::sdk {

class TokenBucket {
 public:
  virtual ~TokenBucket() = default;
  // The new limit is applied by the next Take, which starts from an empty bucket.
  virtual void SetLimit(uint64_t limit) = 0;
  // Grants min(want, limit) bytes, waiting in steps of a millisecond until they have accrued.
  virtual uint64_t Take(uint64_t want) = 0;
};

// Time source of a bucket, replaceable in tests: the current time in nanoseconds since the Unix
// epoch, and a sleep.
struct BucketClock {
  std::function<int64_t()> Now;
  std::function<void(std::chrono::nanoseconds)> Sleep;
  static BucketClock System();
};

std::unique_ptr<TokenBucket> NewTokenBucket(uint64_t limit,
                                            BucketClock clock = BucketClock::System());

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// One direction.
class DirectionLimiter {
 public:
  DirectionLimiter(uint64_t maxSpeed, BucketClock clock);
  void SetLimit(uint64_t limit);
  uint64_t MaxSpeed() const { return maxSpeed_.load(); }
  // A reader over `r` that follows the limit in force at each read (none for no reader).
  std::shared_ptr<Reader> WrapReader(std::shared_ptr<Reader> r);
  uint64_t Take(uint64_t want) { return bucket_->Take(want); }
  void Count(uint64_t n) { transferred_ += n; }
  uint64_t Transferred() const { return transferred_.load(); }

 private:
  std::atomic<uint64_t> maxSpeed_;
  std::atomic<uint64_t> transferred_{0};
  std::unique_ptr<TokenBucket> bucket_;
};

// Both directions of one client.
class SpeedLimiter {
 public:
  virtual ~SpeedLimiter() = default;
  virtual void SetLimit(uint64_t uploadLimit, uint64_t downloadLimit) = 0;
  virtual std::shared_ptr<Reader> WrapUploadReader(std::shared_ptr<Reader> r) = 0;
  virtual std::shared_ptr<Reader> WrapDownloadReader(std::shared_ptr<Reader> r) = 0;
  virtual uint64_t UploadLimit() const = 0;
  virtual uint64_t DownloadLimit() const = 0;
  // The bytes read through the wrapped readers of each direction so far.
  virtual uint64_t UploadedBytes() const = 0;
  virtual uint64_t DownloadedBytes() const = 0;
};

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(uint64_t uploadLimit, uint64_t downloadLimit,
                                              BucketClock clock = BucketClock::System());

}  // namespace syncagent::sdk
