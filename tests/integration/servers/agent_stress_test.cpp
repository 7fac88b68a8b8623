// The control API of the real agent, run under an open-file limit of 1024, against hostile local
// clients: long trailers, hundreds of idle and slow connections, many websockets, a JSON body with
// 100,000 keys, repeated Host and Origin fields. After each, a fresh ping must still be answered
// within a few seconds, and the agent must still run and stop cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integration/servers/launch.h"
#include "support/process.h"

namespace syncagent::servers_test {
namespace {

using std::chrono::seconds;
using testsupport::ParseResponse;
using testsupport::RawExchange;

class AgentStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RaiseOwnFileLimit();
    port_ = testsupport::FreePort();
    ASSERT_TRUE(StartWithFileLimit(
        agent_, testsupport::AgentBinary(),
        {"-enable-websocket", "-api-port", std::to_string(port_), "-log_dir", agent_.Dir()},
        fileLimit()));
    auto deadline = std::chrono::steady_clock::now() + seconds(15);
    while (!PingAnswers() && std::chrono::steady_clock::now() < deadline && agent_.Running())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(PingAnswers()) << agent_.Stderr();
  }
  void TearDown() override {
    agent_.Signal(SIGTERM);
    EXPECT_EQ(agent_.Wait(), 0) << agent_.Stderr();
  }

  virtual int fileLimit() const { return 1024; }
  // A ping on a fresh connection, answered within a few seconds.
  bool PingAnswers() {
    auto r = testsupport::SendRequest(port_, "GET", "/api/ping", "", {}, seconds(5));
    return r.ok && r.status == 200;
  }
  void ExpectAlive() {
    EXPECT_TRUE(PingAnswers());
    EXPECT_TRUE(agent_.Running()) << agent_.Stderr();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string own() const { return "http://localhost:" + std::to_string(port_); }
  std::string wsUpgrade(const std::string& extra = "") const {
    return "GET /ws HTTP/1.1\r\nHost: " + host() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra + "\r\n";
  }

  Process agent_;
  uint16_t port_ = 0;
};

TEST_F(AgentStressTest, LongTrailersEndOnlyTheirConnection) {
  // Before every check: any path, a foreign Host and Origin.
  for (const char* path : {"/api/init", "/api/nothing", "/ws"}) {
    for (const auto& trailer : OversizedTrailers()) {
      std::string raw = ChunkedWithTrailer("POST", path, "evil.example", trailer);
      raw.insert(raw.find("\r\n\r\n"), "\r\nOrigin: http://evil.example");
      EXPECT_EQ(ParseResponse(RawExchange(port_, raw, seconds(5))).status, 400)
          << path << " trailer of " << trailer.size() << " bytes";
    }
  }
  ExpectAlive();
}

TEST_F(AgentStressTest, IdleAndSlowConnectionsDoNotLockOthersOut) {
  ExpectFloodDoesNotLockOthersOut(port_, "POST /api/init HTTP/1.1\r\n",
                                  [&] { return PingAnswers(); });
  ExpectAlive();
}

TEST_F(AgentStressTest, ManyWebsocketsHaveALimitOfTheirOwn) {
  Connections sockets;
  ASSERT_TRUE(sockets.Open(port_, 80));
  sockets.Send(0, 80, wsUpgrade());
  std::vector<size_t> upgraded;
  size_t refused = 0;
  for (size_t i = 0; i < 80; ++i) {
    std::string head = sockets.ReadHead(i);
    if (head.rfind("HTTP/1.1 101", 0) == 0) upgraded.push_back(i);
    if (head.rfind("HTTP/1.1 503", 0) == 0) ++refused;
  }
  EXPECT_FALSE(upgraded.empty());
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(upgraded.size() + refused, 80u);
  ExpectAlive();
  // A websocket that closes gives its place to a new one.
  ASSERT_FALSE(upgraded.empty());
  sockets.Close(upgraded.front());
  bool reopened = false;
  for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
    reopened =
        RawExchange(port_, wsUpgrade(), seconds(5), nullptr, true).rfind("HTTP/1.1 101", 0) == 0;
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reopened);
}

TEST_F(AgentStressTest, AJsonObjectWithManyKeysIsAnsweredPromptly) {
  std::string body = "{";
  for (int i = 0; i < 100000; ++i)
    body += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  body += "\"UploadLimit\":0}";
  auto r = testsupport::SendRequest(port_, "POST", "/api/speedLimit", body, {}, seconds(20));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  ExpectAlive();
}

TEST_F(AgentStressTest, RepeatedHostOrOriginIsRefused) {
  const std::string rebound = "Host: rebound.example\r\n";
  struct Case {
    std::string fields;
    int status;
  } cases[] = {
      {"Host: " + host() + "\r\n", 200},
      {"Host: " + host() + "\r\nHost: " + host() + "\r\n", 400},
      {"Host: " + host() + "\r\n" + rebound, 400},
      {"Host: " + host() + "\r\nOrigin: " + own() + "\r\nOrigin: http://evil.example\r\n", 400},
      {"Host: " + host() + "\r\nOrigin: " + own() + "\r\nOrigin: " + own() + "\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string raw = "GET /api/ping HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n";
    EXPECT_EQ(ParseResponse(RawExchange(port_, raw)).status, c.status) << c.fields;
  }
  // Nor is a websocket opened with a repeated Host.
  std::string ws = wsUpgrade(rebound);
  EXPECT_EQ(RawExchange(port_, ws, seconds(5), nullptr, true).rfind("HTTP/1.1 400", 0), 0u);
  ExpectAlive();
}

// The same agent with an open-file limit of 256 (a connection cap of 128).
class AgentLowFileLimitTest : public AgentStressTest {
 protected:
  int fileLimit() const override { return 256; }
};

// 300 connections send a complete head and then trickle their bodies: they hold no thread (each
// would hold one for as long as its body takes), they make room for others at the cap, and a
// fresh request is answered throughout.
TEST_F(AgentLowFileLimitTest, TrickledBodiesHoldNoThreadAndDoNotLockOthersOut) {
  size_t threads = testsupport::TaskCount(agent_.Pid());
  Connections conns;
  ASSERT_TRUE(conns.Open(port_, 300));
  conns.Send(0, 300,
             "POST /api/speedLimit HTTP/1.1\r\nHost: " + host() +
                 "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
  for (int round = 0; round < 3; ++round) {
    conns.Send(0, 300, " ");
    EXPECT_TRUE(PingAnswers()) << "round " << round;
    std::this_thread::sleep_for(seconds(1));
  }
  // The pings may have started a worker or two; 300 bodies would have started over a hundred.
  EXPECT_LE(testsupport::TaskCount(agent_.Pid()), threads + 16);
  ExpectAlive();
}

}  // namespace
}  // namespace syncagent::servers_test
