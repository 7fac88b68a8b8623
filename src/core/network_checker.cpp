#include "core/network_checker.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/errors.h"
#include "util/log.h"

namespace syncagent::core {

namespace {

// Accumulated badness at which the network is taken as broken.
constexpr int kBrokenThreshold = 30;

// Error numbers of a socket call that mean the network itself is unusable.
bool isBrokenNetworkErrno(int no) {
  switch (no) {
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

struct resumeCallback {
  uint64_t id;
  std::function<void()> fn;
};

// What the probe thread shares with the checker. The thread holds it by shared pointer, so that
// it stays valid even when the last owner of the checker lets go on the probe thread itself (from
// inside a resume callback), where the thread cannot be joined.
struct checkerState {
  explicit checkerState(NetworkProbe p, NetworkCheckerSettings o)
      : probe(std::move(p)), settings(o) {}

  const NetworkProbe probe;
  const NetworkCheckerSettings settings;
  const util::Logger log{"NetworkChecker"};

  std::mutex mu;
  std::condition_variable cond;
  int errCount = 0;                       // guarded by mu
  bool isCheckingNetwork = false;         // guarded by mu: a probe loop is wanted or running
  bool probeRequested = false;            // guarded by mu: the thread is to start a probe loop
  bool closed = false;                    // guarded by mu
  std::vector<resumeCallback> callbacks;  // guarded by mu; registration order
  uint64_t nextId = 1;                    // guarded by mu
  uint64_t runningId = 0;                 // guarded by mu: the callback being called, or 0
  std::thread::id callbackThread;         // the thread that runs the callbacks

  // The thread body: one probe loop per request, until closed.
  void run();
  // Probes until the service answers; false when closed meanwhile.
  bool probeUntilBack();
  void runCallbacks();
};

void checkerState::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cond.wait(lock, [&] { return closed || probeRequested; });
      if (closed) return;
      probeRequested = false;
    }
    log.Warningf("network is taken as broken; probing the service");
    if (!probeUntilBack()) return;
    {
      // The flag is cleared before the callbacks run: a failure during them starts a new probe.
      std::lock_guard<std::mutex> lock(mu);
      errCount = 0;
      isCheckingNetwork = false;
    }
    log.Infof("network is back");
    runCallbacks();
  }
}

bool checkerState::probeUntilBack() {
  for (;;) {
    util::Error err = probe();
    std::unique_lock<std::mutex> lock(mu);
    if (closed) return false;
    // Any answer of the service, a refusal too, means the network works again.
    if (NetworkErrorBadness(err) == 0) return true;
    log.Infof("network still broken: %v", err);
    if (cond.wait_for(lock, settings.probeInterval, [&] { return closed; })) return false;
  }
}

void checkerState::runCallbacks() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& cb : callbacks) ids.push_back(cb.id);
  }
  for (uint64_t id : ids) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return;
      for (const auto& cb : callbacks) {
        if (cb.id == id) fn = cb.fn;
      }
      if (!fn) continue;  // unregistered meanwhile
      runningId = id;
    }
    fn();
    {
      std::lock_guard<std::mutex> lock(mu);
      runningId = 0;
    }
    cond.notify_all();
  }
}

class networkCheckerImpl final : public NetworkChecker,
                                 public std::enable_shared_from_this<networkCheckerImpl> {
 public:
  networkCheckerImpl(NetworkProbe probe, NetworkCheckerSettings settings)
      : state_(std::make_shared<checkerState>(std::move(probe), settings)) {}
  ~networkCheckerImpl() override { Close(); }

  bool AccumulateCheck(const util::Error& err) override;
  CallbackHandle RegisterBrokenCallback(std::function<void()> f) override;
  bool IsChecking() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->isCheckingNetwork;
  }
  void Close() override;

 protected:
  void unregister(uint64_t id) override;

 private:
  bool isClosed() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->closed;
  }

  const std::shared_ptr<checkerState> state_;
  std::mutex threadMu_;
  std::thread thread_;  // guarded by threadMu_; started with the first probe loop
};

bool networkCheckerImpl::AccumulateCheck(const util::Error& err) {
  int badness = NetworkErrorBadness(err);
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (badness == 0) {
      state_->errCount = 0;
      return false;
    }
    state_->errCount += badness;
    if (state_->errCount < kBrokenThreshold) return false;
    if (!state_->isCheckingNetwork && !state_->closed) {
      state_->isCheckingNetwork = true;
      state_->probeRequested = true;
      start = true;
    }
  }
  if (start) {
    std::lock_guard<std::mutex> lock(threadMu_);
    if (!thread_.joinable() && !isClosed()) {
      std::shared_ptr<checkerState> state = state_;
      thread_ = std::thread([state] {
        {
          std::lock_guard<std::mutex> lock(state->mu);
          state->callbackThread = std::this_thread::get_id();
        }
        state->run();
      });
    }
    state_->cond.notify_all();
  }
  return true;
}

CallbackHandle networkCheckerImpl::RegisterBrokenCallback(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(state_->mu);
  uint64_t id = state_->nextId++;
  state_->callbacks.push_back({id, std::move(f)});
  return CallbackHandle(weak_from_this(), id);
}

void networkCheckerImpl::unregister(uint64_t id) {
  std::unique_lock<std::mutex> lock(state_->mu);
  std::erase_if(state_->callbacks, [id](const resumeCallback& cb) { return cb.id == id; });
  // Wait for a run of this callback in progress, unless this is that run.
  if (std::this_thread::get_id() == state_->callbackThread) return;
  state_->cond.wait(lock, [&] { return state_->runningId != id; });
}

void networkCheckerImpl::Close() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
  }
  state_->cond.notify_all();
  std::lock_guard<std::mutex> lock(threadMu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Closed from a resume callback: the thread ends by itself once the callback returns, and
    // keeps the state alive until then.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace

CallbackHandle::CallbackHandle(CallbackHandle&& o) noexcept
    : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CallbackHandle::Reset() {
  uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<NetworkChecker> owner = owner_.lock();
  owner_.reset();
  if (id != 0 && owner) owner->unregister(id);
}

std::shared_ptr<NetworkChecker> NewNetworkChecker(NetworkProbe probe,
                                                  NetworkCheckerSettings settings) {
  return std::make_shared<networkCheckerImpl>(std::move(probe), settings);
}

int NetworkErrorBadness(const util::Error& err) {
  if (err.ok()) return 0;
  const sdk::SdkError* sdkErr = sdk::AsSdkError(err);
  if (sdkErr == nullptr || !sdkErr->IsNetworkBrokenError()) return 0;
  int no = sdkErr->OsErrno();
  if (no == 0) return 1;
  return isBrokenNetworkErrno(no) ? 100 : 10;
}

}  // namespace syncagent::core
