// Local (Unix domain) stream sockets for the file-status service: a listener that only its own
// user can reach, and the connections it accepts.
//
// `PrivateSocketPath(name)` picks where a socket lives: $XDG_RUNTIME_DIR when it is a directory
// owned by this user and closed to others, else a directory "syncagent-<uid>" under the temporary
// directory, created 0700 and checked with lstat (a link, a foreign owner or open permission bits
// are refused). `ListenLocal` binds there with mode 0600; a socket file left by a dead process is
// replaced, but a live one (a connect succeeds) is never taken over. `Close` wakes `Accept` and
// removes the file.
// Connections report the peer's user id (SO_PEERCRED). `Shutdown` wakes a blocked Read or Write
// from another thread; the descriptor is released when the object is destroyed.
// Thread-safety: one reader and one writer may use a connection at once; Shutdown and Close may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace syncagent::platform {

class LocalConn {
 public:
  virtual ~LocalConn() = default;
  // Reads what is there (at most `size` bytes), waiting for at least one; 0 at end of stream or
  // after Shutdown.
  virtual util::Result<size_t> Read(char* buf, size_t size) = 0;
  // Writes everything, failing when the peer takes nothing for `timeout`.
  virtual util::Error WriteAll(std::string_view data, std::chrono::milliseconds timeout) = 0;
  virtual void Shutdown() = 0;
  // The peer's user id, or -1 when the system did not tell.
  virtual uid_t PeerUid() const = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Waits for the next connection; fails once the listener is closed.
  virtual util::Result<std::unique_ptr<LocalConn>> Accept() = 0;
  virtual void Close() = 0;
  virtual const std::string& Path() const = 0;
  // The listening descriptor, for an event loop that accepts on its own (ServeLocalLines).
  virtual int NativeHandle() const = 0;
};

// The path of socket `name` in this user's private runtime directory (made when missing).
util::Result<std::string> PrivateSocketPath(std::string_view name);

util::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::string& path);

// Connects to a listening socket (clients and tests).
util::Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path);

}  // namespace syncagent::platform
