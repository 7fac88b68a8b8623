// The websocket clients of the control API ("/ws") and the fan-out of messages to them.
//
// Each connected client has its own send queue and two tasks: the queue task hands the oldest
// queued message to the writer task, which writes it to the websocket, and writes a heartbeat
// {"heartbeat": "<local time>"} every `heartbeatInterval` as well. So a client receives its
// messages in the order they were queued, one write at a time, and a slow client holds up no
// other. A client is stopped, its websocket closed and the client removed (warning "移除客户端连接:
// %v" with its address) when:
//   - a write of a message ("写websocket消息失败: %v" is logged) or of a heartbeat fails, or does
//   not
//     complete within `writeTimeout`;
//   - a message waits more than `handOverTimeout` for the writer to finish the previous one (the
//     client cannot keep up; its queue is dropped);
//   - more than `maxQueue` messages wait;
//   - the websocket ends on its own (the peer closed it, the server stopped).
// `WriteMsg` never fails, never throws and never waits for a client.
// Thread-safety: every operation from any thread. `Close` stops every client and joins their
// tasks; a client offered after it is closed at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http_core.h"
#include "util/log.h"

namespace syncagent::api {

struct WebsocketSettings {
  std::chrono::milliseconds heartbeatInterval{5000};
  std::chrono::milliseconds handOverTimeout{1000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxQueue = 16384;  // messages waiting for one client
};

class ClientContainer {
 public:
  virtual ~ClientContainer() = default;

  // Makes a client of a freshly opened websocket, adds it and starts its tasks.
  virtual void AddNewClient(std::shared_ptr<platform::Websocket> conn) = 0;
  // Queues `msg` (one JSON text) on every client.
  virtual void WriteMsg(const std::string& msg) = 0;
  // The clients connected now.
  virtual size_t Count() const = 0;
  // Stops every client and waits until their tasks have ended. Idempotent.
  virtual void Close() = 0;
};

std::shared_ptr<ClientContainer> NewClientContainer(WebsocketSettings settings);

// The heartbeat message for the local time `t`: {"heartbeat":"2006-01-02 15:04:05.000000 +0800
// CST"} (date, time of day with microseconds, offset and zone name).
std::string HeartbeatMessage(std::chrono::system_clock::time_point t);

}  // namespace syncagent::api
