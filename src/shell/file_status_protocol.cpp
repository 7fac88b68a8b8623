#include "shell/file_status_protocol.h"

namespace syncagent::shell {

namespace {

constexpr std::string_view kFileStatus = "FILE_STATUS";

std::string_view strip(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

StatusRequest ParseStatusRequest(std::string_view raw) {
  StatusRequest r;
  std::string_view line = strip(strip(raw, '\n'), '\r');
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return r;
  r.command = line.substr(0, colon);
  if (r.command != kFileStatus) {
    r.kind = StatusRequest::Kind::kUnknown;
    return r;
  }
  std::string_view param = line.substr(colon + 1);
  if (param.find_first_of("\r\n") != std::string_view::npos) {
    r.kind = StatusRequest::Kind::kLineBreak;
    return r;
  }
  r.kind = StatusRequest::Kind::kFileStatus;
  r.path = param;
  return r;
}

std::string StatusLine(std::string_view path, int status) {
  std::string out(kFileStatus);
  out += ':';
  out += path;
  out += ':';
  out += std::to_string(status);
  return out;
}

}  // namespace syncagent::shell
