#include "api/ws_clients.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.h"

namespace syncagent::api {

namespace {

using Clock = std::chrono::steady_clock;
using Message = std::shared_ptr<const std::string>;

// One connected client. Its state is guarded by one mutex: the queue task waits on `queueCv_` for
// a message and then for the writer to be free; the writer waits on `writerCv_` for a handed
// message or its next heartbeat. Stopping wakes both.
class wsClient {
 public:
  wsClient(std::shared_ptr<platform::Websocket> conn, const WebsocketSettings& settings)
      : conn_(std::move(conn)), settings_(settings) {}

  // Starts both tasks; false when no thread could be started (the client is then stopped). The
  // tasks use the client without owning it: its container keeps it until they are joined.
  bool Start();
  // Only the first call has an effect: drops the queue, wakes both tasks and closes the websocket.
  // Never waits for the tasks, and never calls into the container: a task that stops its client
  // must not end up holding (and so destroying) the container that joins it. The container takes
  // stopped clients out itself.
  void Stop();
  bool Stopped();
  void SendMsg(const Message& msg);
  // Whether both tasks have ended (joining them then does not wait).
  bool Finished();
  void Join();
  std::string Address() const { return conn_->RemoteAddress(); }

 private:
  void sendLoop();
  void sendWorker();
  void taskEnded();

  const std::shared_ptr<platform::Websocket> conn_;
  const WebsocketSettings settings_;
  std::mutex mu_;
  std::condition_variable queueCv_, writerCv_;
  std::deque<Message> msgQueue_;  // guarded by mu_; oldest first
  Message handed_;                // guarded by mu_; taken by the writer
  bool writerFree_ = true;        // guarded by mu_; the writer has finished the last handed message
  bool stopped_ = false;          // guarded by mu_
  int tasks_ = 0;                 // guarded by mu_; tasks still running
  std::thread loop_, worker_;     // joined by the container
};

class clientContainerImpl : public ClientContainer {
 public:
  explicit clientContainerImpl(WebsocketSettings settings) : settings_(settings) {}
  ~clientContainerImpl() override { Close(); }

  void AddNewClient(std::shared_ptr<platform::Websocket> conn) override;
  void WriteMsg(const std::string& msg) override;
  // The clients not stopped.
  size_t Count() const override {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(),
                                             [](const auto& c) { return !c->Stopped(); }));
  }
  void Close() override;

 private:
  // Takes stopped clients out of the set and joins the tasks of those that have ended.
  void reap();

  const WebsocketSettings settings_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<wsClient>> clients_;     // guarded by mu_
  std::vector<std::shared_ptr<wsClient>> retired_;  // guarded by mu_; stopped, not yet joined
  bool closed_ = false;                             // guarded by mu_
};

// ---- wsClient ----

bool wsClient::Start() {
  {
    std::lock_guard lock(mu_);
    tasks_ = 2;
  }
  try {
    loop_ = std::thread([this] { sendLoop(); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    tasks_ = 0;
  }
  if (loop_.joinable()) {
    try {
      worker_ = std::thread([this] { sendWorker(); });
    } catch (const std::system_error&) {
      taskEnded();
    }
  }
  if (worker_.joinable()) return true;
  util::DefaultLogger().Errorf("websocket client %v: no thread for it", Address());
  Stop();
  return false;
}

void wsClient::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    msgQueue_.clear();
    handed_.reset();
  }
  queueCv_.notify_all();
  writerCv_.notify_all();
  conn_->Close();
  util::DefaultLogger().Warningf("移除客户端连接: %v", Address());
}

bool wsClient::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void wsClient::SendMsg(const Message& msg) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (msgQueue_.size() < settings_.maxQueue) {
      msgQueue_.push_back(msg);
      queueCv_.notify_one();
      return;
    }
  }
  Stop();  // too far behind
}

bool wsClient::Finished() {
  std::lock_guard lock(mu_);
  return tasks_ == 0;
}

void wsClient::Join() {
  if (loop_.joinable()) loop_.join();
  if (worker_.joinable()) worker_.join();
}

void wsClient::taskEnded() {
  std::lock_guard lock(mu_);
  --tasks_;
}

