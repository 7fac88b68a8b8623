// What a file-status client may send: the byte stream split into lines as the server splits it
// (pieces of a size taken from the input, a line limit), each line parsed as a request and, when
// it asks for a status, answered. An answer must be one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/path.h"
#include "platform/local_line_server.h"
#include "shell/file_status_protocol.h"

namespace shell = syncagent::shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 128;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  syncagent::platform::LineSplitter splitter(256);
  auto onLine = [](std::string_view line) {
    if (line.size() > 256 || line.find('\n') != std::string_view::npos) std::abort();
    shell::StatusRequest r = shell::ParseStatusRequest(line);
    if (r.kind != shell::StatusRequest::Kind::kFileStatus) return;
    std::string answer = shell::StatusLine(r.path, 1);
    if (answer.find_first_of("\r\n") != std::string::npos) std::abort();
    (void)syncagent::model::NewPath(r.path);
  };
  while (!in.empty()) {
    size_t n = std::min(piece, in.size());
    if (!splitter.Feed(in.substr(0, n), onLine)) break;
    in.remove_prefix(n);
  }
  return 0;
}
