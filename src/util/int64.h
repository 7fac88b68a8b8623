// Int64: a 64-bit counter read and changed only with atomic operations.
// Thread-safe and lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace syncagent::util {

class Int64 {
 public:
  explicit Int64(int64_t initial = 0) : number_(initial) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  // Each change returns the counter's new value.
  int64_t Add(int64_t d) { return number_.fetch_add(d) + d; }
  int64_t Subtract(int64_t d) { return Add(-d); }
  int64_t AddOne() { return Add(1); }
  int64_t SubtractOne() { return Add(-1); }
  int64_t Get() const { return number_.load(); }

 private:
  std::atomic<int64_t> number_;
};

}  // namespace syncagent::util
