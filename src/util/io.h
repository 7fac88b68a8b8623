// Byte streams shared by every layer: `Reader` (pull; 0 bytes means the end), `SeekableReader`,
// `Writer`, and small in-memory implementations.
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>

#include "util/error.h"

namespace syncagent::util {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases what the stream holds; closing twice does nothing.
  virtual Error Close() { return {}; }
};

class SeekableReader : public Reader {
 public:
  // Positions the next read at `offset` bytes from the start.
  virtual Error Seek(int64_t offset) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `n` bytes or fails.
  virtual Error Write(const char* buf, size_t n) = 0;
};

// A text held in memory.
class StringReader : public SeekableReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = pos_ >= data_.size() ? 0 : std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  Error Seek(int64_t offset) override {
    if (offset < 0) return Error("seek before the start");
    pos_ = static_cast<size_t>(offset);
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects everything written into a text.
class StringWriter : public Writer {
 public:
  Error Write(const char* buf, size_t n) override {
    data_.append(buf, n);
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Reads `r` until `buf` is full or the stream ends; the number of bytes read.
inline Result<size_t> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k.ok()) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

}  // namespace syncagent::util
