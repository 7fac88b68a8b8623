// One connection of the HTTP connection core: request heads read on the event loop, the handler
// on a worker, body reads and answer writes carried out on the connection's strand for the worker,
// error answers, lingering close and websockets.
#include <algorithm>

#include "platform/http_core_internal.h"

namespace syncagent::platform::httpcore {

using util::Error;
using util::Result;

namespace {

// Room for a complete head (or trailer) plus body bytes read ahead of the parser.
constexpr size_t kReadAhead = 64 * 1024;
constexpr size_t kFirstByteRead = 4096;
// After an answer that closes the connection, what the peer still sends is read and dropped for
// a while, so that closing does not reset the connection before the peer has read the answer.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerBytes = 1024 * 1024;
// Beast keeps field sizes in 16 bits.
constexpr size_t kMaxField = 60000;

// HTTP allows no body with these statuses, so Respond drops one that a handler passes, for example
// with 204.
bool bodyless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

beast::string_view sv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// ---- Outcome ----

void Outcome::Complete(beast::error_code e) {
  {
    // The first result wins and later ones are ignored, so a second completion cannot change a
    // code the waiter may already be reading.
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    ec = e;
  }
  cv.notify_all();
}

beast::error_code Outcome::Wait() {
  std::unique_lock lock(mu);
  // Returns at once when Complete ran first, because the predicate looks at done and not at the
  // notification.
  cv.wait(lock, [this] { return done; });
  return ec;
}

beast::error_code Outcome::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, d, [this] { return done; })) return asio::error::timed_out;
  return ec;
}

// ---- RequestParser ----

RequestParser::RequestParser(size_t headerLimit, const std::optional<uint64_t>& bodyLimit)
    : fieldLimit_(headerLimit) {
  // Beast takes the limit as 32 bits, so a larger setting is capped instead of wrapping round to a
  // small one.
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  if (bodyLimit)
    body_limit(*bodyLimit);
  else
    body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code&) {
  req_.target(target);
  if (method != http::verb::unknown)
    req_.method(method);
  else
    req_.method_string(methodText);
  req_.version(unsigned(version));
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
  if (!headerDone_) {
    if (nameText.size() + value.size() > kMaxField) {
      ec = http::error::header_limit;
      return;
    }
    req_.insert(name, nameText, value);
    return;
  }
  // A trailer: counted against the header limit and dropped.
  trailerBytes_ += nameText.size() + value.size() + 4;
  // Each field counts 4 bytes more than its text. With a limit of 100, trailers of 60 and 40 bytes
  // count as 64 + 44 = 108 and fail.
  if (trailerBytes_ > fieldLimit_) ec = http::error::header_limit;
}

// Copies body bytes into the buffer set by SetSink. With room for 10 and 25 bytes offered it takes
// 10 and reports need_buffer; the returned count leaves the other 15 in the read buffer for the
// next call.
size_t RequestParser::put(beast::string_view body, beast::error_code& ec) {
  size_t n = std::min(body.size(), sinkLeft_);
  if (n > 0) {
    std::memcpy(sink_, body.data(), n);
    sink_ += n;
    sinkLeft_ -= n;
  }
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

// ---- Conn: loop side ----

Conn::Conn(CoreImpl& core, tcp::socket sock, TcpEndpoint local, TcpEndpoint remote, bool loopback)
    : core_(core),
      stream_(std::move(sock)),
      buffer_(core.Settings().headerLimit + kReadAhead),
      remote_(remote.address.empty() ? "" : remote.address + ":" + std::to_string(remote.port)),
      localEp_(std::move(local)),
      remoteEp_(std::move(remote)),
      loopback_(loopback) {}

// Posted so that the first read already runs on the connection's strand; the captured pointer
// keeps the object alive until then, so a shared_ptr must own it before this call.
void Conn::Start() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->readHead(); });
}

// May be called from other threads. It only closes the socket: pending reads and writes then fail,
// and that failure leads to end(), which does the unregistering.
void Conn::Close() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream_.socket().close(ec);
  });
}

// Must run on the strand. Several paths can lead here, but Unregister erases list positions that
// are valid once, so ended_ lets only the first call through.
void Conn::end() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  if (ended_) return;
  ended_ = true;
  core_.Unregister(*this);
}

