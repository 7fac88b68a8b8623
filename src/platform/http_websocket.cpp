// An accepted websocket of the HTTP connection core: the handshake, the read loop that discards
// what the peer sends, writes with a time limit from any thread, and the close.
#include "platform/http_core_internal.h"

namespace syncagent::platform::httpcore {

using util::Error;

namespace {

// A close handshake (or a stuck write when Close is asked for) gets this long before the
// connection is cut.
constexpr std::chrono::seconds kCloseTimeout{1};
// A writer waits this much beyond its own time limit for the event loop to report; only a loop
// that has stopped needs it.
constexpr std::chrono::seconds kLoopGrace{1};

}  // namespace

WsConn::WsConn(std::shared_ptr<Conn> conn, size_t maxMessage)
    : conn_(std::move(conn)),
      ws_(conn_->stream_),
      writeTimer_(conn_->stream_.get_executor()),
      closeTimer_(conn_->stream_.get_executor()) {
  // The suggested server timeouts (handshake 30 s, idle 300 s) with keep-alive pings: a quiet
  // peer that answers pings stays, one that answers nothing is dropped.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(maxMessage);
  ws_.text(true);
}

void WsConn::Accept(WebsocketOpened onOpen, std::function<void(const std::string&)> onFailure) {
  ws_.async_accept(conn_->parser_->Request(),
                   [self = shared_from_this(), onOpen = std::move(onOpen),
                    onFailure = std::move(onFailure)](beast::error_code ec) {
                     if (ec) {
                       if (onFailure) onFailure(ec.message());
                       return self->finish();
                     }
                     if (onOpen) {
                       try {
                         onOpen(self);
                       } catch (const std::exception& e) {
                         self->conn_->core_.Log().Errorf("websocket of %v: opening failed: %v",
                                                         self->RemoteAddress(), e.what());
                         self->abort();
                       }
                     }
                     self->read();
                   });
}

void WsConn::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->finish();
    self->buffer_.clear();
    self->read();
  });
}

Error WsConn::WriteText(std::string_view text, std::chrono::milliseconds timeout) {
  std::lock_guard writer(writerMu_);
  auto outcome = std::make_shared<Outcome>();
  {
    // Registered with the check, so that an end that comes before the loop runs the write
    // (even one after which the loop stops) still wakes this writer.
    std::lock_guard lock(mu_);
    if (ended_) return Error("writing the websocket message: the websocket is closed");
    pendingWrite_ = outcome;
  }
  auto msg = std::make_shared<const std::string>(text);
  asio::post(conn_->stream_.get_executor(), [self = shared_from_this(), msg, timeout, outcome] {
    self->startWrite(msg, timeout, outcome);
  });
  auto ec = outcome->WaitFor(timeout + kLoopGrace);
  {
    std::lock_guard lock(mu_);
    pendingWrite_.reset();
  }
  if (ec == asio::error::timed_out) {
    Close();
    return Error("writing the websocket message: timed out");
  }
  if (ec) return Error("writing the websocket message: " + ec.message());
  return {};
}

void WsConn::startWrite(std::shared_ptr<const std::string> text, std::chrono::milliseconds timeout,
                        std::shared_ptr<Outcome> outcome) {
  if (Closed() || closing_) return outcome->Complete(asio::error::not_connected);
  writing_ = true;
  uint64_t seq = ++writeSeq_;
  auto timedOut = std::make_shared<bool>(false);
  writeTimer_.expires_after(timeout);
  writeTimer_.async_wait([self = shared_from_this(), seq, timedOut](beast::error_code ec) {
    if (ec || !self->writing_ || self->writeSeq_ != seq) return;
    *timedOut = true;
    self->abort();
  });
  ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text, outcome, timedOut](
                                           beast::error_code ec, size_t) {
    self->writing_ = false;
    self->writeTimer_.cancel();
    outcome->Complete(*timedOut ? beast::error::timeout : ec);
  });
}

void WsConn::Close() {
  if (Closed()) return;
  asio::post(conn_->stream_.get_executor(), [self = shared_from_this()] { self->startClose(); });
}

// A close frame cannot pass a write that is stuck, so then the connection is cut at once.
void WsConn::startClose() {
  if (Closed() || closing_) return;
  closing_ = true;
  if (writing_) return abort();
  closeTimer_.expires_after(kCloseTimeout);
  closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->abort();
  });
  ws_.async_close(websocket::close_code::normal,
                  [self = shared_from_this()](beast::error_code) { self->abort(); });
}

// Cuts the connection; the pending read then fails and finishes the websocket.
void WsConn::abort() {
  beast::error_code ec;
  conn_->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn_->stream_.socket().close(ec);
}

void WsConn::finish() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    callbacks.swap(onClose_);
    if (pendingWrite_) pendingWrite_->Complete(asio::error::operation_aborted);
  }
  writeTimer_.cancel();
  closeTimer_.cancel();
  conn_->end();
  for (auto& fn : callbacks) {
    try {
      fn();
    } catch (const std::exception& e) {
      conn_->core_.Log().Errorf("websocket of %v: close callback failed: %v", RemoteAddress(),
                                e.what());
    }
  }
}

bool WsConn::Closed() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void WsConn::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      onClose_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace syncagent::platform::httpcore
