#include "api/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "util/format.h"

namespace syncagent::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using util::Error;
using util::Format;

namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD";
constexpr const char* kAllowHeaders = "Origin,Content-Length,Content-Type";
constexpr const char* kPreflightMaxAge = "43200";  // 12 hours

// One connection: its private io_context and the way to close its socket, both used only on the
// connection's own thread (Stop posts the close to the io_context).
struct Connection {
  std::shared_ptr<asio::io_context> ioc;
  std::function<void()> close;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Runs one asynchronous operation on the connection's io_context until it completes. Other work
// posted to the io_context (a close from Stop) runs in the same call.
// Stops as soon as the operation has completed: timers the operation leaves behind (a websocket's
// idle ping) stay queued for later calls instead of keeping this one busy.
template <class Initiate>
beast::error_code runOp(asio::io_context& ioc, Initiate&& initiate) {
  beast::error_code result = asio::error::operation_aborted;
  bool done = false;
  initiate([&result, &done](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

class httpServerImpl : public HttpServer {
 public:
  httpServerImpl(ServerSettings settings, util::Logger logger)
      : settings_(std::move(settings)),
        logger_(std::move(logger)),
        policy_(settings_.port, settings_.extraOrigins) {}

  ~httpServerImpl() override { Stop(); }

  void Handle(std::string method, std::string path, HttpHandler handler) override {
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
  }
  void HandleWebsocket(std::string path) override { wsPath_ = std::move(path); }

  Error Serve(std::function<void()> onListening) override;
  void Stop() override;

  bool SleepUnlessStopped(std::chrono::milliseconds delay) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, delay, [this] { return stopping_; });
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void doAccept();
  void startConnection(std::shared_ptr<asio::io_context> ioc, tcp::socket sock);
  void reapLocked();
  void serveConnection(Connection& c, tcp::socket sock);
  void replyToReadError(Connection& c, beast::tcp_stream& stream, beast::error_code ec);
  void serveWebsocket(Connection& c, beast::tcp_stream& stream,
                      const http::request<http::string_body>& req);
  // Host and origin check, pre-flight, websocket misuse and routing; never throws.
  HttpResponse dispatch(const http::request<http::string_body>& req, const std::string& remote);
  HttpResponse callHandler(const HttpHandler& handler, const HttpRequest& request);
  beast::error_code write(Connection& c, beast::tcp_stream& stream, const HttpResponse& resp,
                          unsigned version, bool keepAlive, const std::string& origin);

  const ServerSettings settings_;
  const util::Logger logger_;
  const OriginPolicy policy_;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes_;  // set before Serve
  std::string wsPath_;                                                 // set before Serve

  asio::io_context acceptIoc_{1};
  tcp::acceptor acceptor_{acceptIoc_};  // used on the Serve thread only
  asio::steady_timer retryTimer_{acceptIoc_};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                         // guarded by mu_
  std::list<std::shared_ptr<Connection>> conns_;  // guarded by mu_
};

Error httpServerImpl::Serve(std::function<void()> onListening) {
  if (stopping()) return {};
  beast::error_code ec;
  auto address = asio::ip::make_address(settings_.address, ec);
  std::string where = Format("%v:%v", settings_.address, settings_.port);
  if (ec) return Error(Format("listen tcp %v: %v", where, ec.message()));
  tcp::endpoint ep(address, settings_.port);
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Error(Format("listen tcp %v: socket: %v", where, ec.message()));
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return Error(Format("listen tcp %v: bind: %v", where, ec.message()));
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(Format("listen tcp %v: listen: %v", where, ec.message()));
  if (onListening) onListening();
  doAccept();
  acceptIoc_.run();
  return {};
}

void httpServerImpl::doAccept() {
  auto ioc = std::make_shared<asio::io_context>(1);
  auto sock = std::make_shared<tcp::socket>(*ioc);
  acceptor_.async_accept(*sock, [this, ioc, sock](beast::error_code ec) {
    if (stopping() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly rather than spinning.
      logger_.Errorf("accept: %v", ec.message());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](beast::error_code) {
        if (!stopping()) doAccept();
      });
      return;
    }
    startConnection(ioc, std::move(*sock));
    doAccept();
  });
}

void httpServerImpl::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void httpServerImpl::startConnection(std::shared_ptr<asio::io_context> ioc, tcp::socket sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::lock_guard lock(mu_);
  if (stopping_) return;
  reapLocked();
  if (conns_.size() >= settings_.maxConnections) {
    logger_.Warningf("too many connections (%v), refusing one", conns_.size());
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(sock, asio::buffer(kBusy.data(), kBusy.size()), ec);
    return;
  }
  auto c = std::make_shared<Connection>();
  c->ioc = std::move(ioc);
  conns_.push_back(c);
  c->thread = std::thread([this, c, s = std::move(sock)]() mutable {
    serveConnection(*c, std::move(s));
    c->done = true;
  });
}

void httpServerImpl::Stop() {
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && conns_.empty()) return;
    stopping_ = true;
    conns.swap(conns_);
  }
  cv_.notify_all();
  asio::post(acceptIoc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    retryTimer_.cancel();
  });
  // The handler holds a plain pointer: it runs, if at all, on the connection's thread before the
  // join below, and a shared pointer stored in the connection's own io_context would keep both
  // alive forever.
  for (auto& c : conns) {
    Connection* raw = c.get();
    asio::post(*c->ioc, [raw] {
      if (raw->close) raw->close();
    });
  }
  for (auto& c : conns) {
    SYNCAGENT_ASSERT(c->thread.get_id() != std::this_thread::get_id(),
                     "HttpServer::Stop called from a connection thread");
    if (c->thread.joinable()) c->thread.join();
  }
}

