// Coded errors of the executor and the cleaning of service addresses.
#include <vector>

#include "api/executor.h"
#include "i18n/i18n.h"
#include "util/format.h"
#include "util/url.h"

namespace syncagent::api {

using util::Error;
using util::Format;

// The base class is initialised before the members, so `err` is still whole when its text and rep
// are read here; only afterwards is it moved into err_.
CodedError::CodedError(Error err, int code)
    : ErrorRep(Format("err-code: %v, err: %v", code, err), err.rep()),
      err_(std::move(err)),
      code_(code) {}

Error NewCodedError(Error err, int code) {
  return Error(std::make_shared<CodedError>(std::move(err), code));
}

Error NotInitError() { return NewCodedError(Error(i18n::Tr("未初始化")), codeNotInit); }

namespace {

// Lexical cleaning of a URL path: repeated slashes collapsed, "." and ".." resolved, no
// trailing slash, "." for an empty path.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to and including p.size() handles the part after the last slash; the step to j + 1
  // then ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    // ".." removes the part before it. At the top of a rooted path it is dropped, in a relative
    // path it is kept: "/a/../../b" gives "/b", "a/../../b" gives "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool validHost(std::string_view authority) {
  // userinfo@host:port; the port, when given, must be digits.
  size_t at = authority.rfind('@');
  // The last "@" ends the userinfo, so an "@" inside a password does not cut the host short.
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The colons of a bracketed IPv6 address are not port separators, so only what follows "]" is
  // examined: "[::1]" and "[::1]:8080" pass, "[::1]x" does not.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
    return host.find_first_not_of("0123456789", 1) == std::string_view::npos;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      host.find_first_not_of("0123456789", colon + 1) != std::string_view::npos)
    return false;
  for (char c : host.substr(0, colon))
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}')
      return false;
  return true;
}

}  // namespace

util::Result<std::string> ScrutinizeEndpoint(std::string_view endpoint) {
  std::string text(endpoint);
  if (text.rfind("http", 0) != 0) text = "http://" + text;
  // Captures `text` by reference, so the message shows the address with the scheme already added.
  auto bad = [&] { return Error(Format(i18n::Tr("服务地址格式错误: %v"), text)); };
  // The unsigned type matters: as signed chars, UTF-8 bytes above 0x7f would be negative and be
  // refused as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return bad();
  // Split off the fragment and the query, which are kept as they are.
  size_t cut = text.find_first_of("?#");
  std::string rest = cut == std::string::npos ? text : text.substr(0, cut);
  std::string tail = cut == std::string::npos ? "" : text.substr(cut);
  std::string prefix;
  std::string path = rest;
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    size_t hostStart = scheme + 3;
    size_t slash = rest.find('/', hostStart);
    std::string authority =
        rest.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    if (!validHost(authority)) return bad();
    prefix = rest.substr(0, hostStart) + authority;
    path = slash == std::string::npos ? "" : rest.substr(slash);
  }
  // Used only as a check; the unescaped result is dropped and the address keeps its percent
  // escapes.
  if (!util::PathUnescape(text).ok()) return bad();  // a "%" without two hex digits
  std::string cleaned = cleanPath(path);
  if (!prefix.empty() && cleaned.front() != '/') cleaned = "/" + cleaned;
  return prefix + cleaned + tail;
}

}  // namespace syncagent::api
