/*
 * Splits a one-part form body arriving in arbitrary chunks, using a state machine over a buffer of
 * bytes not yet consumed. Feed appends to the buffer and process() advances until it needs more
 * input, passing content to the sink as it becomes certain. The caller must call Finish after the
 * last chunk, since only that reports a body cut short.
 */
#include "multipart.h"

#include "util/text_case.h"

namespace syncagent::emulator {

using util::Error;

namespace {
constexpr size_t kMaxPartHeaders = 8 * 1024;
constexpr size_t kMaxPreamble = 8 * 1024;
}  // namespace

// The buffer starts with CR LF because the first delimiter may open the body with no line break
// before it, while delimiter_ includes one.
MultipartParser::MultipartParser(std::string boundary, Sink sink)
    : delimiter_("\r\n--" + boundary), sink_(std::move(sink)), pending_("\r\n") {}

std::string MultipartParser::BoundaryOf(std::string_view contentType) {
  // The lower-cased copy is only for searching; the value is cut from the original because
  // boundaries are case-sensitive.
  std::string lower = util::AsciiLower(contentType);
  if (lower.rfind("multipart/form-data", 0) != 0) return "";
  auto pos = lower.find("boundary=");
  if (pos == std::string::npos) return "";
  std::string b(contentType.substr(pos + 9));
  if (auto semi = b.find(';'); semi != std::string::npos) b = b.substr(0, semi);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty() || b.size() > 200) return "";
  return b;
}

Error MultipartParser::Feed(const char* data, size_t n) {
  if (state_ == State::Done) return {};  // the epilogue is ignored
  pending_.append(data, n);
  return process();
}

Error MultipartParser::process() {
  for (;;) {
    switch (state_) {
      case State::Preamble: {
        auto pos = pending_.find(delimiter_);
        if (pos == std::string::npos) {
          if (pending_.size() > kMaxPreamble) return Error("no multipart delimiter");
          return {};
        }
        pending_.erase(0, pos + delimiter_.size());
        state_ = State::AfterDelimiter;
        opening_ = true;
        break;
      }
      case State::AfterDelimiter: {
        // The two bytes after a delimiter decide between its closing and opening forms and may
        // arrive in a later chunk.
        if (pending_.size() < 2) return {};
        bool opening = opening_;
        opening_ = false;
        if (pending_.compare(0, 2, "--") == 0) {
          if (opening) return Error("multipart body without a part");
          state_ = State::Done;
          pending_.clear();
          return {};
        }
        if (pending_.compare(0, 2, "\r\n") != 0) return Error("malformed multipart delimiter");
        // A second opening delimiter is refused, so the sink receives the content of one part
        // only.
        if (!opening) return Error("more than one part in the multipart body");
        pending_.erase(0, 2);
        headers_.clear();
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > kMaxPartHeaders) return Error("part headers too long");
          return {};
        }
        headers_ = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        if (util::AsciiLower(headers_).find("content-disposition:") == std::string::npos) {
          return Error("part without Content-Disposition");
        }
        state_ = State::Content;
        break;
      }
      case State::Content: {
        auto pos = pending_.find(delimiter_);
        if (pos == std::string::npos) {
          if (pending_.size() >= delimiter_.size()) {
            // The tail could be the start of a delimiter, so one byte less than its length is held
            // back. With a 10-byte delimiter and 25 bytes pending, 16 go to the sink and 9 stay.
            size_t keep = delimiter_.size() - 1;
            size_t give = pending_.size() - keep;
            if (auto e = sink_(pending_.data(), give); !e.ok()) return e;
            pending_.erase(0, give);
          }
          return {};
        }
        // For an empty part pos is 0, and the sink is still called, with length 0.
        if (auto e = sink_(pending_.data(), pos); !e.ok()) return e;
        pending_.erase(0, pos + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::Done:
        return {};
    }
  }
}

Error MultipartParser::Finish() {
  if (state_ != State::Done) return Error("multipart body ended early");
  return {};
}

}  // namespace syncagent::emulator
