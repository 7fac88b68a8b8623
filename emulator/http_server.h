// The emulator's HTTP/1.1 server, on the shared connection core (platform/http_core.h):
// connections are served by a small pool of I/O threads and each request runs on a worker thread
// of its own once its head has arrived, so a slow handler never holds up another; request bodies
// are read in pieces by the handler and responses can be streamed from a file descriptor, so no
// content is ever held whole in memory. Request heads, bodies, kept-alive connections and writes
// are under the core's deadlines; a malformed request (bad chunk size, oversized head or trailer)
// is answered with 400 (431), and an HTTP/1.1 request without exactly one Host field with 400.
// Every accepted socket gets TCP_NODELAY. Stop() closes the listener, shuts every open connection
// down and joins every thread it started.
// Thread-safe: Start/Stop from one owner thread; handlers run concurrently on worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace syncagent::emulator {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request and its answer, as seen by a handler.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual std::string_view Method() const = 0;
  // The request-target exactly as received (path and query).
  virtual std::string_view Target() const = 0;
  // The value of the first header of that name (case-insensitive), or "".
  virtual std::string Header(std::string_view name) const = 0;
  // Every header with its name as the client spelled it.
  virtual HeaderList Headers() const = 0;
  virtual std::optional<uint64_t> ContentLength() const = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual bool IsLoopbackPeer() const = 0;

  // Reads up to `n` bytes of the body; 0 means the body has ended.
  virtual util::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // The whole body, refused when it is longer than `limit`.
  virtual util::Result<std::string> ReadAll(size_t limit) = 0;

  virtual util::Error Respond(int status, std::string_view contentType, std::string body,
                              const HeaderList& extra = {}) = 0;
  // Sends `length` bytes of `fd` from `offset` as the body.
  virtual util::Error RespondFile(int status, const HeaderList& headers, int fd, uint64_t offset,
                                  uint64_t length) = 0;
  virtual bool Responded() const = 0;
  // Closes the connection once the handler returns (with or without an answer).
  virtual void CloseAfter() = 0;
  // Fault injection: a body being sent stops after this many bytes and the connection is cut.
  virtual void CutResponseAfter(uint64_t bytes) = 0;
};

using Handler = std::function<void(Exchange&)>;

struct ServerSettings {
  size_t headerLimit = 16 * 1024;                // request line and fields; also a trailer
  std::chrono::milliseconds headTimeout{10000};  // for a request head to arrive
  std::chrono::milliseconds idleTimeout{30000};  // kept alive, until the next request begins
  std::chrono::milliseconds ioTimeout{30000};    // a body read or write without progress
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds host:port (port 0 picks a free port) and starts accepting; returns the bound port.
  virtual util::Result<int> Start(const std::string& host, int port) = 0;
  virtual void Stop() = 0;
  // Waits up to `d`; false when the server is stopping (so delays end at shutdown).
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
};

std::unique_ptr<HttpServer> NewHttpServer(ServerSettings settings, Handler handler);

}  // namespace syncagent::emulator
