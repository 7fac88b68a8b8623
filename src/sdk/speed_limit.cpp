#include "sdk/speed_limit.h"

#include <algorithm>
#include <thread>

namespace syncagent::sdk {

namespace {

class TokenBucketImpl : public TokenBucket {
 public:
  TokenBucketImpl(uint64_t limit, BucketClock clock) : max_(limit), clock_(std::move(clock)) {}

  // Only notes the new limit; the next Take applies it. Take holds the lock while it sleeps, so
  // this call can wait for it.
  void SetLimit(uint64_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    newMax_ = limit;
  }

  // Blocks until the whole request is granted and returns its size, which is at most one second's
  // worth: with a limit of 1000, Take(4096) returns 1000.
  uint64_t Take(uint64_t want) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (newMax_ != 0) {
      max_ = newMax_;
      // Tokens saved under the old rate are dropped.
      balance_ = 0;
      newMax_ = 0;
    }
    want = std::min(want, max_);
    uint64_t taken = 0;
    for (;;) {
      int64_t elapsedMs = (clock_.Now() - lastTime_) / 1000000;
      // The limit is per second and the time in milliseconds: 2000 over 5 ms gives 10 tokens.
      double accrued = static_cast<double>(max_) / 1000.0 * static_cast<double>(elapsedMs);
      // Converting a double too large for uint64_t is undefined, so it is capped first.
      uint64_t add =
          accrued >= static_cast<double>(kUnlimited) ? kUnlimited : static_cast<uint64_t>(accrued);
      // Compares with the free room instead of adding first, so the sum cannot overflow. With max
      // 1000, balance 900 and 200 new tokens the bucket is just full.
      balance_ = add >= max_ - std::min(balance_, max_) ? max_ : balance_ + add;
      // Only the whole milliseconds counted move the refill time on: the rest of a millisecond
      // (a sleep always lasts a little longer than asked) counts at the next refill, so the
      // rate holds.
      lastTime_ += elapsedMs * 1000000;
      if (balance_ >= want) break;
      // Takes what is there and waits for the rest; the sum returned at the end is the capped
      // request.
      taken += balance_;
      want -= balance_;
      balance_ = 0;
      clock_.Sleep(std::chrono::milliseconds(1));
    }
    balance_ -= want;
    return want + taken;
  }

 private:
  std::mutex mu_;
  uint64_t max_;          // guarded by mu_
  uint64_t newMax_ = 0;   // guarded by mu_
  uint64_t balance_ = 0;  // guarded by mu_
  // Starting at 0 makes the first refill span the time since the epoch on the system clock, so the
  // bucket begins full.
  int64_t lastTime_ = 0;  // guarded by mu_
  BucketClock clock_;
};

// In the bucket a pending limit of 0 means no change, so it cannot also mean unlimited.
uint64_t bucketLimit(uint64_t limit) { return limit == 0 ? kUnlimited : limit; }

class SpeedLimitReader : public Reader {
 public:
  SpeedLimitReader(DirectionLimiter* limiter, std::shared_ptr<Reader> r)
      : limiter_(limiter), reader_(std::move(r)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (limiter_->MaxSpeed() != 0 && n != 0) n = static_cast<size_t>(limiter_->Take(n));
    auto r = reader_->Read(buf, n);
    if (r.ok()) limiter_->Count(*r);
    return r;
  }
  util::Error Close() override { return reader_->Close(); }

 private:
  DirectionLimiter* limiter_;  // owned by the SpeedLimiter, which outlives its readers' use
  std::shared_ptr<Reader> reader_;
};

class SpeedLimiterImpl : public SpeedLimiter,
                         public std::enable_shared_from_this<SpeedLimiterImpl> {
 public:
  SpeedLimiterImpl(uint64_t up, uint64_t down, const BucketClock& clock)
      : upload_(up, clock), download_(down, clock) {}
  void SetLimit(uint64_t up, uint64_t down) override {
    upload_.SetLimit(up);
    download_.SetLimit(down);
  }
  std::shared_ptr<Reader> WrapUploadReader(std::shared_ptr<Reader> r) override {
    return keepAlive(upload_.WrapReader(std::move(r)));
  }
  std::shared_ptr<Reader> WrapDownloadReader(std::shared_ptr<Reader> r) override {
    return keepAlive(download_.WrapReader(std::move(r)));
  }
  uint64_t UploadLimit() const override { return upload_.MaxSpeed(); }
  uint64_t DownloadLimit() const override { return download_.MaxSpeed(); }
  uint64_t UploadedBytes() const override { return upload_.Transferred(); }
  uint64_t DownloadedBytes() const override { return download_.Transferred(); }

 private:
  // A wrapped reader keeps the limiter alive through an aliasing pointer.
  std::shared_ptr<Reader> keepAlive(std::shared_ptr<Reader> r) {
    if (!r) return r;
    // Requires that a shared_ptr owns the limiter, which NewSpeedLimiter ensures.
    auto self = shared_from_this();
    // The reader has a raw pointer into the limiter, so the pair holds both; its members are
    // destroyed in reverse order, the reader's share first.
    auto holder =
        std::make_shared<std::pair<std::shared_ptr<SpeedLimiterImpl>, std::shared_ptr<Reader>>>(
            self, r);
    return std::shared_ptr<Reader>(holder, holder->second.get());
  }
  DirectionLimiter upload_;
  DirectionLimiter download_;
};

}  // namespace

BucketClock BucketClock::System() {
  return BucketClock{[] {
                       return std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                           .count();
                     },
                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

std::unique_ptr<TokenBucket> NewTokenBucket(uint64_t limit, BucketClock clock) {
  return std::make_unique<TokenBucketImpl>(limit, std::move(clock));
}

DirectionLimiter::DirectionLimiter(uint64_t maxSpeed, BucketClock clock)
    : maxSpeed_(maxSpeed), bucket_(NewTokenBucket(bucketLimit(maxSpeed), std::move(clock))) {}

void DirectionLimiter::SetLimit(uint64_t limit) {
  maxSpeed_ = limit;
  bucket_->SetLimit(bucketLimit(limit));
}

std::shared_ptr<Reader> DirectionLimiter::WrapReader(std::shared_ptr<Reader> r) {
  if (!r) return r;
  return std::make_shared<SpeedLimitReader>(this, std::move(r));
}

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(uint64_t uploadLimit, uint64_t downloadLimit,
                                              BucketClock clock) {
  return std::make_shared<SpeedLimiterImpl>(uploadLimit, downloadLimit, clock);
}

}  // namespace syncagent::sdk
