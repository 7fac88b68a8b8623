// Callback shapes and the byte-reader interface shared by the file-system adapters.
// Failures: a FileReader or FileStream gives the errors of the file it reads.
// Thread-safety: none of its own; see each implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/file.h"
#include "util/context.h"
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

// A seekable reader over an open local file (an upload's source) that fails with the context's
// error once the context has ended. The file must outlive the stream.
class FileStream final : public util::SeekableReader {
 public:
  FileStream(util::Context ctx, platform::File& file) : ctx_(std::move(ctx)), file_(file) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (util::Error err = ctx_.Err(); !err.ok()) return err;
    return file_.Read(buf, n);
  }
  util::Error Seek(int64_t offset) override {
    auto at = file_.Seek(offset, platform::Whence::kStart);
    return at.ok() ? util::Error() : at.error();
  }

 private:
  util::Context ctx_;
  platform::File& file_;
};

}  // namespace syncagent::fs
