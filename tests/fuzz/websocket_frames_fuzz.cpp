// Frames a websocket client may send, read by a server-side websocket set up as the connection
// core sets up its own (message limit, text mode): after a fixed upgrade request, the input is the
// byte stream of frames. Reading must end with an error or the end of the stream, never crash.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context ioc;
  beast::test::stream server(ioc);
  beast::test::stream client(ioc);
  server.connect(client);
  server.append(kUpgrade);
  server.append(std::string_view(reinterpret_cast<const char*>(data), size));
  server.close_remote();  // the peer has sent everything: reads end at the end of the input

  websocket::stream<beast::test::stream&> ws(server);
  ws.read_message_max(1024);
  ws.text(true);
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  for (int i = 0; i < 64; ++i) {
    ws.read(buffer, ec);
    if (ec) break;
    if (buffer.size() > 1024) __builtin_trap();
    buffer.clear();
  }
  return 0;
}
