// The websocket channel of the control API over real loopback sockets: the "/ws" route of the
// route table feeding a client container, with shortened heartbeat and hand-over intervals, and
// the event forwarder in front of it; the support library's websocket clients on the other side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "api/api.h"
#include "api/event_forwarder.h"
#include "api/http_server.h"
#include "api/ws_clients.h"
#include "core/events.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/ws_client.h"
#include "util/log.h"

namespace syncagent::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Json = nlohmann::json;

using TestClient = testsupport::WsClient;

using testsupport::Eventually;

// Threads of this process with the given name.
size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name;
  }
  return n;
}

class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebsocketSettings ws;
    ws.heartbeatInterval = milliseconds(150);
    // Roomy enough for a reader slowed down by a loaded machine or a sanitizer build; only a
    // client that stops reading altogether exceeds it.
    ws.handOverTimeout = milliseconds(3000);
    ws.writeTimeout = seconds(3);
    clients_ = NewClientContainer(ws);
    ServerSettings s;
    s.port = testsupport::FreePort();
    port_ = s.port;
    server_ = NewHttpServer(s, util::Logger("API"));
    RegisterRoutes(*server_, *executor_, clients_, util::Logger("API"), [] {});
    std::promise<void> ready;
    auto listening = ready.get_future();
    thread_ =
        std::thread([this, &ready] { (void)server_->Serve([&ready] { ready.set_value(); }); });
    ASSERT_EQ(listening.wait_for(seconds(5)), std::future_status::ready);
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
    clients_->Close();
    util::logging::SetStderrSinkForTest(nullptr);
  }
  // Log lines, once a case has asked for them.
  std::mutex logMu_;
  std::string logged_;
  // Connects `n` clients and waits until the server has taken all of them.
  void connect(std::vector<std::unique_ptr<TestClient>>& out, size_t n, int rcvbuf = 0) {
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<TestClient>());
      ASSERT_EQ(out.back()->Connect(port_, "", rcvbuf), 101);
    }
    size_t want = out.size();
    ASSERT_TRUE(Eventually([&] { return clients_->Count() == want; })) << clients_->Count();
  }

  std::shared_ptr<Executor> executor_ = NewExecutor(util::Logger("executor"));
  std::shared_ptr<ClientContainer> clients_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(WebsocketTest, EveryClientReceivesEveryLaterMessageInOrder) {
  clients_->WriteMsg(R"({"n":-1})");  // nobody listens: dropped, never replayed
  std::vector<std::unique_ptr<TestClient>> c;
  connect(c, 2);
  for (int i = 0; i < 50; ++i) clients_->WriteMsg(Json{{"n", i}}.dump());
  for (auto& client : c) {
    for (int i = 0; i < 50; ++i) {
      auto m = client->ReadEvent(seconds(5));
      ASSERT_TRUE(m.has_value()) << "message " << i;
      EXPECT_EQ(Json::parse(*m)["n"], i);
    }
  }
}

TEST_F(WebsocketTest, AnIdleClientGetsHeartbeats) {
  TestClient c;
  ASSERT_EQ(c.Connect(port_), 101);
  const std::regex localTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d{4} \S+)");
  for (int i = 0; i < 3; ++i) {
    auto m = c.Read(seconds(3));
    ASSERT_TRUE(m.has_value()) << "heartbeat " << i;
    auto j = Json::parse(*m);
    ASSERT_EQ(j.size(), 1u) << *m;
    ASSERT_TRUE(j["heartbeat"].is_string()) << *m;
    EXPECT_TRUE(std::regex_match(j["heartbeat"].get<std::string>(), localTime)) << *m;
  }
}

// A client that stops reading fills its socket; the next message then waits for its writer
// longer than the hand-over allows, and the client is dropped. The other one gets everything.
TEST_F(WebsocketTest, AClientThatStopsReadingIsDroppedAndTheOthersKeepReceiving) {
  std::vector<std::unique_ptr<TestClient>> c;
  connect(c, 1);
  connect(c, 1, 4096);
  TestClient& reader = *c[0];
  TestClient& stalled = *c[1];
  const std::string filler(100 * 1024, 'x');
  constexpr int kMessages = 150;  // 15 MB: more than the socket buffers hold
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) clients_->WriteMsg(Json{{"n", i}, {"f", filler}}.dump());
  });
  int received = 0;
  for (; received < kMessages; ++received) {
    auto m = reader.ReadEvent(seconds(10));
    if (!m.has_value() || Json::parse(*m)["n"] != received) break;
  }
  producer.join();  // also when the reader fell short: a joinable thread must not be destroyed
  ASSERT_EQ(received, kMessages) << "the reader got every message in order";
  EXPECT_TRUE(Eventually([&] { return clients_->Count() == 1; })) << clients_->Count();
  EXPECT_TRUE(stalled.EndedWithin(seconds(10)));
  clients_->WriteMsg(R"({"n":"after"})");
  auto m = reader.ReadEvent(seconds(5));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Json::parse(*m)["n"], "after");
}

