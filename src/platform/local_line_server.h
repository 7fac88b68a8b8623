// A server of a line protocol on a local socket listener: every client is served from one event
// loop thread (epoll), so a client costs one descriptor and a little memory, never a thread.
//
// Lines end in "\n" (a "\r" before it is kept: the protocol's parser strips it). A client whose
// unfinished line grows beyond `maxLineBytes` is closed. What the server sends a client waits in a
// queue of at most `maxQueuedLines` lines; a client whose queue is full, or whose queue has not
// moved for `sendTimeout`, is dropped, so a client that does not read never holds up a sender.
// At most `maxClients` clients at once: a newcomer beyond the cap closes the client that has been
// quiet longest (no line from it since it came or since its last line). Clients of another user
// (SO_PEERCRED) are refused. When the process is out of descriptors, the quietest client makes
// room for the newcomer; if there is none, or still no descriptor, the loop stops accepting for
// `acceptPause` instead of spinning. Failed accepts are logged at most once per `logEvery`, with
// the number left out since the last line.
//
// Callbacks run on the loop thread, one at a time; they may call Send and Close but must not block
// for long (every client waits meanwhile). Send, Broadcast and Close may be called from any
// thread; Stop from any thread but a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/local_socket.h"
#include "util/error.h"
#include "util/log.h"

namespace syncagent::platform {

struct LocalLineServerSettings {
  size_t maxClients = 64;
  size_t maxLineBytes = 64 * 1024;
  size_t maxQueuedLines = 4096;
  std::chrono::milliseconds sendTimeout{5000};
  std::chrono::milliseconds logEvery{5000};
  // How long accepting pauses when the process has no descriptor left.
  std::chrono::milliseconds acceptPause{100};
};

using LocalClientId = uint64_t;
class LocalLineServer;

// Each is handed the server, which may answer through it before ServeLocalLines has returned.
struct LocalLineHandlers {
  // A client was accepted.
  std::function<void(LocalLineServer&, LocalClientId)> onOpen;
  // One complete line of a client, without its "\n".
  std::function<void(LocalLineServer&, LocalClientId, std::string_view)> onLine;
};

class LocalLineServer {
 public:
  virtual ~LocalLineServer() = default;
  // Queues `line` ("\n" added) for one client; nothing when it has gone.
  virtual void Send(LocalClientId id, std::string line) = 0;
  // Queues `line` for every client.
  virtual void Broadcast(const std::string& line) = 0;
  virtual void Close(LocalClientId id) = 0;
  // Stops the loop, closes every client and the listener (removing its file). Idempotent.
  virtual void Stop() = 0;
  virtual size_t ClientCount() const = 0;
  virtual const std::string& Path() const = 0;
};

// Serves `listener` from a loop thread of its own; fails when the loop cannot be set up.
util::Result<std::unique_ptr<LocalLineServer>> ServeLocalLines(
    std::unique_ptr<LocalListener> listener, LocalLineServerSettings settings,
    LocalLineHandlers handlers, util::Logger logger);

// Splits a byte stream into lines ending in "\n"; a line (finished or not) longer than
// `maxLineBytes` ends the stream.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLineBytes) : max_(maxLineBytes) {}
  // Calls `onLine` for every line completed by `data`; false (and nothing more is accepted, not
  // even the lines of `data` after the long one) once a line is longer than the limit.
  bool Feed(std::string_view data, const std::function<void(std::string_view)>& onLine);

 private:
  bool overflow();

  size_t max_;
  std::string pending_;
  bool overflow_ = false;
};

}  // namespace syncagent::platform
