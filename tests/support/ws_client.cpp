/*
 * Turns Beast's asynchronous websocket read into a blocking call with a time limit. Read is the
 * one place that runs the io_context; ReadEvent and EndedWithin call it in a loop with the time
 * left until a fixed end. Connect has to succeed before the other calls are of use. Once a read
 * fails, the ended flag stays set and later reads return at once.
 */
#include "support/ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace syncagent::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using std::chrono::milliseconds;
using Json = nlohmann::json;

struct WsClient::State {
  // Declared before ws, which is built on it, so that ws is destroyed first. The buffer lives here
  // too, because an unfinished read still refers to it between calls.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  bool pending = false, done = false, ended = false;
  beast::error_code ec;
};

WsClient::WsClient() : s_(std::make_unique<State>()) {}
WsClient::~WsClient() = default;

int WsClient::Connect(uint16_t port, const std::string& origin, int rcvbuf) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(s_->ws).socket();
  sock.open(tcp::v4(), ec);
  // Set before connecting, because TCP settles its window scaling while the connection is made.
  if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  s_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  websocket::response_type res;
  s_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
  // A refused upgrade also carries an HTTP response, so its status, 403 for example, is returned
  // just as 101 is.
  return int(res.result_int());
}

std::optional<std::string> WsClient::Read(milliseconds timeout) {
  State& s = *s_;
  if (s.ended) return std::nullopt;
  if (!s.pending) {
    s.pending = true;
    s.ws.async_read(s.buf, [&s](beast::error_code ec, size_t) {
      s.pending = false;
      s.done = true;
      s.ec = ec;
    });
  }
  // A context that has run out of work stays stopped, and run_for would then return immediately.
  // After the restart it runs until the read completes or the time is up.
  s.ioc.restart();
  s.ioc.run_for(timeout);
  if (!s.done) return std::nullopt;
  s.done = false;
  if (s.ec) {
    s.ended = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(s.buf.data());
  // async_read appends to the buffer, so a message left here would become the start of the next
  // one.
  s.buf.consume(s.buf.size());
  return text;
}

std::optional<std::string> WsClient::ReadEvent(milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto m =
        Read(std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m) return std::nullopt;
    // Heartbeats are skipped without extending the limit: with 500 ms given, one that arrives
    // after 200 ms leaves 300 ms. The text must be JSON, as parse throws otherwise.
    if (!Json::parse(*m).contains("heartbeat")) return m;
  }
  return std::nullopt;
}

bool WsClient::EndedWithin(milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Messages that arrive before the end are dropped, so a test that needs them has to read them
  // first.
  while (!s_->ended && std::chrono::steady_clock::now() < until)
    Read(std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
  return s_->ended;
}

void WsClient::CloseGracefully() {
  beast::error_code ec;
  s_->ws.close(websocket::close_code::normal, ec);
}

void WsClient::CloseAbruptly() {
  beast::error_code ec;
  // No close frame is sent. A read still outstanding completes with an error, which the next Read
  // turns into the ended state.
  beast::get_lowest_layer(s_->ws).socket().close(ec);
}

}  // namespace syncagent::testsupport
