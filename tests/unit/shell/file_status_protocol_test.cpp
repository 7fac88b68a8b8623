// Request lines of the file-status protocol, parsed on their own.
#include "shell/file_status_protocol.h"

#include <gtest/gtest.h>

namespace syncagent::shell {
namespace {

TEST(StatusRequestTest, ParsesRequestLines) {
  using Kind = StatusRequest::Kind;
  // Only the first colon splits a line, so "/a:b" keeps its own colon. A trailing \r\n is dropped,
  // while a \r inside the path gives kLineBreak and an empty path. The unknown commands here are
  // still reported, without their path, and "file_status" is one of them because case counts.
  struct Case {
    std::string_view line;
    Kind kind;
    std::string_view command;
    std::string_view path;
  } cases[] = {
      {"FILE_STATUS:/home/u/Drive/a.txt", Kind::kFileStatus, "FILE_STATUS", "/home/u/Drive/a.txt"},
      {"FILE_STATUS:/a:b\r\n", Kind::kFileStatus, "FILE_STATUS", "/a:b"},
      {"FILE_STATUS:", Kind::kFileStatus, "FILE_STATUS", ""},
      {"FILE_STATUS:/a\rb", Kind::kLineBreak, "FILE_STATUS", ""},
      {"NEW_FOLDERS:/x", Kind::kUnknown, "NEW_FOLDERS", ""},
      {"file_status:/x", Kind::kUnknown, "file_status", ""},
      {":/x", Kind::kMalformed, "", ""},
      {"no colon", Kind::kMalformed, "", ""},
      {"", Kind::kMalformed, "", ""},
  };
  for (const auto& c : cases) {
    StatusRequest r = ParseStatusRequest(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.command, c.command) << c.line;
    EXPECT_EQ(r.path, c.path) << c.line;
  }
  // The number comes last, after a path that may itself hold colons.
  EXPECT_EQ(StatusLine("/a:b", 2), "FILE_STATUS:/a:b:2");
}

}  // namespace
}  // namespace syncagent::shell