TEST_F(WebsocketTest, AClientThatClosesIsRemoved) {
  util::logging::SetStderrSinkForTest([this](std::string_view s) {
    std::lock_guard lock(logMu_);
    logged_ += s;
  });
  std::vector<std::unique_ptr<TestClient>> c;
  connect(c, 3);
  c[0]->CloseGracefully();
  EXPECT_TRUE(Eventually([&] { return clients_->Count() == 2; }));
  c[1]->CloseAbruptly();
  EXPECT_TRUE(Eventually([&] { return clients_->Count() == 1; }));
  clients_->WriteMsg(R"({"n":1})");
  auto m = c[2]->ReadEvent(seconds(5));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, R"({"n":1})");
  std::lock_guard lock(logMu_);
  EXPECT_NE(logged_.find("移除客户端连接: 127.0.0.1:"), std::string::npos) << logged_;
}

TEST_F(WebsocketTest, AForeignOriginIsRefused) {
  TestClient foreign;
  EXPECT_EQ(foreign.Connect(port_, "http://evil.example"), 403);
  TestClient own;
  EXPECT_EQ(own.Connect(port_, "http://127.0.0.1:" + std::to_string(port_)), 101);
  EXPECT_TRUE(Eventually([&] { return clients_->Count() == 1; }));
}

// Stopping the server ends every websocket and the container's Close joins every client task.
TEST_F(WebsocketTest, ShutdownEndsClientsAndTheirTasks) {
  std::vector<std::unique_ptr<TestClient>> c;
  connect(c, 3);
  // Two tasks per client (named once they run).
  EXPECT_TRUE(
      Eventually([] { return threadsNamed("ws-queue") == 3 && threadsNamed("ws-writer") == 3; }));
  server_->Stop();
  clients_->Close();
  EXPECT_EQ(clients_->Count(), 0u);
  for (auto& client : c) EXPECT_TRUE(client->EndedWithin(seconds(5)));
  EXPECT_EQ(threadsNamed("ws-queue"), 0u);
  EXPECT_EQ(threadsNamed("ws-writer"), 0u);
}

TEST_F(WebsocketTest, TheForwarderSendsEventsUntilStoppedAndLeavesNoThread) {
  std::vector<std::unique_ptr<TestClient>> c;
  connect(c, 2);
  auto queue = core::NewEventQueue();
  {
    EventForwarder forwarder(clients_);
    ASSERT_TRUE(forwarder.Start(queue));
    EXPECT_FALSE(forwarder.Start(queue));  // one task, however often it is asked for
    EXPECT_TRUE(Eventually([] { return threadsNamed("event-forward") == 1; }));
    std::vector<core::Event> events = {
        core::NewMessageEvent(core::EventTypeScanFileMessage, "/root", "扫描 a.txt", 10),
        // A file name that is not UTF-8 must not end the forwarding.
        core::NewMessageEvent(core::EventTypeFileMessage, "/root", "bad \xff name"),
        core::NewMessageEvent(core::EventTypeHashFileMessage, "/root", "hash b", 100),
    };
    for (const auto& e : events) queue->Send(e);
    for (auto& client : c) {
      for (const auto& e : events) {
        auto m = client->ReadEvent(seconds(5));
        ASSERT_TRUE(m.has_value());
        auto got = Json::parse(*m);
        EXPECT_EQ(got["EventType"], e.Type);
        EXPECT_EQ(got["Detail"]["Progress"], std::get<core::MessageDetail>(e.Detail).Progress);
      }
    }
    forwarder.Stop();
    EXPECT_FALSE(forwarder.Running());
    EXPECT_EQ(threadsNamed("event-forward"), 0u);
    // Nothing is forwarded after the stop.
    queue->Send(core::NewMessageEvent(core::EventTypeFileMessage, "/root", "late"));
    EXPECT_FALSE(c[0]->ReadEvent(milliseconds(400)).has_value());
    // It can be started again; a closed queue ends the task by itself.
    ASSERT_TRUE(forwarder.Start(queue));
    auto m = c[0]->ReadEvent(seconds(5));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Json::parse(*m)["Detail"]["Message"], "late");
    queue->Close();
    EXPECT_TRUE(Eventually([&] { return !forwarder.Running(); }));
  }
  EXPECT_EQ(threadsNamed("event-forward"), 0u);
}

}  // namespace
}  // namespace syncagent::api
