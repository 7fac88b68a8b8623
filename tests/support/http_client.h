// A small blocking HTTP/1.1 client for loopback servers (the agent's control API, the emulator's
// admin routes): one request per connection ("Connection: close") with a time limit on every
// socket operation, raw byte exchanges for malformed-request tests, and the answer type that every
// test client here returns.
//
// Failure: a connection, send or read that fails or times out gives a Response with ok == false
// and the reason in `error`; nothing throws.
//
// Threads: the functions share no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace syncagent::testsupport {

using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One HTTP answer.
struct Response {
  bool ok = false;  // a complete answer was read
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // why no complete answer was read

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  // The value of a header (lower-case name), empty when absent.
  std::string Header(const std::string& name) const;
  // The body as JSON, discarded (is_discarded()) when it is not JSON.
  Json Envelope() const;
  // The service code of a JSON envelope ({"Code":…}), -1 without one.
  int64_t Code() const;
  // The envelope's "Content", null without one.
  Json Content() const;
};

// A TCP connection to 127.0.0.1:`port` with send and receive time limits and TCP_NODELAY, or -1.
int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout);

// Sends `raw` and reads until the server closes the connection or the time limit passes; returns
// what was read. `sent` tells whether every byte could be sent. With `untilHeaders`, stops reading
// once a complete header block has arrived (for connections the server keeps open, such as a
// websocket upgrade).
std::string RawExchange(uint16_t port, const std::string& raw,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        bool* sent = nullptr, bool untilHeaders = false);

// Parses one answer from `raw` (status line, headers, Content-Length body).
Response ParseResponse(const std::string& raw);

// One request. `headers` are sent as given; Host is added unless `headers` has one; a POST or a
// request with a body is sent as application/json with its Content-Length.
Response SendRequest(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "", const Pairs& headers = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A loopback port that was free a moment ago (bound to port 0 and released).
uint16_t FreePort();

}  // namespace syncagent::testsupport