// A kept-alive connection first waits (up to idleTimeout) for the next request to begin; its
// head then has headTimeout to arrive. A fresh connection has headTimeout from its start.
void Conn::waitForRequest() {
  if (!core_.EnterWaiting(*this)) return end();
  // Bytes of a pipelined next request are already here; waiting for the socket could then time out
  // although a request is ready.
  if (buffer_.size() > 0) return readHead();
  stream_.expires_after(core_.Settings().idleTimeout);
  stream_.async_read_some(buffer_.prepare(kFirstByteRead),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->end();
                            self->buffer_.commit(n);
                            self->readHead();
                          });
}

void Conn::readHead() {
  parser_.emplace(core_.Settings().headerLimit, core_.Settings().bodyLimit);
  stream_.expires_after(core_.Settings().headTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
}

void Conn::onHead(beast::error_code ec) {
  if (ec) return failHead(ec);
  stream_.expires_never();
  continued_ = responded_ = closeAfter_ = broken_ = wsAccepted_ = false;
  body_.clear();
  bodyPos_ = 0;
  bodyGot_ = 0;
  bodyWaited_ = {};
  if (parser_->is_done() || core_.Settings().bufferedBody == 0) return dispatchHandler();
  continueBody();
}

// A client that asked whether to send its body is told to go on before the body is read ahead.
void Conn::continueBody() {
  continued_ = true;
  auto it = parser_->Request().find(http::field::expect);
  if (it == parser_->Request().end() || !beast::iequals(it->value(), "100-continue"))
    return readBodyAhead();
  auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                parser_->Request().version());
  stream_.expires_after(core_.Settings().ioTimeout);
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec) return self->end();
    self->readBodyAhead();
  });
}

// The body, up to bufferedBody bytes, on the loop: the connection holds no thread meanwhile and
// stays among those waiting for a request, so that room can be made by closing it.
void Conn::readBodyAhead() {
  size_t limit = core_.Settings().bufferedBody;
  if (parser_->is_done() || body_.size() >= limit) return dispatchHandler();
  // A body too slow ends its connection quietly, like a head too slow: a crowd of them would
  // otherwise fill the log.
  bool tooSlow = false;
  auto deadline = bodyDeadline(&tooSlow);
  if (tooSlow) return end();
  size_t old = body_.size();
  size_t room = std::min(limit - old, kReadAhead);
  body_.resize(old + room);
  parser_->SetSink(body_.data() + old, room);
  stream_.expires_at(deadline);
  auto started = Clock::now();
  http::async_read_some(
      stream_, buffer_, *parser_,
      [self = shared_from_this(), old, room, started](beast::error_code ec, size_t) {
        size_t got = room - self->parser_->SinkLeft();
        self->parser_->SetSink(nullptr, 0);
        self->body_.resize(old + got);
        self->bodyArrived(got, Clock::now() - started);
        if (ec == http::error::need_buffer) ec = {};
        if (!ec) return self->readBodyAhead();
        int status = MalformedStatus(ec);
        if (status == 431) status = 400;  // an oversized trailer or chunk line: the head was fine
        if (status == 0) return self->end();
        self->core_.Log().Warningf("malformed request: %v", ec.message());
        self->writeError(status);
      });
}

void Conn::dispatchHandler() {
  stream_.expires_never();
  if (!core_.LeaveWaiting(*this)) return end();
  if (!core_.Dispatch([self = shared_from_this()] { self->runHandler(); })) {
    core_.Log().Errorf("no thread for a request from %v; closing its connection", remote_);
    end();
  }
}

Clock::time_point Conn::bodyDeadline(bool* tooSlow) const {
  const auto& s = core_.Settings();
  auto now = Clock::now();
  *tooSlow = false;
  if (s.minBodyRate == 0) return now + s.ioTimeout;
  auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(double(bodyGot_) / double(s.minBodyRate)));
  auto allowance = Clock::duration(s.bodyGrace) + earned - bodyWaited_;
  if (allowance <= Clock::duration::zero()) {
    *tooSlow = true;
    return now;
  }
  return now + std::min<Clock::duration>(allowance, s.ioTimeout);
}

