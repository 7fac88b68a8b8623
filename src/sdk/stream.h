// Byte streams used for request and answer bodies: `Reader` (pull, with an optional close) and
// `SeekableReader`, plus a few small implementations (a text in memory, a file by descriptor,
// a reader that stops at a cancelled context).
// Thread-safety: a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace syncagent::sdk {

// The byte-stream interfaces every layer shares.
using Reader = util::Reader;
using SeekableReader = util::SeekableReader;
using StringReader = util::StringReader;

// A regular file opened for reading; closed by Close or the destructor.
class FileReader : public SeekableReader {
 public:
  static util::Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  util::Result<size_t> Read(char* buf, size_t n) override;
  util::Error Seek(int64_t offset) override;
  util::Error Close() override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

// Reads the whole stream into a text (for small answers).
util::Result<std::string> ReadAll(Reader& r);

}  // namespace syncagent::sdk
