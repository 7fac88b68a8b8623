// Internal to the HTTP connection core (http_core.h): the request parser, the worker threads, one
// connection, and the server that owns them. Only http_core*.cpp include this header.
//
// Threads: the event loop runs on the core's I/O threads; each connection's socket operations run
// on the connection's strand. A handler runs on a worker thread; the body reads and answer writes
// it asks for are started on the strand and waited for (`Conn::await`), so the strand never blocks
// and the worker never touches the socket itself. An accepted websocket (`WsConn`) works on the
// same strand; its writers wait the same way. The server's bookkeeping (registry, waiting list,
// websocket count) is guarded by `CoreImpl::mu_`.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http_core.h"

namespace syncagent::platform::httpcore {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The outcome of one asynchronous operation, handed from the strand to the waiting thread.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;

  void Complete(beast::error_code e);
  beast::error_code Wait();
  // As Wait, giving up (with timed_out) after `d`.
  beast::error_code WaitFor(std::chrono::milliseconds d);
};

// A completion handler that reports to an Outcome; one that is destroyed without being called
// (its operation was abandoned) reports operation_aborted, so the waiter never waits forever.
class Completion {
 public:
  explicit Completion(std::shared_ptr<Outcome> o) : outcome_(std::move(o)) {}
  Completion(Completion&&) = default;
  Completion& operator=(Completion&&) = default;
  Completion(const Completion&) = delete;
  ~Completion() {
    if (outcome_) outcome_->Complete(asio::error::operation_aborted);
  }
  template <class... Rest>
  void operator()(beast::error_code ec, Rest&&...) {
    auto o = std::move(outcome_);
    o->Complete(ec);
  }

 private:
  std::shared_ptr<Outcome> outcome_;
};

