// The connection core shared by both servers, in process with shortened deadlines: heads, idle
// kept-alive connections and stalled bodies are cut at their deadlines; the cap makes room by
// closing the longest-waiting connection; running out of descriptors does not stop the server;
// malformed requests end only their own connection; Stop ends connections and waits for handlers.
#include "platform/http_core.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "integration/servers/launch.h"
#include "support/eventually.h"

namespace syncagent::servers_test {
namespace {

using platform::HttpExchange;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ParseResponse;
using testsupport::RawExchange;

// A latch that handlers of "/block" wait on.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, seconds(5), [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Answers "ok <body size>"; "/block" first waits on the gate; "/throw" throws; a body that fails
// to arrive is counted.
class CoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();
    if (core_) core_->Stop();
  }
  void start(platform::HttpCoreSettings s) {
    core_ = platform::NewHttpCore(
        s, [this](HttpExchange& ex) { handle(ex); }, util::Logger("core-test"));
    auto port = core_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().String();
    port_ = *port;
  }
  void handle(HttpExchange& ex) {
    ++handled_;
    if (ex.Target() == "/block") gate_.Wait();
    if (ex.Target() == "/throw") throw std::runtime_error("boom");
    auto body = ex.ReadAll(1 << 20);
    if (!body.ok()) {
      ++bodyFailures_;
      return;
    }
    (void)ex.Respond(200, {{"Content-Type", "text/plain"}}, "ok " + std::to_string(body->size()));
  }
  testsupport::Response get(const std::string& target) {
    return testsupport::SendRequest(port_, "GET", target, "", {}, seconds(5));
  }
  // True when the server closes `fd` within `within`.
  static bool closedWithin(int fd, milliseconds within) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(within.count())) <= 0) return false;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  std::unique_ptr<platform::HttpCore> core_;
  uint16_t port_ = 0;
  Gate gate_;
  std::atomic<int> bodyFailures_{0};
  std::atomic<int> handled_{0};
};

platform::HttpCoreSettings quick() {
  platform::HttpCoreSettings s;
  s.headTimeout = milliseconds(400);
  s.idleTimeout = milliseconds(800);
  s.ioTimeout = milliseconds(600);
  s.bodyLimit = 100000;
  return s;
}

TEST_F(CoreTest, HeadsIdleConnectionsAndStalledBodiesAreCutAtTheirDeadlines) {
  auto s = quick();
  s.bufferedBody = 5;  // the stalled body below reaches its handler, which is then cut off
  start(s);
  Connections c;
  ASSERT_TRUE(c.Open(port_, 3));
  // Half a head, then silence.
  c.Send(0, 1, "GET / HTTP/1.1\r\nHo");
  // A complete request on a kept-alive connection, then silence.
  c.Send(1, 2, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadHead(1).find("200 OK"), std::string::npos);
  // A body that stops half-way.
  c.Send(2, 3, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
  testsupport::Eventually([&] { return c.ClosedByPeer(0, 3) == 3u && bodyFailures_.load() == 1; },
                          seconds(10));
  EXPECT_EQ(c.ClosedByPeer(0, 3), 3u);
  EXPECT_EQ(bodyFailures_.load(), 1);

  // A head sent a byte at a time does not buy more time than the deadline.
  int fd = testsupport::ConnectLoopback(port_, seconds(2));
  ASSERT_GE(fd, 0);
  bool closed = false;
  std::string head = "GET /a-long-target-sent-slowly HTTP/1.1\r\n";
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    (void)::send(fd, &head[i], 1, MSG_NOSIGNAL);
    closed = closedWithin(fd, milliseconds(100));
  }
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(CoreTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  auto s = quick();
  s.headTimeout = seconds(30);
  s.maxConnections = 4;
  start(s);
  Connections idle;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(idle.Open(port_, 1));
    std::this_thread::sleep_for(milliseconds(50));  // accepted in this order
  }
  EXPECT_EQ(get("/").status, 200);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(idle.ClosedByPeer(0, 1), 1u);
  EXPECT_EQ(idle.ClosedByPeer(1, 4), 0u);
}

TEST_F(CoreTest, WhenEveryConnectionIsBusyANewcomerGets503) {
  auto s = quick();
  s.maxConnections = 3;
  start(s);
  std::vector<std::thread> blocked;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i)
    blocked.emplace_back([&] { answered += get("/block").status == 200; });
  gate_.WaitForWaiters(3);
  EXPECT_EQ(get("/").status, 503);
  gate_.Open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(CoreTest, MalformedRequestsEndOnlyTheirConnection) {
  start(quick());
  std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\n\r\n", 413},
      {chunked + "zz\r\n", 400},
      {chunked + "2\r\nab\r\n0\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 400},
      {chunked + "2\r\nab\r\n0\r\nX" + std::string(70000, 'n') + ": v\r\n\r\n", 400},
      {chunked + "2\r\nab\r\n0\r\nX: " + std::string(300000, 'v') + "\r\n\r\n", 400},
      {chunked + "2\r\nab\r\n0\r\nX: small\r\n\r\n", 200},
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseResponse(RawExchange(port_, c.raw)).status, c.status) << c.raw.substr(0, 60);
    EXPECT_EQ(get("/").status, 200);
  }
}

