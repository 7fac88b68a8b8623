// The HTTP client every request of the service client goes through, on libcurl.
//
// Proxy settings come from the environment (libcurl's default), TLS certificates are verified, and
// the time limits of `HttpClientSettings` apply (connect, TLS handshake, response header, TCP
// keep-alive, idle connections). Connections are kept and reused: idle transfer slots, each
// with its own connection cache, wait in a pool for the next request. Request bodies are read
// from their stream while libcurl sends; the answer body is handed out as a stream that drives
// the transfer as it is read, holding at most a bounded amount of data in memory.
// TCP_NODELAY is on (a small request on a kept-alive connection must not wait for Nagle).
//
// Transport failures come back as errors whose body is a `TransportError` (time-out flag, OS error
// number of the failing socket call, the body reader's own error). A request's `Ctx` ends the
// transfer when it is cancelled.
// Thread-safe: Do may be called from many threads; each response is read by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/stream.h"
#include "util/context.h"
#include "util/error.h"

namespace syncagent::sdk {

struct HttpClientSettings {
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds KeepAlive{30000};
  int MaxIdleConns = 100;
  std::chrono::milliseconds IdleConnTimeout{90000};
  // libcurl counts the TLS handshake inside the connect phase; the connect limit is therefore the
  // sum of both, and this value only documents the intended share.
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  // From the end of sending the request to the end of the answer's header.
  std::chrono::milliseconds ResponseHeaderTimeout{20000};
  // Extra certificate authorities (a PEM file); empty uses the system's store.
  std::string CaFile;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method = "GET";
  std::string Url;
  HeaderList Headers;
  // Streamed body, or none. ContentLength -1 sends it chunked.
  std::shared_ptr<Reader> Body;
  int64_t ContentLength = -1;
  util::Context Ctx = util::Context::Background();
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  HeaderList Header;
  int64_t ContentLength = -1;
  // Connections this request had to open (0 when it reused a kept one).
  int NewConnections = 0;
  // The answer's body; reading drives the transfer. Close (or destroy) it when done.
  std::unique_ptr<Reader> Body;

  // The first value of the header `name`, compared without regard to case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// The body of a transport error.
class TransportError : public util::ErrorRep {
 public:
  TransportError(std::string message, bool timeout, int osErrno, util::Error cause)
      : util::ErrorRep(std::move(message), cause.rep()), timeout_(timeout), osErrno_(osErrno) {}
  bool Timeout() const { return timeout_; }
  int OsErrno() const { return osErrno_; }

 private:
  bool timeout_;
  int osErrno_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and returns once the answer's header has arrived.
  virtual util::Result<HttpResponse> Do(HttpRequest req) = 0;
};

std::shared_ptr<HttpClient> NewHttpClient(HttpClientSettings settings = {});

}  // namespace syncagent::sdk
