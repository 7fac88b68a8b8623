// The streamed multipart/form-data body of a direct upload (internal to the sdk and its tests):
// the opening part text, the file content, the closing text. Every read first checks the
// cancellation signal.
// Thread-safety: used by one thread.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "sdk/stream.h"
#include "util/context.h"

namespace syncagent::sdk {

class FileMultipart : public Reader {
 public:
  // `dashBoundary` is the delimiter as written in the body (ten "-" and 60 hex digits).
  FileMultipart(util::Context ctx, std::shared_ptr<Reader> content, std::string dashBoundary,
                int64_t fileSize);
  util::Result<size_t> Read(char* buf, size_t n) override;
  int64_t Length() const { return length_; }

 private:
  util::Context ctx_;
  std::shared_ptr<Reader> content_;
  std::string boundary_;
  std::string opening_;
  std::string closing_;
  int64_t length_ = 0;
  int stat_ = 0;
  size_t pos_ = 0;
};

// Ten "-" followed by 60 lower-case hex digits from a strong random source.
util::Result<std::string> NewUploadBoundary();

}  // namespace syncagent::sdk
