// A websocket client for tests: connects to a control API's "/ws" route on loopback with a chosen
// Origin, and reads messages with a time limit (Boost.Beast, kept in ws_client.cpp; each read runs
// the client's own io_context for at most the given time, and a read that timed out stays pending
// for the next).
//
// Failure: Connect answers the HTTP status of the handshake (0 when the connection failed); reads
// answer nothing when no message came in time or the websocket has ended.
// Threads: one client belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace syncagent::testsupport {

// A websocket client whose reads give up after a while (the read stays pending for the next call).
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and shakes hands; the HTTP status of the answer (101 when upgraded, 0 when the
  // connection failed). `rcvbuf` shrinks the socket's receive buffer.
  int Connect(uint16_t port, const std::string& origin = "", int rcvbuf = 0);
  // The next message, or nothing when none came within `timeout` or the websocket has ended.
  std::optional<std::string> Read(std::chrono::milliseconds timeout);
  // The next message that is not a heartbeat.
  std::optional<std::string> ReadEvent(std::chrono::milliseconds timeout);
  // Whether the server ended the websocket within `timeout` (messages before the end are read).
  bool EndedWithin(std::chrono::milliseconds timeout);
  void CloseGracefully();
  void CloseAbruptly();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace syncagent::testsupport
