// The connection core of the project's HTTP/1.1 servers (the control API and drive-emulator):
// accepting, limits, deadlines, TCP_NODELAY and the connection cap, on loopback sockets.
//
// Connections are served by a small fixed pool of I/O threads sharing one event loop; an idle or
// slow connection costs one descriptor and no thread. Once a complete request head has arrived,
// the body is read on the event loop, up to `bufferedBody` bytes (the whole body when it is no
// longer), and only then does the handler get a worker thread of its own (workers are reused and
// retire after a while idle), so a handler may block for minutes; the rest of a longer body, and
// the answer, are read and written by the event loop for the handler, bounded by `ioTimeout`
// without progress.
//
// Limits and deadlines (HttpCoreSettings):
//   - a request head must arrive within `headTimeout` (from the connection's start, or from the
//     first byte of a later request); a kept-alive connection may wait `idleTimeout` for that byte;
//   - with `minBodyRate` set, a body must keep arriving at that average rate: the time spent
//     waiting for its bytes may not exceed `bodyGrace` plus one second per `minBodyRate` bytes
//     received (time the handler spends between its reads does not count); a slower body ends its
//     connection without an answer;
//   - the head (request line and fields) is limited to `headerLimit` bytes (431), the trailer of
//     a chunked body too (400: the head was fine), the body to `bodyLimit` (413); any other
//     malformed head or body is answered with 400. Such an answer ends that connection only;
//   - at most `maxConnections` connections (0: derived from the open-file limit, see
//     `ConnectionCapFromFileLimit`). When the cap is reached, the connection that has waited
//     longest for a request head (a fresh, slow or kept-alive idle one) is closed to make room;
//     when every connection is busy, the newcomer gets 503 and is closed. A connection whose body
//     is still being read ahead (its handler has not started) counts as waiting for its request,
//     and is closed as readily. When the process runs out of descriptors, accepting backs off
//     briefly (closing the longest-waiting connection) instead of failing;
//   - at most `maxWebsockets` websockets at once.
// Every accepted socket gets TCP_NODELAY. No exception escapes a connection: a handler that throws
// is logged and its connection closed (with 500 when nothing was answered yet).
// An accepted websocket is handed to the application as a `Websocket` it writes text messages to;
// what the peer sends is read and discarded (the channel is one-way), answering pings and noticing
// a close. The peer's pongs to the core's keep-alive pings keep a quiet websocket open; a peer
// that answers nothing is dropped.
// Thread-safety: `Start`, `Stop`, `Sleep` and `WaitStopped` from any thread (`Stop` never from a
// handler); an HttpExchange is used by the one handler call it is given to; a Websocket from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tcp_peer.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpCoreSettings {
  size_t headerLimit = 16 * 1024;     // bytes of request line and fields; also of a trailer
  std::optional<uint64_t> bodyLimit;  // bytes of body; none: unlimited
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};  // kept alive, waiting for the next request
  std::chrono::milliseconds ioTimeout{30000};    // a body read or answer write without progress
  size_t bufferedBody = 64 * 1024;  // bytes of body read on the event loop before the handler runs
  uint64_t minBodyRate = 0;         // bytes per second a body must average; 0: no minimum
  std::chrono::milliseconds bodyGrace{10000};  // waiting allowed beyond that rate
  size_t maxConnections = 0;                   // 0: ConnectionCapFromFileLimit()
  size_t maxWebsockets = 32;
  unsigned ioThreads = 2;
};

// An open websocket. Writes are one at a time: a WriteText waits for the one before it. Once the
// websocket has ended (Close, the peer closed or failed, a write failed or timed out, the core
// stopped) every write fails at once. The application drops its Websockets before the HttpCore
// that made them is destroyed.
class Websocket {
 public:
  virtual ~Websocket() = default;
  // Sends `text` as one text message and waits until it has been written. Fails when the
  // websocket has ended or the write fails; a write that has not completed within `timeout`
  // ends the websocket and fails.
  virtual util::Error WriteText(std::string_view text, std::chrono::milliseconds timeout) = 0;
  // Ends the websocket: sends a close frame (unless a write is stuck) and closes the connection
  // within a second. Returns at once; idempotent.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Runs `fn` once when the websocket ends, on the core's event loop (so it must not block), or at
  // once on the calling thread when it has ended already.
  virtual void OnClose(std::function<void()> fn) = 0;
  // "address:port" of the peer.
  virtual std::string RemoteAddress() const = 0;
};

