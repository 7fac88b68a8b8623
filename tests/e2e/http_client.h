// A tiny blocking HTTP/1.1 client for tests: one request per connection ("Connection: close"),
// with a time limit on every socket operation. Also sends raw bytes for malformed-request tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/text_case.h"

namespace syncagent::testing {

struct HttpResult {
  bool ok = false;  // a complete response was read
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{long(timeout.count() / 1000), long((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `raw` and reads until the server closes the connection or the time limit passes.
// Returns what was read; `sent` tells whether every byte could be sent.
// With `untilHeaders`, stops reading once a complete header block has arrived (for replies on
// connections the server keeps open, such as a websocket upgrade).
inline std::string RawExchange(uint16_t port, const std::string& raw,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5),
                               bool* sent = nullptr, bool untilHeaders = false) {
  int fd = ConnectLoopback(port, timeout);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  if (sent) *sent = off == raw.size();
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (untilHeaders && out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

// Parses one response from `raw` (status line, headers, Content-Length body).
inline HttpResult ParseResponse(const std::string& raw) {
  HttpResult r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
  size_t sp = raw.find(' ');
  r.status = std::atoi(raw.c_str() + sp + 1);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = util::AsciiLower(line.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = eol + 2;
  }
  size_t length = r.HasHeader("content-length") ? std::stoul(r.Header("content-length")) : 0;
  if (raw.size() < end + 4 + length) return r;
  r.body = raw.substr(end + 4, length);
  r.ok = true;
  return r;
}

// One request. `headers` are sent as given; Host is added unless `headers` has one.
inline HttpResult Request(uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (util::AsciiEqualFold(k, "host")) hasHost = true;
    raw += k + ": " + v + "\r\n";
  }
  if (!hasHost) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST") {
    raw += "Content-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "Connection: close\r\n\r\n" + body;
  return ParseResponse(RawExchange(port, raw, timeout));
}

// A port that was free a moment ago (bound to port 0 and released).
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace syncagent::testing