// A request parser that keeps the head in a request<empty_body>, copies body bytes into the
// caller's buffer (stopping with need_buffer when it is full) and drops the fields of a chunked
// trailer after counting them against the header limit, so that no field, in the head or the
// trailer, can grow beyond what the limits allow.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(size_t headerLimit, const std::optional<uint64_t>& bodyLimit);

  const http::request<http::empty_body>& Request() const { return req_; }
  // Body bytes go to [data, data + size) until it is full.
  void SetSink(char* data, size_t size) {
    sink_ = data;
    sinkLeft_ = size;
  }
  size_t SinkLeft() const { return sinkLeft_; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override;
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return put(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
  size_t put(beast::string_view body, beast::error_code& ec);

  http::request<http::empty_body> req_;
  const size_t fieldLimit_;
  bool headerDone_ = false;
  size_t trailerBytes_ = 0;
  char* sink_ = nullptr;
  size_t sinkLeft_ = 0;
};

// Threads for handlers: a task runs on an idle worker, or on a new one when none is idle; a
// worker idle for `retireAfter` ends (joined by a later Run or by StopAndJoin).
class Workers {
 public:
  explicit Workers(std::chrono::milliseconds retireAfter) : retireAfter_(retireAfter) {}
  ~Workers() { StopAndJoin(); }
  // False when no worker is idle and no thread can be started (the task is dropped).
  bool Run(std::function<void()> task);
  // Lets queued tasks finish, then joins every worker.
  void StopAndJoin();
  // True on a worker thread of this pool.
  bool OnWorkerThread() const;

 private:
  void loop(uint64_t id);
  std::vector<std::thread> takeRetiredLocked();

  const std::chrono::milliseconds retireAfter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  uint64_t nextId_ = 0;                      // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> retired_;            // guarded by mu_
};

class CoreImpl;
class WsConn;

// One connection. Loop side (strand): head reads, error answers, lingering close, websocket.
// Worker side (HttpExchange): the handler's view of the current request.
class Conn final : public HttpExchange, public std::enable_shared_from_this<Conn> {
 public:
  Conn(CoreImpl& core, tcp::socket sock, TcpEndpoint local, TcpEndpoint remote, bool loopback);

  // Starts reading the first request head (the connection is already waiting).
  void Start();
  // Closes the socket from any thread; the operation in progress ends with an error.
  void Close();

  std::string_view Method() const override;
  std::string_view Target() const override;
  unsigned Version() const override { return parser_->Request().version(); }
  std::string Header(std::string_view name) const override;
  size_t HeaderCount(std::string_view name) const override;
  HttpHeaders Headers() const override;
  std::optional<uint64_t> ContentLength() const override;
  bool IsWebsocketUpgrade() const override;
  std::string RemoteAddress() const override { return remote_; }
  bool IsLoopbackPeer() const override { return loopback_; }
  util::Result<uid_t> PeerUid() override;
  util::Result<size_t> ReadSome(char* buf, size_t n) override;
  util::Result<std::string> ReadAll(size_t limit) override;
  util::Error Respond(int status, const HttpHeaders& headers, std::string body) override;
  util::Error RespondHead(int status, const HttpHeaders& headers, uint64_t contentLength) override;
  util::Error WriteBody(const char* data, size_t n) override;
  bool Responded() const override { return responded_; }
  void CloseAfter() override { closeAfter_ = true; }
  bool KeepAlive() const override;
  util::Error AcceptWebsocket(size_t maxMessage, WebsocketOpened onOpen,
                              std::function<void(const std::string&)> onFailure) override;

  // Bookkeeping of the server, guarded by CoreImpl::mu_.
  std::list<std::shared_ptr<Conn>>::iterator regPos;
  std::list<Conn*>::iterator waitPos;
  bool waiting = false;    // in the waiting list: no complete request head yet
  bool evicted = false;    // closed to make room; must not take a request any more
  bool websocket = false;  // holds one of the websocket places

 private:
  friend class WsConn;
  // Loop side.
  void waitForRequest();
  void readHead();
  void onHead(beast::error_code ec);
  void failHead(beast::error_code ec);
  void continueBody();
  void readBodyAhead();
  void dispatchHandler();
  void writeError(int status);
  void lingerClose();
  void drain();
  void afterHandler();
  void startWebsocket();
  void end();
  // Worker side.
  void runHandler();
  template <class Initiate>
  beast::error_code await(Initiate&& initiate);
  util::Result<size_t> readSome(char* out, size_t n, std::optional<Clock::time_point> deadline);
  util::Error sendContinue();
  // When the next body read must have brought something: now plus ioTimeout, or sooner when the
  // body's minimum rate says so (then `tooSlow` once its allowance is spent).
  Clock::time_point bodyDeadline(bool* tooSlow) const;
  void bodyArrived(size_t n, Clock::duration waited);
  util::Error failBody(beast::error_code ec);
  util::Error writeFailed(beast::error_code ec);

  CoreImpl& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const std::string remote_;
  const TcpEndpoint localEp_, remoteEp_;
  const bool loopback_;
  std::optional<util::Result<uid_t>> peerUid_;  // worker side, looked up once
  std::optional<RequestParser> parser_;
  // The current request, worker side (handed over through the strand).
  bool continued_ = false;
  bool responded_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;  // the socket failed or timed out: close at once
  bool wsAccepted_ = false;
  size_t wsMaxMessage_ = 0;
  WebsocketOpened wsOnOpen_;
  std::function<void(const std::string&)> wsOnFailure_;
  // The body read ahead on the loop before the handler started: bytes from bodyPos_ on are the
  // handler's next. Handed to the worker with the handler, like parser_.
  std::string body_;
  size_t bodyPos_ = 0;
  uint64_t bodyGot_ = 0;          // body bytes received so far
  Clock::duration bodyWaited_{};  // time spent waiting for them
  // Loop side.
  bool ended_ = false;
  size_t drained_ = 0;
  std::array<char, 4096> drainBuf_{};
};

// An accepted websocket on a connection's stream. It keeps its connection alive; the connection
// does not keep it: a websocket lives while a read of it is pending on the strand or the
// application holds it. Its socket operations run on the connection's strand; WriteText waits for
// them from the caller's thread.
class WsConn final : public Websocket, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<Conn> conn, size_t maxMessage);

  // On the strand: answers the handshake of the connection's current request, then hands the
  // websocket to `onOpen` and starts reading.
  void Accept(WebsocketOpened onOpen, std::function<void(const std::string&)> onFailure);

  util::Error WriteText(std::string_view text, std::chrono::milliseconds timeout) override;
  void Close() override;
  bool Closed() const override;
  void OnClose(std::function<void()> fn) override;
  std::string RemoteAddress() const override { return conn_->remote_; }

 private:
  // Strand side.
  void read();
  void startWrite(std::shared_ptr<const std::string> text, std::chrono::milliseconds timeout,
                  std::shared_ptr<Outcome> outcome);
  void startClose();
  void abort();
  void finish();

  const std::shared_ptr<Conn> conn_;
  websocket::stream<beast::tcp_stream&> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer writeTimer_;  // strand
  asio::steady_timer closeTimer_;  // strand
  uint64_t writeSeq_ = 0;          // strand
  bool writing_ = false;           // strand
  bool closing_ = false;           // strand
  std::mutex writerMu_;            // one WriteText at a time
  mutable std::mutex mu_;
  bool ended_ = false;                          // guarded by mu_
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
  std::shared_ptr<Outcome> pendingWrite_;       // guarded by mu_; the WriteText waiting
};

