// The network checker: decides from the errors of folders and transfers when the network is to be
// taken as down, probes the service until it answers again, and then calls the resume callbacks.
//
// `AccumulateCheck` adds the badness of a network error (100 for an error number meaning the
// network itself is unusable, 10 for another socket error, 1 for any other transport failure) and
// resets the count on any other result; at 30 points it answers "broken" and starts the one probe
// loop. The probe runs every `probeInterval`; any answer from the service, even a refusal, means
// the network is back: the count is reset, the checking flag cleared, and the resume callbacks run
// on the probe's thread in registration order.
// A callback is registered with a handle; dropping or `Reset`ting the handle unregisters it and
// waits for a run of it in progress (unless called from inside that run), so an owner that drops
// its handle before it dies is never called afterwards.
// `Close` ends the probe loop and joins it; the checker takes no new probes afterwards.
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "util/error.h"

namespace syncagent::core {

class NetworkChecker;

// Unregisters its callback when dropped. Movable, not copyable.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::weak_ptr<NetworkChecker> owner, uint64_t id)
      : owner_(std::move(owner)), id_(id) {}
  CallbackHandle(CallbackHandle&& o) noexcept;
  CallbackHandle& operator=(CallbackHandle&& o) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle() { Reset(); }

  void Reset();
  bool IsRegistered() const { return id_ != 0; }

 private:
  std::weak_ptr<NetworkChecker> owner_;
  uint64_t id_ = 0;
};

class NetworkChecker {
 public:
  virtual ~NetworkChecker() = default;

  // True when the network is to be taken as broken (see above).
  virtual bool AccumulateCheck(const util::Error& err) = 0;
  // Registers `f` to run when the network is back.
  [[nodiscard]] virtual CallbackHandle RegisterBrokenCallback(std::function<void()> f) = 0;
  // A probe loop is running.
  virtual bool IsChecking() = 0;
  virtual void Close() = 0;

 protected:
  friend class CallbackHandle;
  virtual void unregister(uint64_t id) = 0;
};

struct NetworkCheckerSettings {
  std::chrono::milliseconds probeInterval{10000};
};

// The error of one probe of the service: no error, or the error of the request. Only a transport
// failure (a network error of the service client) counts as "still down".
using NetworkProbe = std::function<util::Error()>;

std::shared_ptr<NetworkChecker> NewNetworkChecker(NetworkProbe probe,
                                                  NetworkCheckerSettings settings = {});

// The badness `AccumulateCheck` adds for `err`: 0 when it is not a network error.
int NetworkErrorBadness(const util::Error& err);

}  // namespace syncagent::core
