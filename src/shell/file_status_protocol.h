// The request lines of the file-status protocol (file_status_manager.h), parsed apart from the
// server so that they can be checked on their own.
#pragma once

#include <string>
#include <string_view>

namespace syncagent::shell {

struct StatusRequest {
  enum class Kind { kFileStatus, kMalformed, kUnknown, kLineBreak };
  Kind kind = Kind::kMalformed;
  std::string_view command;  // the text before the first ":" (kUnknown)
  std::string_view path;     // the text after it (kFileStatus), without line breaks
};

// Parses one line (its "\n" and a "\r" before it may still be there). A line without a ":" or
// with an empty command is malformed; a FILE_STATUS path holding a line break is kLineBreak (it
// could not be answered on one line, and is left unanswered).
StatusRequest ParseStatusRequest(std::string_view line);

// The answer line to a FILE_STATUS request: "FILE_STATUS:<path>:<status>".
std::string StatusLine(std::string_view path, int status);

}  // namespace syncagent::shell