class CoreImpl final : public HttpCore {
 public:
  CoreImpl(HttpCoreSettings settings, HttpCoreHandler handler, util::Logger logger);
  ~CoreImpl() override;

  util::Result<uint16_t> Start(const std::string& address, uint16_t port) override;
  void Stop() override;
  bool Stopped() const override;
  bool Sleep(std::chrono::milliseconds d) override;
  void WaitStopped() override;
  size_t MaxConnections() const override { return cap_; }

  // For connections.
  const HttpCoreSettings& Settings() const { return settings_; }
  const util::Logger& Log() const { return log_; }
  const HttpCoreHandler& Handler() const { return handler_; }
  asio::io_context& Context() { return ioc_; }
  // Puts `c` in the waiting list (at its end unless it is there already); false when it must
  // close instead (evicted, or the server is stopping).
  bool EnterWaiting(Conn& c);
  // Takes `c` out of the waiting list for a complete request head; false as for EnterWaiting.
  bool LeaveWaiting(Conn& c);
  bool ReserveWebsocket(Conn& c);
  bool Dispatch(std::function<void()> task) { return workers_.Run(std::move(task)); }
  void Unregister(Conn& c);

 private:
  void accept();
  void onAccept(beast::error_code ec, tcp::socket sock);
  void admit(tcp::socket sock);
  bool evictOldestLocked();
  void runLoop();
  bool mayLog(Clock::time_point& last);

  const HttpCoreSettings settings_;
  const HttpCoreHandler handler_;
  const util::Logger log_;
  const size_t cap_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;    // on acceptStrand_
  asio::steady_timer retry_;  // on acceptStrand_
  Workers workers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                               // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  bool stopDone_ = false;                              // guarded by mu_
  std::vector<std::thread> ioThreads_;                 // guarded by mu_
  std::list<std::shared_ptr<Conn>> conns_;             // guarded by mu_
  std::list<Conn*> waiting_;                           // guarded by mu_; oldest first
  size_t websockets_ = 0;                              // guarded by mu_
  Clock::time_point lastAcceptLog_{}, lastBusyLog_{};  // guarded by mu_ (accept strand)
};

// The status of the answer to a malformed request, or 0 when the error is the peer's going away
// or being too slow (nothing to answer).
int MalformedStatus(beast::error_code ec);
// The plain-text body of such an answer ("400 Bad Request").
std::string MalformedText(int status);

}  // namespace syncagent::platform::httpcore
