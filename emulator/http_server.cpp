#include "http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.h"

namespace syncagent::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::Error;
using util::Result;

namespace {

const util::Logger log = util::NewLogger("http");

constexpr size_t kFileChunk = 256 * 1024;

class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(tcp::socket& sock, beast::flat_buffer& buf,
               http::request_parser<http::buffer_body>& parser)
      : sock_(sock), buf_(buf), parser_(parser), req_(parser.get()) {}

  std::string_view Method() const override { return req_.method_string(); }
  std::string_view Target() const override { return req_.target(); }
  std::string Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    return it == req_.end() ? std::string() : std::string(it->value());
  }
  HeaderList Headers() const override {
    HeaderList out;
    for (const auto& f : req_)
      out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
  }
  std::optional<uint64_t> ContentLength() const override {
    auto n = parser_.content_length();
    if (n) return *n;
    return std::nullopt;
  }
  std::string RemoteAddress() const override {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  bool IsLoopbackPeer() const override {
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    return !ec && ep.address().is_loopback();
  }

  Result<size_t> ReadSome(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    sendContinue();
    req_.body().data = out;
    req_.body().size = n;
    req_.body().more = true;
    beast::error_code ec;
    http::read(sock_, buf_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      CloseAfter();
      return Error("reading the request body: " + ec.message());
    }
    return n - req_.body().size;
  }

  Result<std::string> ReadAll(size_t limit) override {
    std::string body;
    char tmp[16 * 1024];
    for (;;) {
      auto n = ReadSome(tmp, sizeof tmp);
      if (!n.ok()) return n.error();
      if (*n == 0) return body;
      if (body.size() + *n > limit) {
        CloseAfter();
        return Error("request body too large");
      }
      body.append(tmp, *n);
    }
  }

  Error Respond(int status, std::string_view contentType, std::string body,
                const HeaderList& extra) override {
    if (responded_) return Error("already answered");
    responded_ = true;
    http::response<http::string_body> res{static_cast<http::status>(status), req_.version()};
    res.set(http::field::server, "drive-emulator");
    if (!contentType.empty()) {
      res.set(http::field::content_type,
              beast::string_view(contentType.data(), contentType.size()));
    }
    for (const auto& [k, v] : extra) res.set(k, v);
    res.body() = std::move(body);
    res.prepare_payload();
    res.keep_alive(KeepAlive());
    if (cutAfter_ && *cutAfter_ < res.body().size()) {
      res.body().resize(*cutAfter_);
      http::response_serializer<http::string_body> sr{res};
      beast::error_code ec;
      http::write_header(sock_, sr, ec);
      if (!ec) net::write(sock_, net::buffer(res.body()), ec);
      CloseAfter();
      return Error("connection cut by a fault rule");
    }
    beast::error_code ec;
    http::write(sock_, res, ec);
    if (ec) {
      CloseAfter();
      return Error("writing the answer: " + ec.message());
    }
    return {};
  }

  Error RespondFile(int status, const HeaderList& headers, int fd, uint64_t offset,
                    uint64_t length) override {
    if (responded_) return Error("already answered");
    responded_ = true;
    http::response<http::empty_body> res{static_cast<http::status>(status), req_.version()};
    res.set(http::field::server, "drive-emulator");
    for (const auto& [k, v] : headers) res.set(k, v);
    res.content_length(length);
    res.keep_alive(KeepAlive());
    http::response_serializer<http::empty_body> sr{res};
    beast::error_code ec;
    http::write_header(sock_, sr, ec);
    uint64_t limit = cutAfter_ ? std::min(*cutAfter_, length) : length;
    std::vector<char> chunk(kFileChunk);
    uint64_t sent = 0;
    while (!ec && sent < limit) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - sent));
      ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset + sent));
      if (n <= 0) {
        CloseAfter();
        return Error("reading the content to send failed");
      }
      net::write(sock_, net::buffer(chunk.data(), static_cast<size_t>(n)), ec);
      sent += static_cast<uint64_t>(n);
    }
    if (ec) {
      CloseAfter();
      return Error("writing the answer: " + ec.message());
    }
    if (limit < length) {
      CloseAfter();
      return Error("connection cut by a fault rule");
    }
    return {};
  }

  bool Responded() const override { return responded_; }
  void CloseAfter() override { close_ = true; }
  void CutResponseAfter(uint64_t bytes) override { cutAfter_ = bytes; }

  bool KeepAlive() const { return !close_ && req_.keep_alive() && parser_.is_done(); }
  bool MustClose() const { return close_ || !req_.keep_alive() || !parser_.is_done(); }

 private:
  void sendContinue() {
    if (continued_) return;
    continued_ = true;
    auto it = req_.find(http::field::expect);
    if (it == req_.end() || !beast::iequals(it->value(), "100-continue")) return;
    http::response<http::empty_body> res{http::status::continue_, req_.version()};
    beast::error_code ec;
    http::write(sock_, res, ec);
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& parser_;
  http::request<http::buffer_body>& req_;
  bool responded_ = false;
  bool close_ = false;
  bool continued_ = false;
  std::optional<uint64_t> cutAfter_;
};