// Hands each message to the writer once it has finished the one before; a writer still busy
// after `handOverTimeout` means the client cannot keep up.
void wsClient::sendLoop() {
  platform::SetThreadName("ws-queue");
  std::unique_lock lock(mu_);
  while (!stopped_) {
    queueCv_.wait(lock, [this] { return stopped_ || !msgQueue_.empty(); });
    if (stopped_) break;
    Message msg = std::move(msgQueue_.front());
    msgQueue_.pop_front();
    if (!queueCv_.wait_for(lock, settings_.handOverTimeout,
                           [this] { return stopped_ || writerFree_; })) {
      lock.unlock();
      Stop();
      lock.lock();
      break;
    }
    if (stopped_) break;
    writerFree_ = false;
    handed_ = std::move(msg);
    writerCv_.notify_one();
  }
  --tasks_;
}

// Writes handed messages and the heartbeats; any failed write stops the client.
void wsClient::sendWorker() {
  platform::SetThreadName("ws-writer");
  auto nextBeat = Clock::now() + settings_.heartbeatInterval;
  std::unique_lock lock(mu_);
  while (!stopped_) {
    bool handed = writerCv_.wait_until(lock, nextBeat, [this] { return stopped_ || handed_; });
    if (stopped_) break;
    if (handed) {
      Message msg = std::move(handed_);
      handed_.reset();
      lock.unlock();
      auto err = conn_->WriteText(*msg, settings_.writeTimeout);
      if (!err.ok()) {
        util::DefaultLogger().Errorf("写websocket消息失败: %v", err);
        Stop();
        lock.lock();
        break;
      }
      lock.lock();
      writerFree_ = true;
      queueCv_.notify_one();
      continue;
    }
    auto now = Clock::now();
    nextBeat += settings_.heartbeatInterval;
    if (nextBeat <= now) nextBeat = now + settings_.heartbeatInterval;  // ticks missed are dropped
    lock.unlock();
    auto err = conn_->WriteText(HeartbeatMessage(std::chrono::system_clock::now()),
                                settings_.writeTimeout);
    if (!err.ok()) {
      util::DefaultLogger().Warningf("websocket heartbeat to %v failed: %v", Address(), err);
      Stop();
    }
    lock.lock();
  }
  --tasks_;
}

// ---- clientContainerImpl ----

void clientContainerImpl::AddNewClient(std::shared_ptr<platform::Websocket> conn) {
  reap();
  auto client = std::make_shared<wsClient>(conn, settings_);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    clients_.insert(client);
  }
  if (!client->Start()) return;
  // Runs at once when the websocket has ended already.
  conn->OnClose([weak = std::weak_ptr<wsClient>(client)] {
    if (auto c = weak.lock()) c->Stop();
  });
}

void clientContainerImpl::WriteMsg(const std::string& msg) {
  try {
    reap();
    auto shared = std::make_shared<const std::string>(msg);
    std::vector<std::shared_ptr<wsClient>> clients;
    {
      std::lock_guard lock(mu_);
      clients.assign(clients_.begin(), clients_.end());
    }
    for (const auto& c : clients) c->SendMsg(shared);
  } catch (const std::exception& e) {
    util::DefaultLogger().Errorf("websocket fan-out failed: %v", e.what());
  } catch (...) {
    util::DefaultLogger().Errorf("websocket fan-out failed");
  }
}

void clientContainerImpl::reap() {
  std::vector<std::shared_ptr<wsClient>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->Stopped()) {
        retired_.push_back(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->Finished()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c->Join();
}

void clientContainerImpl::Close() {
  std::vector<std::shared_ptr<wsClient>> live;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    live.assign(clients_.begin(), clients_.end());
  }
  for (auto& c : live) c->Stop();
  std::vector<std::shared_ptr<wsClient>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(retired_);
    all.insert(all.end(), clients_.begin(), clients_.end());
    clients_.clear();
  }
  for (auto& c : all) c->Join();
}

}  // namespace

std::shared_ptr<ClientContainer> NewClientContainer(WebsocketSettings settings) {
  return std::make_shared<clientContainerImpl>(settings);
}

std::string HeartbeatMessage(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  ::localtime_r(&secs, &local);
  char when[32], zone[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  char text[128];
  std::snprintf(text, sizeof text, "%s.%06lld %s", when, static_cast<long long>(micros), zone);
  return nlohmann::json{{"heartbeat", text}}.dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

}  // namespace syncagent::api
