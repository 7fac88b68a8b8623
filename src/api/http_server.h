// A small HTTP/1.1 server on the loopback address for the control API, on the shared connection
// core (platform/http_core.h): connections are served by a small pool of I/O threads, and each
// request runs on a worker thread of its own once its head has arrived, so a handler may block for
// as long as it needs. Before a request reaches its handler the server:
//   - refuses it with HTTP 403 when the peer's socket belongs to another local user, or to no
//     user it can find (`ownUserOnly`; loopback is shared by every user of the machine), and logs
//     the refusal;
//   - refuses it with HTTP 400 when it has more than one `Host` or `Origin` field;
//   - refuses it with HTTP 403 when its `Host` is not a loopback name or its `Origin` is not
//     allowed (OriginPolicy), and logs the refusal;
//   - refuses a request to a route of any method but GET and HEAD (they change state) with
//     HTTP 415 unless its Content-Type is application/json, body or not: a web page can send
//     other types (or none) to another origin without asking first, but not that one;
//   - answers a cross-origin pre-flight (OPTIONS with Origin and Access-Control-Request-Method)
//     itself with the allowed methods and headers;
//   - adds Access-Control-Allow-Origin to the replies of allowed cross-origin requests.
// A HEAD request is answered with the head of its route's reply, without the body.
// A handler that throws gets a plain HTTP 500 reply and the server keeps serving; an unknown
// path gets a plain HTTP 404. Header, trailer and body sizes, the time a request head and body may
// take to arrive, the number of connections and of websockets are limited (ServerSettings); a
// malformed request is answered with 400 (431, 413) and its connection closed. A body is read
// whole before its handler gets a thread, and must arrive at `minBodyRate` on average (beyond
// `bodyGrace`), or its connection is closed. Every request is logged (method, path, status,
// duration, peer).
// Thread-safety: `Handle` before `Serve`; `Stop` from any thread but a handler's; handlers run
// concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/origin_policy.h"
#include "platform/http_core.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::api {

struct ServerSettings {
  std::string address = "127.0.0.1";
  uint16_t port = 63998;
  std::vector<std::string> extraOrigins;  // allowed besides the agent's own origins
  size_t headerLimit = 16 * 1024;         // bytes of request line and headers; also of a trailer
  size_t bodyLimit = 4 * 1024 * 1024;     // bytes of body
  std::chrono::milliseconds headTimeout{10000};  // for a request head to arrive
  // For a request body to arrive and an answer to be written, and for a kept-alive connection to
  // begin its next request.
  std::chrono::milliseconds readTimeout{30000};
  uint64_t minBodyRate = 1024;  // bytes per second a body must average
  std::chrono::milliseconds bodyGrace{10000};
  size_t maxConnections = 0;  // 0: derived from the open-file limit (platform::HttpCore)
  size_t maxWebsockets = 32;  // further upgrades get 503
  bool ownUserOnly = true;    // serve only peers of the user the agent runs as
};

// Header fields of a reply beyond its Content-Type.
using HttpHeaderList = platform::HttpHeaders;

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, after "?"
  std::string body;
  std::string origin;
  std::string host;  // the Host field, which the server has checked to be a loopback name
  std::string remote;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  HttpHeaderList headers;  // set after Content-Type and the cross-origin fields
  // Runs on the request's worker thread after the reply has been written.
  std::function<void()> afterWrite;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  virtual ~HttpServer() = default;

  virtual void Handle(std::string method, std::string path, HttpHandler handler) = 0;
  // Upgrades GET requests of `path` to websockets and hands each one to `onOpen` (on the server's
  // event loop: it must not block). What the client sends is read and discarded; the websocket
  // lasts until it is closed, the client ends it, or `Stop`.
  virtual void HandleWebsocket(std::string path, platform::WebsocketOpened onOpen) = 0;
  // Binds and serves until `Stop`. Returns the error that ended serving (such as a port already
  // taken), or no error after `Stop`. `onListening` runs once the port is bound.
  virtual util::Error Serve(std::function<void()> onListening = nullptr) = 0;
  // Ends serving: closes the listener and every connection and joins every thread. A handler that
  // is running is waited for. Idempotent; never called from a handler.
  virtual void Stop() = 0;
  // Waits up to `delay` or until `Stop` is called, whichever comes first; true when stopped.
  virtual bool SleepUnlessStopped(std::chrono::milliseconds delay) = 0;
};

std::unique_ptr<HttpServer> NewHttpServer(ServerSettings settings, util::Logger logger);

}  // namespace syncagent::api
