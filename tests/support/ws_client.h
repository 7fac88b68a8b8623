// A websocket client for tests: connects to a control API's "/ws" route on loopback with a chosen
// Origin, and reads messages with a time limit (Boost.Beast; each read runs the client's own
// io_context for at most the given time, and a read that timed out stays pending for the next).
//
// Failure: Connect answers the HTTP status of the handshake (0 when the connection failed); reads
// answer nothing when no message came in time or the websocket has ended.
// Threads: one client belongs to one thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace syncagent::testsupport {

namespace wsclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// A websocket client whose reads give up after a while (the read stays pending for the next call).
class WsClient {
 public:
  // Connects and shakes hands; the HTTP status of the answer (101 when upgraded, 0 when the
  // connection failed). `rcvbuf` shrinks the socket's receive buffer.
  int Connect(uint16_t port, const std::string& origin = "", int rcvbuf = 0) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return 0;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    return int(res.result_int());
  }
  // The next message, or nothing when none came within `timeout` or the websocket has ended.
  std::optional<std::string> Read(milliseconds timeout) {
    if (ended_) return std::nullopt;
    if (!pending_) {
      pending_ = true;
      ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
        pending_ = false;
        done_ = true;
        ec_ = ec;
      });
    }
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done_) return std::nullopt;
    done_ = false;
    if (ec_) {
      ended_ = true;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    return text;
  }
  // The next message that is not a heartbeat.
  std::optional<std::string> ReadEvent(milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto m =
          Read(std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (!Json::parse(*m).contains("heartbeat")) return m;
    }
    return std::nullopt;
  }
  // Whether the server ended the websocket within `timeout` (messages before the end are read).
  bool EndedWithin(milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < until)
      Read(std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
    return ended_;
  }
  void CloseGracefully() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void CloseAbruptly() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buf_;
  bool pending_ = false, done_ = false, ended_ = false;
  beast::error_code ec_;
};

}  // namespace wsclient

using wsclient::WsClient;

}  // namespace syncagent::testsupport
