/*
 * Runs the emulator's request handler on top of the platform's HTTP core and adds deliberate cuts
 * of the response body. The core hands each exchange to serve(), which checks the Host field,
 * wraps the exchange in an ExchangeImpl living only for that call, and passes the wrapper to the
 * handler. The handler reads the body and answers through it; a second answer is refused, and a
 * cut works only if set before the answer. When reading or sending fails, the connection is marked
 * to close, so a half-used one does not serve another request.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/http_core.h"
#include "util/log.h"

namespace syncagent::emulator {

using util::Error;
using util::Result;

namespace {

const util::Logger log("http");

constexpr size_t kFileChunk = 256 * 1024;
constexpr const char* kServer = "drive-emulator";

// The emulator's view of one request: the core's exchange plus the fault-injection cut.
class ExchangeImpl : public Exchange {
 public:
  explicit ExchangeImpl(platform::HttpExchange& hx) : hx_(hx) {}

  std::string_view Method() const override { return hx_.Method(); }
  std::string_view Target() const override { return hx_.Target(); }
  std::string Header(std::string_view name) const override { return hx_.Header(name); }
  HeaderList Headers() const override { return hx_.Headers(); }
  std::optional<uint64_t> ContentLength() const override { return hx_.ContentLength(); }
  std::string RemoteAddress() const override { return hx_.RemoteAddress(); }
  bool IsLoopbackPeer() const override { return hx_.IsLoopbackPeer(); }

  Result<size_t> ReadSome(char* out, size_t n) override {
    auto r = hx_.ReadSome(out, n);
    if (!r.ok()) CloseAfter();
    return r;
  }

  // Collects the body until a read returns zero bytes, its end. The limit is checked before
  // appending, so a body of exactly `limit` bytes passes: with a limit of 20000, 16384 and then
  // 3616 bytes fit, and one more byte fails.
  Result<std::string> ReadAll(size_t limit) override {
    std::string body;
    char tmp[16 * 1024];
    for (;;) {
      auto n = ReadSome(tmp, sizeof tmp);
      if (!n.ok()) return n.error();
      if (*n == 0) return body;
      if (body.size() + *n > limit) {
        // The rest of the body is still unread, so the connection cannot go on to another request.
        CloseAfter();
        return Error("request body too large");
      }
      body.append(tmp, *n);
    }
  }

  Error Respond(int status, std::string_view contentType, std::string body,
                const HeaderList& extra) override {
    if (hx_.Responded()) return Error("already answered");
    HeaderList headers{{"Server", kServer}};
    if (!contentType.empty()) headers.emplace_back("Content-Type", std::string(contentType));
    headers.insert(headers.end(), extra.begin(), extra.end());
    // A cut applies only if it falls inside the body. With a cut at 4 and a body of 10 bytes, the
    // head announces 10 and 4 follow, so the client sees a truncated answer; a cut at 10 changes
    // nothing.
    if (cutAfter_ && *cutAfter_ < body.size()) {
      if (hx_.RespondHead(status, headers, body.size()).ok())
        (void)hx_.WriteBody(body.data(), static_cast<size_t>(*cutAfter_));
      CloseAfter();
      return Error("connection cut by a fault rule");
    }
    auto err = hx_.Respond(status, headers, std::move(body));
    if (!err.ok()) CloseAfter();
    return err;
  }

  Error RespondFile(int status, const HeaderList& extra, int fd, uint64_t offset,
                    uint64_t length) override {
    if (hx_.Responded()) return Error("already answered");
    HeaderList headers{{"Server", kServer}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    // The one-write path sends the whole body, so a pending cut must take the loop below, however
    // small the file is.
    if (!cutAfter_ && length <= kFileChunk)
      return respondSmallFile(status, headers, fd, offset, length);
    Error err = hx_.RespondHead(status, headers, length);
    // The head has already announced the full length; only the sending stops early. A cut at
    // 300000 in a file of 1000000 bytes sends chunks of 262144 and 37856, then closes.
    uint64_t limit = cutAfter_ ? std::min(*cutAfter_, length) : length;
    std::vector<char> chunk(kFileChunk);
    uint64_t sent = 0;
    while (err.ok() && sent < limit) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - sent));
      ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset + sent));
      // Zero means the file ends before the announced length. The head is already out, so no error
      // status can follow and closing is the only signal left.
      if (n <= 0) {
        CloseAfter();
        return Error("reading the content to send failed");
      }
      err = hx_.WriteBody(chunk.data(), static_cast<size_t>(n));
      sent += static_cast<uint64_t>(n);
    }
    if (!err.ok()) {
      CloseAfter();
      return err;
    }
    if (limit < length) {
      CloseAfter();
      return Error("connection cut by a fault rule");
    }
    return {};
  }

  bool Responded() const override { return hx_.Responded(); }
  void CloseAfter() override { hx_.CloseAfter(); }
  void CutResponseAfter(uint64_t bytes) override { cutAfter_ = bytes; }

  bool KeepAlive() const { return hx_.KeepAlive(); }

 private:
  // A small file goes out with its head in one write: one hand-over to the connection's thread
  // instead of two.
  Error respondSmallFile(int status, const HeaderList& headers, int fd, uint64_t offset,
                         uint64_t length) {
    std::string body(static_cast<size_t>(length), '\0');
    // pread may return less than asked, so reading goes on from `got`. Nothing has been sent yet
    // if it fails, and the caller may still answer with an error.
    for (size_t got = 0; got < body.size();) {
      ssize_t n =
          ::pread(fd, body.data() + got, body.size() - got, static_cast<off_t>(offset + got));
      if (n <= 0) {
        CloseAfter();
        return Error("reading the content to send failed");
      }
      got += static_cast<size_t>(n);
    }
    Error err = hx_.Respond(status, headers, std::move(body));
    if (!err.ok()) CloseAfter();
    return err;
  }

  platform::HttpExchange& hx_;
  // Unset means no cut; zero still sends the head, but no byte of a non-empty body.
  std::optional<uint64_t> cutAfter_;
};

// Accepts numeric IPv4 or IPv6 addresses only, since inet_pton resolves no names: "localhost" is
// refused. The buffer has the size of the larger, IPv6 form.
bool validAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class HttpServerImpl : public HttpServer {
 public:
  HttpServerImpl(ServerSettings settings, Handler handler) : handler_(std::move(handler)) {
    platform::HttpCoreSettings core;
    core.headerLimit = settings.headerLimit;
    core.headTimeout = settings.headTimeout;
    core.idleTimeout = settings.idleTimeout;
    core.ioTimeout = settings.ioTimeout;
    core.maxWebsockets = 0;
    core_ = platform::NewHttpCore(
        core, [this](platform::HttpExchange& hx) { serve(hx); }, log);
  }
  ~HttpServerImpl() override { Stop(); }

  Result<int> Start(const std::string& host, int port) override {
    if (!validAddress(host)) return Error("bad listen address: " + host);
    // Must come before the narrowing to 16 bits below, where 65616 would turn into port 80.
    if (port < 0 || port > 65535) return Error("bad listen port: " + std::to_string(port));
    auto bound = core_->Start(host, static_cast<uint16_t>(port));
    if (!bound.ok()) {
      return Error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                   bound.error().Message());
    }
    return static_cast<int>(*bound);
  }

  void Stop() override { core_->Stop(); }

  bool Sleep(std::chrono::milliseconds d) override { return core_->Sleep(d); }

 private:
  void serve(platform::HttpExchange& hx) {
    // Both a missing and a repeated Host field are refused before the handler runs; HTTP/1.0
    // requests may come without one.
    if (hx.Version() >= 11 && hx.HeaderCount("Host") != 1) {
      hx.CloseAfter();
      (void)hx.Respond(400, {{"Server", kServer}, {"Content-Type", "text/plain; charset=utf-8"}},
                       "400 Bad Request: an HTTP/1.1 request needs one Host field");
      return;
    }
    ExchangeImpl ex(hx);
    try {
      handler_(ex);
    } catch (const std::exception& e) {
      log.Errorf("handler failed on %v %v: %v", ex.Method(), ex.Target(), e.what());
      // Once an answer has begun, a second status cannot be sent, so the exception is only logged.
      if (!ex.Responded()) {
        ex.CloseAfter();
        (void)ex.Respond(500, "text/plain", "internal error", {});
      }
    }
    // A handler that returned without answering gets a 500 only while the connection is to be
    // kept, as the client would otherwise wait on it; if it is closing, nothing is sent.
    if (!ex.Responded() && ex.KeepAlive()) {
      (void)ex.Respond(500, "text/plain", "no answer", {});
    }
  }

  Handler handler_;
  // The core's callback captures `this` and uses handler_, so the destructor stops the core first;
  // being declared last, it is also destroyed before handler_.
  std::unique_ptr<platform::HttpCore> core_;
};

}  // namespace

std::unique_ptr<HttpServer> NewHttpServer(ServerSettings settings, Handler handler) {
  return std::make_unique<HttpServerImpl>(settings, std::move(handler));
}

}  // namespace syncagent::emulator