void httpServerImpl::serveConnection(Connection& c, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::error_code ec;
  auto peer = stream.socket().remote_endpoint(ec);
  std::string remote = ec ? "?" : Format("%v:%v", peer.address().to_string(), peer.port());
  c.close = [&stream] {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  };
  beast::flat_buffer buffer(settings_.headerLimit + settings_.bodyLimit + 64 * 1024);
  while (!stopping()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(uint32_t(settings_.headerLimit));
    parser.body_limit(settings_.bodyLimit);
    stream.expires_after(settings_.readTimeout);
    ec = runOp(*c.ioc, [&](auto h) { http::async_read_header(stream, buffer, parser, h); });
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      ec = runOp(*c.ioc, [&](auto h) { http::async_write(stream, cont, h); });
    }
    if (!ec && !parser.is_done())
      ec = runOp(*c.ioc, [&](auto h) { http::async_read(stream, buffer, parser, h); });
    if (ec) {
      replyToReadError(c, stream, ec);
      break;
    }
    auto req = parser.release();
    auto started = std::chrono::steady_clock::now();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::string origin(req[http::field::origin]);
    bool upgrade = websocket::is_upgrade(req) && path == wsPath_ && !wsPath_.empty();
    bool allowed =
        policy_.HostAllowed(std::string(req[http::field::host])) && policy_.OriginAllowed(origin);
    if (upgrade && allowed) {
      logger_.Infof("ws - connect");
      serveWebsocket(c, stream, req);
      break;
    }
    HttpResponse resp = dispatch(req, remote);
    ec = write(c, stream, resp, req.version(), req.keep_alive(), allowed ? origin : "");
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    logger_.Infof("%v | %.3fms | %v | %v %q", resp.status, ms.count(), remote,
                  std::string(req.method_string()), path);
    if (resp.afterWrite) resp.afterWrite();
    if (ec || !req.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.close = nullptr;
}

void httpServerImpl::replyToReadError(Connection& c, beast::tcp_stream& stream,
                                      beast::error_code ec) {
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::eof || ec == http::error::partial_message)
    return;  // the peer went away or was too slow: nothing to answer
  HttpResponse resp = ec == http::error::header_limit
                          ? plain(431, "431 Request Header Fields Too Large")
                      : ec == http::error::body_limit ? plain(413, "413 Request Entity Too Large")
                                                      : plain(400, "400 Bad Request");
  logger_.Warningf("malformed request: %v", ec.message());
  write(c, stream, resp, 11, false, "");
}