void Conn::bodyArrived(size_t n, Clock::duration waited) {
  bodyGot_ += n;
  bodyWaited_ += waited;
}

void Conn::failHead(beast::error_code ec) {
  int status = MalformedStatus(ec);
  if (status == 0) return end();
  core_.Log().Warningf("malformed request: %v", ec.message());
  writeError(status);
}

// Runs on the event loop, so it cannot use Respond, which blocks until the loop has done the
// write. The shared pointer keeps the answer alive for the asynchronous write.
void Conn::writeError(int status) {
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(unsigned(status));
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = MalformedText(status);
  res->keep_alive(false);
  res->prepare_payload();
  stream_.expires_after(core_.Settings().ioTimeout);
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    if (ec) return self->end();
    self->lingerClose();
  });
}

void Conn::lingerClose() {
  // Listed as waiting again so that a lingering connection can be evicted when room is needed.
  if (!core_.EnterWaiting(*this)) return end();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return end();
  drained_ = 0;
  // Set once for the whole drain; drain() does not renew it, so a slow trickle cannot hold the
  // connection open.
  stream_.expires_after(kLinger);
  drain();
}

void Conn::drain() {
  stream_.async_read_some(asio::buffer(drainBuf_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kLingerBytes) return self->end();
                            self->drain();
                          });
}

// Back on the strand once the handler is done. The websocket case comes first because
// AcceptWebsocket also sets responded_; a handler that returned without answering gets its
// connection closed.
void Conn::afterHandler() {
  if (wsAccepted_) return startWebsocket();
  if (broken_ || !responded_) return end();
  if (!KeepAlive()) return lingerClose();
  parser_.reset();
  waitForRequest();
}

// From here on the websocket owns the connection (http_websocket.cpp).
void Conn::startWebsocket() {
  if (core_.Stopped()) return end();
  stream_.expires_never();
  auto ws = std::make_shared<WsConn>(shared_from_this(), wsMaxMessage_);
  ws->Accept(std::move(wsOnOpen_), std::move(wsOnFailure_));
}

// ---- Conn: worker side ----

void Conn::runHandler() {
  // An exception must not leave the task, since the worker's loop does not catch it. An answer of
  // 500 goes out only if none was begun, because a second head would corrupt the stream.
  try {
    core_.Handler()(*this);
  } catch (const std::exception& e) {
    core_.Log().Errorf("handler of %v %v failed: %v", Method(), Target(), e.what());
    closeAfter_ = true;
    if (!responded_) (void)Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "");
  } catch (...) {
    core_.Log().Errorf("handler of %v %v failed with an unknown exception", Method(), Target());
    closeAfter_ = true;
    if (!responded_) (void)Respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "");
  }
  // Until this post the loop side leaves the request's state alone; the worker must not touch it
  // afterwards.
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->afterHandler(); });
}

// Blocks a worker until the operation started on the strand completes. Because of that wait, the
// operation may refer to locals of the caller, such as the response. Calling it on the event loop
// could block the very thread that has to complete it.
template <class Initiate>
beast::error_code Conn::await(Initiate&& initiate) {
  auto outcome = std::make_shared<Outcome>();
  asio::post(stream_.get_executor(), [self = shared_from_this(), outcome, &initiate] {
    try {
      initiate(Completion(outcome));
    } catch (...) {
      // Without this, an exception while starting the operation would leave the worker waiting
      // forever.
      outcome->Complete(asio::error::fault);
    }
  });
  return outcome->Wait();
}

// The view points into the parser and must not be kept after the handler returns.
std::string_view Conn::Method() const {
  auto m = parser_->Request().method_string();
  return {m.data(), m.size()};
}

std::string_view Conn::Target() const {
  auto t = parser_->Request().target();
  return {t.data(), t.size()};
}

// The first field of that name; a missing field and an empty one both give an empty string, and
// HeaderCount tells them apart.
std::string Conn::Header(std::string_view name) const {
  const auto& req = parser_->Request();
  auto it = req.find(sv(name));
  return it == req.end() ? std::string() : std::string(it->value());
}

size_t Conn::HeaderCount(std::string_view name) const { return parser_->Request().count(sv(name)); }

