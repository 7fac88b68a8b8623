// Upload bodies as the emulator reads them: the first line of the input is the Content-Type value
// (its boundary), the rest the body, fed in pieces of a size taken from the input. The part's
// content must never hold more than what was fed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "multipart.h"

namespace em = syncagent::emulator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 200;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string boundary = em::MultipartParser::BoundaryOf(in.substr(0, nl));
  if (boundary.empty()) return 0;
  std::string_view body = in.substr(nl + 1);
  size_t content = 0;
  em::MultipartParser parser(boundary, [&](const char*, size_t n) {
    content += n;
    return syncagent::util::Error();
  });
  while (!body.empty()) {
    size_t n = std::min(piece, body.size());
    if (!parser.Feed(body.data(), n).ok()) return 0;
    body.remove_prefix(n);
  }
  (void)parser.Finish();
  if (content > size) std::abort();
  return 0;
}
