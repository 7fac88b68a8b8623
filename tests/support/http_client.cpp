/*
 * A small blocking HTTP/1.1 client for the loopback interface, written on plain sockets.
 * SendRequest composes the request text, RawExchange sends it on a connection of its own and
 * collects the answer, and ParseResponse splits that into status, headers and body. Reading stops
 * when the peer closes, not at Content-Length, so SendRequest asks for "Connection: close";
 * otherwise a kept-alive connection would hold the call until the timeout.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace syncagent::testsupport {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// With exceptions turned off, a body that is not JSON gives a discarded value; it is no object, so
// Code() returns -1 and Content() null.
Json Response::Envelope() const { return Json::parse(body, nullptr, false); }

int64_t Response::Code() const {
  Json e = Envelope();
  return e.is_object() && e.contains("Code") && e["Code"].is_number_integer()
             ? e["Code"].get<int64_t>()
             : -1;
}

Json Response::Content() const {
  Json e = Envelope();
  return e.is_object() && e.contains("Content") ? e["Content"] : Json();
}

int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 1500 ms becomes 1 s and 500000 us. The limits apply to each socket call, not to the whole
  // exchange, and are set before connect because on Linux the send timeout bounds that too.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(uint16_t port, const std::string& raw, std::chrono::milliseconds timeout,
                        bool* sent, bool untilHeaders) {
  int fd = ConnectLoopback(port, timeout);
  if (fd < 0) {
    if (sent != nullptr) *sent = false;
    return "";
  }
  size_t off = 0;
  while (off < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by default
    // end the test process.
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // A partial send is reported here but does not stop the exchange: the peer may have answered
  // before it cut the request.
  if (sent != nullptr) *sent = off == raw.size();
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Close, error and timeout all end the loop, and the bytes received so far are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (untilHeaders && out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return out;
}

Response ParseResponse(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    r.error = raw.empty() ? "no answer" : "no complete header block";
    return r;
  }
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops after 200.
  r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    // The last header's line break is the one at `end`, so pos becomes end + 2 and the loop
    // finishes.
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value; a line without a colon is stored whole as a name
    // with an empty value.
    r.headers[lower(line.substr(0, colon))] = value;
    pos = eol + 2;
  }
  size_t length = r.HasHeader("content-length") ? std::stoul(r.Header("content-length")) : 0;
  // With end at 40 and a length of 10, at least 54 bytes are needed; without Content-Length the
  // body stays empty.
  if (raw.size() < end + 4 + length) {
    r.error = "the body ended early";
    return r;
  }
  r.body = raw.substr(end + 4, length);
  r.ok = true;
  return r;
}

Response SendRequest(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body, const Pairs& headers,
                     std::chrono::milliseconds timeout) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    hasHost = hasHost || lower(k) == "host";
    raw += k + ": " + v + "\r\n";
  }
  if (!hasHost) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty POST still states a length of 0, while a GET without a body sends neither header.
  if (!body.empty() || method == "POST") {
    raw += "Content-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "Connection: close\r\n\r\n" + body;
  return ParseResponse(RawExchange(port, raw, timeout));
}

// Binding to port 0 makes the system pick a port, which getsockname reads back; the socket is
// closed so that the caller can bind it. Returns 0 on failure.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace syncagent::testsupport
