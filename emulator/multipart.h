// Streaming parser of a multipart/form-data body holding one part: feeds the part's content to
// a sink as it arrives and keeps at most one read buffer plus the delimiter in memory.
// Thread-safe: one parser per request.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace syncagent::emulator {

class MultipartParser {
 public:
  using Sink = std::function<util::Error(const char*, size_t)>;
  MultipartParser(std::string boundary, Sink sink);
  // Feeds the next bytes of the body.
  util::Error Feed(const char* data, size_t n);
  // The body has ended: an error unless the closing delimiter was seen.
  util::Error Finish();
  const std::string& PartHeaders() const { return headers_; }

  // The boundary parameter of a Content-Type value, or "".
  static std::string BoundaryOf(std::string_view contentType);

 private:
  enum class State { Preamble, Headers, Content, AfterDelimiter, Done };
  util::Error process();

  std::string delimiter_;  // CR LF "--" boundary
  Sink sink_;
  std::string pending_;
  std::string headers_;
  State state_ = State::Preamble;
  bool opening_ = false;  // the delimiter just read is the first one
};

}  // namespace syncagent::emulator