HttpHeaders Conn::Headers() const {
  HttpHeaders out;
  for (const auto& f : parser_->Request())
    out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

std::optional<uint64_t> Conn::ContentLength() const {
  auto n = parser_->content_length();
  if (n) return *n;
  return std::nullopt;
}

// The peer's socket does not change owner while the connection lasts, so one lookup serves
// every request on it.
Result<uid_t> Conn::PeerUid() {
  if (!peerUid_) {
    if (remoteEp_.address.empty())
      peerUid_.emplace(Error("unknown peer user: the peer's address is unknown"));
    else
      peerUid_.emplace(TcpPeerUid(localEp_, remoteEp_));
  }
  return *peerUid_;
}

bool Conn::IsWebsocketUpgrade() const { return websocket::is_upgrade(parser_->Request()); }

bool Conn::KeepAlive() const {
  // An unread rest of the body rules out reuse, because its bytes would be taken for the next
  // request's head.
  return !closeAfter_ && !broken_ && parser_->keep_alive() && parser_->is_done();
}

// Sent at most once per request and only when the handler first reads the body, so a handler that
// refuses early spares the peer the upload.
Error Conn::sendContinue() {
  if (continued_) return {};
  continued_ = true;
  auto it = parser_->Request().find(http::field::expect);
  if (it == parser_->Request().end() || !beast::iequals(it->value(), "100-continue")) return {};
  http::response<http::empty_body> res{http::status::continue_, parser_->Request().version()};
  auto ec = await([&](Completion done) {
    stream_.expires_after(core_.Settings().ioTimeout);
    http::async_write(stream_, res, std::move(done));
  });
  return ec ? writeFailed(ec) : Error();
}

Result<size_t> Conn::ReadSome(char* out, size_t n) { return readSome(out, n, std::nullopt); }

// What was read ahead comes first. Then, without a deadline, each read may take ioTimeout; with
// one, all of them together; either way no longer than the body's minimum rate allows.
Result<size_t> Conn::readSome(char* out, size_t n, std::optional<Clock::time_point> deadline) {
  if (broken_) return Error("reading the request body: the connection has failed");
  if (n > 0 && bodyPos_ < body_.size()) {
    size_t k = std::min(n, body_.size() - bodyPos_);
    std::memcpy(out, body_.data() + bodyPos_, k);
    bodyPos_ += k;
    if (bodyPos_ == body_.size()) {
      std::string().swap(body_);
      bodyPos_ = 0;
    }
    return k;
  }
  if (n == 0 || parser_->is_done()) return size_t{0};
  if (auto err = sendContinue(); !err.ok()) return err;
  for (;;) {
    bool tooSlow = false;
    auto until = bodyDeadline(&tooSlow);
    if (tooSlow) return failBody(asio::error::timed_out);
    if (deadline) until = std::min(until, *deadline);
    parser_->SetSink(out, n);
    auto started = Clock::now();
    auto ec = await([&](Completion done) {
      stream_.expires_at(until);
      http::async_read_some(stream_, buffer_, *parser_, std::move(done));
    });
    size_t got = n - parser_->SinkLeft();
    parser_->SetSink(nullptr, 0);
    bodyArrived(got, Clock::now() - started);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return failBody(ec);
    if (got > 0 || parser_->is_done()) return got;
  }
}

Result<std::string> Conn::ReadAll(size_t limit) {
  auto deadline = Clock::now() + core_.Settings().ioTimeout;
  std::string body;
  constexpr size_t kStep = 64 * 1024;
  for (;;) {
    size_t old = body.size();
    body.resize(old + kStep);
    auto n = readSome(body.data() + old, kStep, deadline);
    if (!n.ok()) return n.error();
    body.resize(old + *n);
    if (*n == 0) return body;
    // Checked after each step, so the text can exceed the limit by up to 64 KiB before it is
    // refused. A body of exactly the limit passes; the next read then returns 0.
    if (body.size() > limit) {
      closeAfter_ = true;
      return Error("request body too large");
    }
  }
}

// A malformed body (a bad chunk, an oversized trailer, too long) is answered with 400 (413)
// unless the handler has answered already; a peer that went away or was too slow is not. Either way
// the connection closes after the handler.
Error Conn::failBody(beast::error_code ec) {
  closeAfter_ = true;
  int status = MalformedStatus(ec);
  if (status == 431) status = 400;  // an oversized trailer (or chunk line): the head was fine
  if (status == 0) {
    broken_ = true;
  } else {
    core_.Log().Warningf("malformed request: %v", ec.message());
    if (!responded_)
      (void)Respond(status, {{"Content-Type", "text/plain; charset=utf-8"}}, MalformedText(status));
  }
  return Error("reading the request body: " + ec.message());
}

Error Conn::writeFailed(beast::error_code ec) {
  broken_ = true;
  closeAfter_ = true;
  return Error("writing the answer: " + ec.message());
}

Error Conn::Respond(int status, const HttpHeaders& headers, std::string body) {
  if (responded_) return Error("already answered");
  // Set before anything can fail, so that a broken write or an exception is never followed by a
  // second answer.
  responded_ = true;
  if (broken_) return Error("writing the answer: the connection has failed");
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> res;
  res.version(parser_->Request().version());
  res.result(unsigned(status));
  for (const auto& [name, value] : headers) res.set(sv(name), sv(value));
  if (!bodyless(status)) res.body() = std::move(body);
  // Decided now: with body bytes still unread the answer tells the peer that the connection
  // closes.
  res.keep_alive(KeepAlive());
  res.prepare_payload();
  auto ec = await([&](Completion done) {
    stream_.expires_after(core_.Settings().ioTimeout);
    http::async_write(stream_, res, std::move(done));
  });
  return ec ? writeFailed(ec) : Error();
}

// Sends the head alone. The handler must follow with WriteBody calls that add up to exactly
// contentLength, since nothing here counts the bytes.
Error Conn::RespondHead(int status, const HttpHeaders& headers, uint64_t contentLength) {
  if (responded_) return Error("already answered");
  responded_ = true;
  if (broken_) return Error("writing the answer: the connection has failed");
  if (status < 100 || status > 999) status = 500;
  http::response<http::empty_body> res;
  res.version(parser_->Request().version());
  res.result(unsigned(status));
  for (const auto& [name, value] : headers) res.set(sv(name), sv(value));
  res.content_length(contentLength);
  res.keep_alive(KeepAlive());
  http::response_serializer<http::empty_body> sr{res};
  auto ec = await([&](Completion done) {
    stream_.expires_after(core_.Settings().ioTimeout);
    http::async_write_header(stream_, sr, std::move(done));
  });
  return ec ? writeFailed(ec) : Error();
}

// Each piece written must make progress within ioTimeout, however long the whole body takes.
Error Conn::WriteBody(const char* data, size_t n) {
  if (!responded_) return Error("writing a body before its head");
  if (broken_) return Error("writing the answer: the connection has failed");
  size_t sent = 0;
  while (sent < n) {
    size_t wrote = 0;
    auto ec = await([&](Completion done) {
      stream_.expires_after(core_.Settings().ioTimeout);
      stream_.async_write_some(
          asio::buffer(data + sent, n - sent),
          [&wrote, d = std::move(done)](beast::error_code e, size_t k) mutable {
            // Stored before the completion wakes the worker, which reads it straight away.
            wrote = k;
            d(e);
          });
    });
    if (ec) return writeFailed(ec);
    sent += wrote;
  }
  return {};
}

Error Conn::AcceptWebsocket(size_t maxMessage, WebsocketOpened onOpen,
                            std::function<void(const std::string&)> onFailure) {
  if (responded_) return Error("already answered");
  if (!IsWebsocketUpgrade()) return Error("not a websocket upgrade");
  // The last check, because a slot once reserved is given back only when the connection ends.
  if (!core_.ReserveWebsocket(*this)) return Error("too many websockets");
  // The handshake waits until the handler has returned: afterHandler sees this flag and hands the
  // callbacks to the websocket.
  wsAccepted_ = true;
  responded_ = true;
  wsMaxMessage_ = maxMessage;
  wsOnOpen_ = std::move(onOpen);
  wsOnFailure_ = std::move(onFailure);
  return {};
}

}  // namespace syncagent::platform::httpcore