beast::error_code httpServerImpl::write(Connection& c, beast::tcp_stream& stream,
                                        const HttpResponse& resp, unsigned version, bool keepAlive,
                                        const std::string& origin) {
  http::response<http::string_body> res{http::int_to_status(unsigned(resp.status)), version};
  res.result(unsigned(resp.status));
  if (!resp.contentType.empty() && resp.status != 204)
    res.set(http::field::content_type, resp.contentType);
  if (!origin.empty()) {
    res.set(http::field::access_control_allow_origin, origin);
    res.set(http::field::vary, "Origin");
  }
  if (resp.status == 204 && !origin.empty()) {
    res.set(http::field::access_control_allow_methods, kAllowMethods);
    res.set(http::field::access_control_allow_headers, kAllowHeaders);
    res.set(http::field::access_control_max_age, kPreflightMaxAge);
  }
  res.keep_alive(keepAlive);
  res.body() = resp.body;
  res.prepare_payload();
  stream.expires_after(settings_.readTimeout);
  return runOp(*c.ioc, [&](auto h) { http::async_write(stream, res, h); });
}

HttpResponse httpServerImpl::dispatch(const http::request<http::string_body>& req,
                                      const std::string& remote) {
  std::string target(req.target());
  size_t q = target.find('?');
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  r.origin = std::string(req[http::field::origin]);
  r.remote = remote;
  std::string host(req[http::field::host]);
  if (!policy_.HostAllowed(host)) {
    logger_.Warningf("refused %v %q from %v: Host %q is not a loopback name", r.method, r.path,
                     remote, host);
    return plain(403, "403 Forbidden");
  }
  if (!policy_.OriginAllowed(r.origin)) {
    logger_.Warningf("refused %v %q from %v: origin %q is not allowed", r.method, r.path, remote,
                     r.origin);
    return plain(403, "403 Forbidden");
  }
  if (r.method == "OPTIONS" && !r.origin.empty()) return plain(204, "");
  if (!wsPath_.empty() && r.path == wsPath_ && r.method == "GET") {
    logger_.Infof("ws - connect");
    logger_.Errorf("ws upgrade fail: %v",
                   "websocket: the client is not using the websocket protocol");
    return plain(400, "Bad Request");
  }
  auto it = routes_.find({r.method, r.path});
  if (it == routes_.end()) return plain(404, "404 page not found");
  r.body = req.body();
  return callHandler(it->second, r);
}

HttpResponse httpServerImpl::callHandler(const HttpHandler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    logger_.Errorf("handler of %v %q failed: %v", request.method, request.path, e.what());
  } catch (...) {
    logger_.Errorf("handler of %v %q failed with an unknown exception", request.method,
                   request.path);
  }
  return plain(500, "500 Internal Server Error");
}

void httpServerImpl::serveWebsocket(Connection& c, beast::tcp_stream& stream,
                                    const http::request<http::string_body>& req) {
  stream.expires_never();
  websocket::stream<beast::tcp_stream&> ws(stream);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(64 * 1024);
  auto ec = runOp(*c.ioc, [&](auto h) { ws.async_accept(req, h); });
  if (ec) {
    logger_.Errorf("ws upgrade fail: %v", ec.message());
    return;
  }
  beast::flat_buffer buffer;
  while (!ec && !stopping()) {
    buffer.clear();
    ec = runOp(*c.ioc, [&](auto h) { ws.async_read(buffer, h); });
  }
}

}  // namespace

std::unique_ptr<HttpServer> NewHttpServer(ServerSettings settings, util::Logger logger) {
  return std::make_unique<httpServerImpl>(std::move(settings), std::move(logger));
}

}  // namespace syncagent::api
