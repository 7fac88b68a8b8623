// The file-status server run under a low open-file limit against a crowd of local clients: with
// a cap far above the limit (it runs out of descriptors) and with a cap below it. A fresh client
// must still be answered, the server must not gain a thread for its clients, and running out of
// descriptors is logged once per period however often accepting fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/servers/launch.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace syncagent::servers_test {
namespace {

using std::chrono::seconds;

// A non-blocking connection attempt to `path`: the descriptor, connected or still pending (the
// server's backlog may be full), or -1.
int connectLocal(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EAGAIN &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection: the answer line, or nothing when none comes within 2 s.
std::optional<std::string> askOnce(const std::string& path, const std::string& line) {
  int fd = connectLocal(path);
  if (fd < 0) return std::nullopt;
  std::string answer;
  std::string out = line + "\n";
  bool sent = false;
  auto deadline = std::chrono::steady_clock::now() + seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, short(sent ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (!sent) {
      sent = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
      if (!sent) break;
      continue;
    }
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
    if (auto nl = answer.find('\n'); nl != std::string::npos) {
      ::close(fd);
      return answer.substr(0, nl);
    }
  }
  ::close(fd);
  return std::nullopt;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FileStatusStressTest, ACrowdOfClientsDoesNotLockOthersOutNorCostThreads) {
  RaiseOwnFileLimit();
  struct Case {
    int nofile;
    size_t cap;
    bool runsOut;  // more clients than descriptors
  } cases[] = {{64, 1000, true}, {256, 32, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("open-file limit " + std::to_string(c.nofile) + ", cap " + std::to_string(c.cap));
    testsupport::TempDir dir;
    std::string path = (dir.Path() / "fs.sock").string();
    Process server;
    ASSERT_TRUE(StartWithFileLimit(server, FILE_STATUS_LIMIT_SERVER, {path, std::to_string(c.cap)},
                                   c.nofile));
    ASSERT_EQ(FirstLine(server, seconds(15)), "ready") << server.Stderr();
    ASSERT_EQ(askOnce(path, "FILE_STATUS:/nowhere"), "FILE_STATUS:/nowhere:0");
    size_t threads = testsupport::TaskCount(server.Pid());

    std::vector<int> crowd;
    for (int i = 0; i < 300; ++i)
      if (int fd = connectLocal(path); fd >= 0) crowd.push_back(fd);
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return askOnce(path, "FILE_STATUS:/fresh") == "FILE_STATUS:/fresh:0"; },
        seconds(30)));
    EXPECT_EQ(testsupport::TaskCount(server.Pid()), threads);
    for (int fd : crowd) ::close(fd);

    std::string log = server.Stderr();
    if (c.runsOut) {
      EXPECT_EQ(count(log, "Too many open files"), 1u) << log.substr(0, 2000);
    } else {
      EXPECT_EQ(count(log, "Too many open files"), 0u);
      EXPECT_NE(log.find("clients at once"), std::string::npos);
    }
    // The server lets go of the crowd's descriptors before it is stopped: a sanitizer's own
    // checks during the stop need a few descriptors of their own.
    auto openFiles = [&] {
      size_t n = 0;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(
               "/proc/" + std::to_string(server.Pid()) + "/fd", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
      }
      return n;
    };
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return openFiles() + 16 < static_cast<size_t>(c.nofile); }, seconds(30)));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
  }
}

}  // namespace
}  // namespace syncagent::servers_test