TEST_F(CoreTest, StopEndsConnectionsAndWaitsForRunningHandlers) {
  start(quick());
  Connections idle;
  ASSERT_TRUE(idle.Open(port_, 5));
  std::thread blocked([&] { (void)get("/block"); });
  gate_.WaitForWaiters(1);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    core_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(stopped.load());  // the handler is still running
  gate_.Open();
  stopper.join();
  blocked.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(idle.ClosedByPeer(0, 5), 5u);
  EXPECT_FALSE(core_->Sleep(milliseconds(1)));
}

std::string hexSize(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

std::string postHead(size_t contentLength, const std::string& extra = "") {
  return "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\n" + extra + "\r\n";
}

TEST_F(CoreTest, BodiesArriveWholeOnEitherSideOfTheReadAheadLimit) {
  auto s = quick();
  s.bufferedBody = 1000;
  start(s);
  for (size_t n : {0, 1, 999, 1000, 1001, 5000}) {
    std::string body(n, 'b');
    std::string chunked =
        "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < n; at += 700) {
      size_t k = std::min<size_t>(700, n - at);
      chunked += hexSize(k) + "\r\n" + body.substr(at, k) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    for (const auto& raw : {postHead(n) + body, chunked})
      EXPECT_EQ(ParseResponse(RawExchange(port_, raw)).body, "ok " + std::to_string(n))
          << raw.substr(0, 60);
  }
  // A client that waits for "100 Continue" is told to go on before its body is read.
  Connections c;
  ASSERT_TRUE(c.Open(port_, 1));
  c.Send(0, 1, postHead(10, "Expect: 100-continue\r\n"));
  EXPECT_EQ(c.ReadHead(0).rfind("HTTP/1.1 100", 0), 0u);
  c.Send(0, 1, "0123456789");
  EXPECT_NE(c.ReadHead(0).find("200 OK"), std::string::npos);
}

TEST_F(CoreTest, ABodyBelowTheMinimumRateIsDroppedBeforeItsHandlerRuns) {
  auto s = quick();
  s.ioTimeout = seconds(30);
  s.minBodyRate = 1000;
  s.bodyGrace = milliseconds(300);
  start(s);
  Connections c;
  ASSERT_TRUE(c.Open(port_, 2));
  // Connection 0 trickles a byte every 50 ms (20 bytes/s); connection 1 sends 2,000 bytes every
  // 50 ms (40,000 bytes/s), far above the minimum.
  c.Send(0, 1, postHead(100000));
  c.Send(1, 2, postHead(20000));
  bool closed = false;
  for (int i = 0; i < 400 && (!closed || i < 10); ++i) {
    c.Send(0, 1, "x");
    if (i < 10) c.Send(1, 2, std::string(2000, 'y'));
    std::this_thread::sleep_for(milliseconds(50));
    closed = c.ClosedByPeer(0, 1) == 1;
  }
  EXPECT_TRUE(closed);
  // 200 only when the handler read the whole body (ReadAll).
  EXPECT_EQ(c.ReadHead(1).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(handled_.load(), 1);  // the trickled body never got a thread
}

TEST_F(CoreTest, ConnectionsStillSendingTheirBodyMakeRoomAtTheCap) {
  auto s = quick();
  s.headTimeout = seconds(30);
  s.ioTimeout = seconds(30);
  s.maxConnections = 4;
  start(s);
  Connections slow;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(slow.Open(port_, 1));
    slow.Send(size_t(i), size_t(i) + 1, postHead(1000) + "x");
    std::this_thread::sleep_for(milliseconds(50));  // accepted in this order
  }
  EXPECT_EQ(get("/").status, 200);
  EXPECT_TRUE(slow.ClosedByPeerWithin(0, 1, seconds(5)));
  EXPECT_EQ(slow.ClosedByPeer(1, 4), 0u);
  EXPECT_EQ(handled_.load(), 1);
}

// A server with few descriptors and a cap far above them: accepting must back off and make room
// instead of failing, and a fresh request must still be served.
TEST(CoreFileLimitTest, RunningOutOfDescriptorsDoesNotStopTheServer) {
  RaiseOwnFileLimit();
  Process server;
  ASSERT_TRUE(StartWithFileLimit(server, HTTP_CORE_FD_LIMIT_SERVER, {}, 64));
  std::string line = FirstLine(server, seconds(15));
  ASSERT_FALSE(line.empty()) << server.Stderr();
  uint16_t port = uint16_t(std::stoi(line));
  {
    Connections idle;
    ASSERT_TRUE(idle.Open(port, 120));
    auto r = testsupport::SendRequest(port, "GET", "/", "", {}, seconds(10));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(idle.ClosedByPeer(0, 60), 0u);
  }
  EXPECT_NE(server.Stderr().find("Too many open files"), std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();
}

}  // namespace
}  // namespace syncagent::servers_test
