// Requests as a client may send them, through the connection core's request parser: pipelined
// requests on one connection, fed in pieces of a size taken from the input, the body copied out in
// small buffers as the core does. The parser must stop with an error, never run past its limits.
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http_core_internal.h"

namespace hc = syncagent::platform::httpcore;

namespace {

constexpr size_t kHeaderLimit = 1024;
constexpr uint64_t kBodyLimit = 4096;

void touchHead(const hc::RequestParser& p) {
  const auto& req = p.Request();
  size_t sum = req.target().size() + req.method_string().size();
  for (const auto& f : req) sum += f.name_string().size() + f.value().size();
  if (sum > kHeaderLimit + 4 * kHeaderLimit) std::abort();
  (void)req.count(hc::http::field::content_type);
  (void)hc::websocket::is_upgrade(req);
  (void)p.keep_alive();
  (void)p.content_length();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int requests = 0; requests < 8 && !in.empty(); ++requests) {
    hc::RequestParser parser(kHeaderLimit, kBodyLimit);
    parser.eager(true);
    std::string pending;  // bytes given to the parser but not consumed yet
    size_t body = 0;
    char sink[97];
    bool failed = false;
    bool starved = false;  // the parser took nothing of what it has
    while (!parser.is_done() && !failed) {
      if ((pending.size() < piece || starved) && !in.empty()) {
        size_t n = std::min(piece, in.size());
        pending.append(in.substr(0, n));
        in.remove_prefix(n);
      }
      if (pending.empty()) {
        hc::beast::error_code ec;
        parser.put_eof(ec);
        failed = true;
        break;
      }
      parser.SetSink(sink, sizeof(sink));
      hc::beast::error_code ec;
      // The parser's own put (the base's) parses; RequestParser's private one takes body bytes.
      auto& base = static_cast<hc::http::basic_parser<true>&>(parser);
      size_t used = base.put(hc::asio::buffer(pending.data(), pending.size()), ec);
      body += sizeof(sink) - parser.SinkLeft();
      parser.SetSink(nullptr, 0);
      pending.erase(0, used);
      starved = used == 0;
      if (ec == hc::http::error::need_more) {
        if (in.empty() && used == 0) failed = true;
        continue;
      }
      if (ec == hc::http::error::need_buffer) continue;
      if (ec) failed = true;
      if (parser.is_header_done()) touchHead(parser);
    }
    if (body > kBodyLimit) std::abort();
    if (failed) break;
    in = std::string_view(in.data() - pending.size(), in.size() + pending.size());
  }
  return 0;
}
