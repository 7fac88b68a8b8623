// Callback shapes and the byte-reader interface shared by the file-system adapters.
// Failures: a FileReader gives the errors of the file it reads.
// Thread-safety: none of its own; see each implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/file.h"
#include "util/error.h"
#include "util/io.h"

namespace syncagent::fs {

// Progress of reading or transferring a file: its total size, the bytes done so far and the bytes
// of the latest step.
using IOCallback = std::function<void(int64_t total, int64_t done, int64_t delta)>;
// Receives a translated progress text.
using ProgressFunc = std::function<void(const std::string& message)>;

// A source of bytes (the stream interface every layer shares).
using Reader = util::Reader;

// Reads an open local file from its current offset. The file must outlive the reader.
class FileReader final : public Reader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  util::Result<size_t> Read(char* buf, size_t n) override { return file_.Read(buf, n); }

 private:
  platform::File& file_;
};

}  // namespace syncagent::fs