// Runs on the core's event loop with a websocket whose handshake has succeeded; must not block.
using WebsocketOpened = std::function<void(std::shared_ptr<Websocket>)>;

// One request and its answer, handed to the handler on a worker thread.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;

  virtual std::string_view Method() const = 0;
  // The request-target exactly as received (path and query).
  virtual std::string_view Target() const = 0;
  virtual unsigned Version() const = 0;  // 10 or 11
  // The value of the first field of that name (case-insensitive), or "".
  virtual std::string Header(std::string_view name) const = 0;
  // How many fields of that name the request has.
  virtual size_t HeaderCount(std::string_view name) const = 0;
  // Every field with its name as the client spelled it.
  virtual HttpHeaders Headers() const = 0;
  virtual std::optional<uint64_t> ContentLength() const = 0;
  virtual bool IsWebsocketUpgrade() const = 0;
  // "address:port" of the peer, or "" when unknown.
  virtual std::string RemoteAddress() const = 0;
  virtual bool IsLoopbackPeer() const = 0;
  // The local user owning the peer's socket (TcpPeerUid), looked up once per connection; fails
  // when the peer is unknown.
  virtual util::Result<uid_t> PeerUid() = 0;

  // Reads up to `n` bytes of the body (answering "Expect: 100-continue" first), what was read
  // ahead first; 0 means the body has ended. Fails when the peer goes away, sends nothing for
  // `ioTimeout`, falls below `minBodyRate`, or sends a malformed body: that has been answered
  // (400, 413) and the connection closes after the handler.
  virtual util::Result<size_t> ReadSome(char* buf, size_t n) = 0;
  // The rest of the body, within one `ioTimeout`; fails as ReadSome, or when it is longer than
  // `limit` (not answered).
  virtual util::Result<std::string> ReadAll(size_t limit) = 0;

  // Answers with a whole body (Content-Length set; none for 1xx, 204 and 304). `headers` are set
  // in order, a later one replacing an earlier one of the same name. Fails once answered, or when
  // the write fails or makes no progress for `ioTimeout` (the connection then closes).
  virtual util::Error Respond(int status, const HttpHeaders& headers, std::string body) = 0;
  // Answers with a head announcing `contentLength` bytes that WriteBody then sends.
  virtual util::Error RespondHead(int status, const HttpHeaders& headers,
                                  uint64_t contentLength) = 0;
  virtual util::Error WriteBody(const char* data, size_t n) = 0;
  virtual bool Responded() const = 0;
  // Closes the connection once the handler returns.
  virtual void CloseAfter() = 0;
  // Whether the connection is kept for another request: the client allows it, the body has been
  // read to its end, nothing failed and CloseAfter was not called.
  virtual bool KeepAlive() const = 0;

  // Takes the websocket upgrade: once the handler returns, the handshake is answered and the
  // websocket is handed to `onOpen` (when set); it stays open, reading and discarding messages of
  // up to `maxMessage` bytes (a longer one ends it), until it is closed, the peer ends it or stops
  // answering pings, or Stop. `onFailure` runs with the reason when the handshake fails. Fails
  // without answering when `maxWebsockets` are open; the handler then answers.
  virtual util::Error AcceptWebsocket(size_t maxMessage, WebsocketOpened onOpen,
                                      std::function<void(const std::string&)> onFailure) = 0;
};

using HttpCoreHandler = std::function<void(HttpExchange&)>;

class HttpCore {
 public:
  virtual ~HttpCore() = default;
  // Binds address:port (port 0 picks a free one), listens and starts serving; returns the bound
  // port. Fails with "bad address: …", "socket: …", "bind: …" or "listen: …", or after Stop.
  virtual util::Result<uint16_t> Start(const std::string& address, uint16_t port) = 0;
  // Stops accepting, closes every connection, waits for running handlers and joins every thread
  // it started. Idempotent; never called from a handler.
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
  // Waits up to `d`; false when the core is stopping (so that delays end at shutdown).
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
  // Waits until Stop has been called.
  virtual void WaitStopped() = 0;
  // The connection cap in force.
  virtual size_t MaxConnections() const = 0;
};

std::unique_ptr<HttpCore> NewHttpCore(HttpCoreSettings settings, HttpCoreHandler handler,
                                      util::Logger logger);

// The connection cap for the open-file limit (RLIMIT_NOFILE) in force: each connection costs one
// descriptor; a quarter of the limit (at least 128) stays for the process's other files. Between
// 16 and 4096.
size_t ConnectionCapFromFileLimit();

}  // namespace syncagent::platform
