// The control API serves only the user it runs as: a request or websocket upgrade from a process
// of another local user is refused with 403, unless the check is turned off. Another user's
// process needs the right to change user, so these cases run only as root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "api/api.h"
#include "api/http_server.h"
#include "support/http_client.h"

namespace syncagent::api {
namespace {

constexpr uid_t kNobody = 65534;

// Exit statuses of the child.
constexpr int kNoSetuid = 1, kNoConnection = 2;  // answers give 10 and up

// Sends `raw` to the port as user `uid` from a child process; the HTTP status of the answer, -1
// when the child could not become that user, 0 when nothing came back.
int statusAs(uid_t uid, uint16_t port, const std::string& raw) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(kNoSetuid);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ::_exit(kNoConnection);
    (void)!::write(fd, raw.data(), raw.size());
    char buf[64] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    // "HTTP/1.1 403 ...": the status's first digit and the rest, as an exit status is a byte.
    if (n < 12 || std::strncmp(buf, "HTTP/1.1 ", 9) != 0) ::_exit(0);
    ::_exit((buf[9] - '0') * 10 + (buf[11] - '0'));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
  if (code == kNoSetuid) return -1;
  if (code == 0 || code == kNoConnection) return 0;
  return (code / 10) * 100 + code % 10;  // 11 -> 101, 20 -> 200, 43 -> 403
}

TEST(PeerUserTest, OtherLocalUsersAreRefusedUnlessTheCheckIsOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    bool ownUserOnly;
    const char* target;
    bool upgrade;
    int status;
  } cases[] = {
      {true, "/ping", false, 403},
      {true, "/ws", true, 403},
      {false, "/ping", false, 200},
      {false, "/ws", true, 101},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    s.port = testsupport::FreePort();
    s.ownUserOnly = c.ownUserOnly;
    auto server = NewHttpServer(s, util::Logger("API"));
    server->Handle("GET", "/ping", [](const HttpRequest&) { return HttpResponse{}; });
    server->HandleWebsocket("/ws", nullptr);
    std::promise<void> ready;
    auto listening = ready.get_future();
    std::thread serving([&] { (void)server->Serve([&ready] { ready.set_value(); }); });
    ASSERT_EQ(listening.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::string raw = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.upgrade)
      raw +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    raw += "\r\n";
    int status = statusAs(kNobody, s.port, raw);
    server->Stop();
    serving.join();
    if (status == -1) GTEST_SKIP() << "this system does not let root change user";
    EXPECT_EQ(status, c.status) << c.target << " ownUserOnly=" << c.ownUserOnly;
  }
}

// The routes of the web page's pickers and views are behind the same check: another user's
// process can neither list the user's directories nor resolve the user's conflicts.
TEST(PeerUserTest, WebPageRoutesRefuseOtherLocalUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ServerSettings s;
  s.port = testsupport::FreePort();
  auto server = NewHttpServer(s, util::Logger("API"));
  auto executor = NewExecutor(util::Logger("executor"));
  RegisterRoutes(*server, *executor, NewClientContainer({}), util::Logger("API"), [] {});
  std::promise<void> ready;
  auto listening = ready.get_future();
  std::thread serving([&] { (void)server->Serve([&ready] { ready.set_value(); }); });
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string body = R"({"LocalRootPath":"/r","Path":"a","Choice":"keep-both"})";
  const std::string requests[] = {
      "GET /api/local/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/speedLimit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/transfer/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/conflict/list?LocalRootPath=/r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/folder/activity HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST /api/conflict/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
  };
  std::vector<int> statuses;
  for (const auto& raw : requests) statuses.push_back(statusAs(kNobody, s.port, raw));
  server->Stop();
  serving.join();
  if (statuses[0] == -1) GTEST_SKIP() << "this system does not let root change user";
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 403) << requests[i];
}

}  // namespace
}  // namespace syncagent::api
