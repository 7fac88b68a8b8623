// The client container against websockets that misbehave on purpose: a writer that never
// finishes, writes that fail, a websocket that ends on its own, and a container that is closed.
#include "api/ws_clients.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace syncagent::api {
namespace {

using std::chrono::milliseconds;

// A websocket whose writes block while `Hold` is on, or fail while `Fail` is on, and which
// records what was written.
class FakeWebsocket : public platform::Websocket {
 public:
  util::Error WriteText(std::string_view text, std::chrono::milliseconds) override {
    std::unique_lock lock(mu_);
    ++writing_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_ || closed_; });
    --writing_;
    if (closed_) return util::Error("closed");
    if (fail_) return util::Error("broken pipe");
    written_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  void Close() override { end(); }
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        onClose_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  std::string RemoteAddress() const override { return "127.0.0.1:1"; }

  // Ends the websocket as a peer's close would.
  void end() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      callbacks.swap(onClose_);
    }
    cv_.notify_all();
    for (auto& fn : callbacks) fn();
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  bool WaitWriting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return writing_ > 0; });
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, fail_ = false, closed_ = false;
  int writing_ = 0;
  std::vector<std::string> written_;
  std::vector<std::function<void()>> onClose_;
};

using testsupport::Eventually;

WebsocketSettings settings() {
  WebsocketSettings s;
  s.heartbeatInterval = std::chrono::hours(1);  // no heartbeats unless a case wants them
  s.handOverTimeout = std::chrono::hours(1);    // no hand-over timeout unless a case wants one
  s.maxQueue = 4;
  return s;
}

TEST(ClientContainerTest, AClientTooFarBehindIsDisconnected) {
  auto clients = NewClientContainer(settings());
  auto slow = std::make_shared<FakeWebsocket>();
  auto fast = std::make_shared<FakeWebsocket>();
  slow->Hold(true);
  clients->AddNewClient(slow);
  clients->AddNewClient(fast);
  // Each message is sent once the fast client has written the one before, so only the slow
  // one falls behind.
  auto send = [&](int i) {
    clients->WriteMsg(std::to_string(i));
    return Eventually([&] { return fast->Written().size() == size_t(i + 1); });
  };
  ASSERT_TRUE(send(0));
  ASSERT_TRUE(slow->WaitWriting());
  // One message in the writer, at most one with the queue task, at most four queued: four more
  // fit whether the queue task has taken "1" yet or not, six more do not.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(send(i));
  EXPECT_FALSE(slow->Closed());
  ASSERT_TRUE(send(5));
  ASSERT_TRUE(send(6));
  EXPECT_TRUE(slow->Closed());
  EXPECT_EQ(clients->Count(), 1u);
  EXPECT_EQ(fast->Written(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
  clients->Close();
}

TEST(ClientContainerTest, AWriterThatDoesNotFinishInTimeLosesItsClient) {
  auto s = settings();
  s.handOverTimeout = milliseconds(50);
  auto clients = NewClientContainer(s);
  auto ws = std::make_shared<FakeWebsocket>();
  ws->Hold(true);
  clients->AddNewClient(ws);
  clients->WriteMsg("a");
  ASSERT_TRUE(ws->WaitWriting());
  clients->WriteMsg("b");  // waits for the writer, which does not come back
  EXPECT_TRUE(Eventually([&] { return clients->Count() == 0; }));
  EXPECT_TRUE(ws->Closed());
  clients->Close();  // joins the tasks: the stuck write was ended by the close
}

TEST(ClientContainerTest, FailedWritesAndHeartbeatsRemoveTheClient) {
  auto s = settings();
  s.heartbeatInterval = milliseconds(20);
  auto clients = NewClientContainer(s);
  auto beats = std::make_shared<FakeWebsocket>();
  clients->AddNewClient(beats);
  ASSERT_TRUE(Eventually([&] { return beats->Written().size() >= 2; }));
  auto hb = nlohmann::json::parse(beats->Written().front());
  EXPECT_TRUE(hb["heartbeat"].is_string());
  beats->Fail();
  // A client counts as gone once it marks itself stopped; it closes its websocket right after.
  EXPECT_TRUE(Eventually([&] { return clients->Count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return beats->Closed(); }));

  auto quiet = settings();
  auto clients2 = NewClientContainer(quiet);
  auto broken = std::make_shared<FakeWebsocket>();
  broken->Fail();
  clients2->AddNewClient(broken);
  clients2->WriteMsg("x");
  EXPECT_TRUE(Eventually([&] { return clients2->Count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return broken->Closed(); }));
}

TEST(ClientContainerTest, AWebsocketThatEndsRemovesItsClientAndCloseEndsTheRest) {
  auto clients = NewClientContainer(settings());
  auto a = std::make_shared<FakeWebsocket>();
  auto b = std::make_shared<FakeWebsocket>();
  auto ended = std::make_shared<FakeWebsocket>();
  ended->end();
  clients->AddNewClient(a);
  clients->AddNewClient(b);
  clients->AddNewClient(ended);  // ended before it was added
  EXPECT_EQ(clients->Count(), 2u);
  a->end();
  EXPECT_EQ(clients->Count(), 1u);
  b->Hold(true);
  clients->WriteMsg("stuck");
  ASSERT_TRUE(b->WaitWriting());
  clients->Close();  // wakes the waiting tasks and the stuck writer, and joins them
  EXPECT_TRUE(b->Closed());
  EXPECT_EQ(clients->Count(), 0u);
  auto late = std::make_shared<FakeWebsocket>();
  clients->AddNewClient(late);
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(clients->Count(), 0u);
}

TEST(ClientContainerTest, HeartbeatCarriesTheLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "CST-8", 1);  // eight hours east of UTC, named CST
  ::tzset();
  // 2021-03-04 05:06:07.089 UTC.
  auto t = std::chrono::system_clock::from_time_t(1614834367) + std::chrono::microseconds(89000);
  std::string msg = HeartbeatMessage(t);
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(msg, R"({"heartbeat":"2021-03-04 13:06:07.089000 +0800 CST"})");
}

}  // namespace
}  // namespace syncagent::api
