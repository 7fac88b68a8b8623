// The line server on a real socket: lines split across reads, the client cap closing the client
// quiet longest, a line too long closing its client, and no thread per client.
#include "platform/local_line_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace syncagent::platform {
namespace {

using namespace std::chrono_literals;

TEST(LineSplitterTest, SplitsLinesAcrossPiecesAndEndsAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    bool ok;
  } cases[] = {
      {"whole lines", {"a\nbc\n"}, {"a", "bc"}, true},
      {"split lines", {"a", "b\nc", "d\n", "e"}, {"ab", "cd"}, true},
      {"empty lines and CR kept", {"\n\r\nx\r\n"}, {"", "\r", "x\r"}, true},
      {"a line at the limit", {"12345678\n"}, {"12345678"}, true},
      // A complete line beyond the limit, even in one piece, ends the stream before it is given.
      {"a whole line beyond the limit", {"ok\n123456789\nlater\n"}, {"ok"}, false},
      {"a line growing beyond the limit", {"1234", "56789"}, {}, false},
      {"nothing after the end", {"123456789", "x\n"}, {}, false},
  };
  for (const auto& c : cases) {
    LineSplitter s(8);
    std::vector<std::string> got;
    bool ok = true;
    for (const auto& p : c.pieces)
      ok = s.Feed(p, [&](std::string_view line) { got.emplace_back(line); }) && ok;
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Write(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // The next line, or nothing when the server closes or 5 seconds pass.
  std::optional<std::string> ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  // Sends a line and reads the answer.
  std::optional<std::string> Ask(const std::string& line) {
    Write(line + "\n");
    return ReadLine();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class LineServerTest : public ::testing::Test {
 protected:
  void start(LocalLineServerSettings s) {
    auto listener = ListenLocal((dir_.Path() / "s.sock").string());
    ASSERT_TRUE(listener.ok()) << listener.error().String();
    LocalLineHandlers h;
    h.onLine = [](LocalLineServer& server, LocalClientId id, std::string_view line) {
      server.Send(id, "echo:" + std::string(line));
    };
    auto server = ServeLocalLines(std::move(*listener), s, std::move(h), util::Logger("lines"));
    ASSERT_TRUE(server.ok()) << server.error().String();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::string path() const { return server_->Path(); }

  testsupport::TempDir dir_;
  std::unique_ptr<LocalLineServer> server_;
};

TEST_F(LineServerTest, AnswersEveryLineAndTheCapClosesTheQuietestClient) {
  LocalLineServerSettings s;
  s.maxClients = 3;
  start(s);
  std::vector<std::unique_ptr<Client>> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(std::make_unique<Client>(path()));
    ASSERT_TRUE(c.back()->Connected());
    EXPECT_EQ(c.back()->Ask("hi" + std::to_string(i)), "echo:hi" + std::to_string(i));
  }
  // Client 0 speaks again: client 1 is now the one quiet longest, and makes room.
  c[0]->Write("a");
  c[0]->Write("b\n");
  EXPECT_EQ(c[0]->ReadLine(), "echo:ab");
  Client newcomer(path());
  EXPECT_EQ(newcomer.Ask("new"), "echo:new");
  EXPECT_EQ(c[1]->ReadLine(), std::nullopt);
  EXPECT_EQ(c[0]->Ask("still"), "echo:still");
  EXPECT_EQ(c[2]->Ask("still"), "echo:still");
  EXPECT_EQ(server_->ClientCount(), 3u);
}

TEST_F(LineServerTest, ALineTooLongClosesOnlyItsClient) {
  LocalLineServerSettings s;
  s.maxLineBytes = 100;
  start(s);
  Client good(path()), bad(path());
  bad.Write(std::string(150, 'x') + "\n");
  EXPECT_EQ(bad.ReadLine(), std::nullopt);
  EXPECT_EQ(good.Ask(std::string(100, 'y')), "echo:" + std::string(100, 'y'));
}

TEST_F(LineServerTest, ClientsCostNoThreads) {
  start({});
  Client first(path());
  ASSERT_EQ(first.Ask("x"), "echo:x");
  size_t before = threadCount();
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < 50; ++i) many.push_back(std::make_unique<Client>(path()));
  for (auto& c : many) EXPECT_EQ(c->Ask("y"), "echo:y");
  EXPECT_EQ(threadCount(), before);
  many.clear();
  testsupport::Eventually([&] { return server_->ClientCount() == 1; }, 5s);
  EXPECT_EQ(server_->ClientCount(), 1u);
}

}  // namespace
}  // namespace syncagent::platform