void RefuseRaw(tcp::socket& sock, http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.prepare_payload();
  res.keep_alive(false);
  beast::error_code ec;
  http::write(sock, res, ec);
}

class HttpServerImpl : public HttpServer {
 public:
  HttpServerImpl(ServerSettings settings, Handler handler)
      : settings_(settings), handler_(std::move(handler)) {}
  ~HttpServerImpl() override { Stop(); }

  Result<int> Start(const std::string& host, int port) override {
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) return Error("bad listen address: " + host);
    tcp::endpoint ep(address, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return Error("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
    int bound = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return bound;
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& c : conns_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    cv_.notify_all();
    if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c.thread.join();
  }

  bool Sleep(std::chrono::milliseconds d) override {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

 private:
  struct Conn {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(ioc_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      std::lock_guard lock(mu_);
      reapLocked();
      if (stopping_) return;
      if (ec) {
        log.Warningf("accept failed: %v", ec.message());
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      conns_.emplace_back();
      auto it = std::prev(conns_.end());
      it->fd = sock.native_handle();
      it->thread = std::thread([this, it, s = std::move(sock)]() mutable { serve(it, s); });
    }
  }

  // Joins the threads of connections that have ended. Called with mu_ held.
  void reapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(std::list<Conn>::iterator self, tcp::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
      parser.body_limit(boost::none);
      beast::error_code ec;
      http::read_header(sock, buf, parser, ec);
      if (ec) {
        if (ec == http::error::header_limit) {
          RefuseRaw(sock, http::status::request_header_fields_too_large, "headers too large");
        } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          RefuseRaw(sock, http::status::bad_request, "malformed request");
        }
        break;
      }
      ExchangeImpl ex(sock, buf, parser);
      try {
        handler_(ex);
      } catch (const std::exception& e) {
        log.Errorf("handler failed on %v %v: %v", ex.Method(), ex.Target(), e.what());
        if (!ex.Responded()) {
          ex.CloseAfter();
          (void)ex.Respond(500, "text/plain", "internal error", {});
        }
      }
      if (!ex.Responded() && !ex.MustClose()) {
        (void)ex.Respond(500, "text/plain", "no answer", {});
      }
      if (ex.MustClose()) break;
    }
    {
      std::lock_guard lock(mu_);
      beast::error_code ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      self->fd = -1;
      self->done = true;
    }
  }

  ServerSettings settings_;
  Handler handler_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Conn> conns_;
};

}  // namespace

std::unique_ptr<HttpServer> NewHttpServer(ServerSettings settings, Handler handler) {
  return std::make_unique<HttpServerImpl>(settings, std::move(handler));
}

}  // namespace syncagent::emulator
