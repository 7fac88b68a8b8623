// The server side of the HTTP connection core: listening, accepting under the connection cap,
// eviction, the worker threads and the stop. One connection's life is in http_connection.cpp.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "platform/http_core_internal.h"

namespace syncagent::platform {

using util::Error;
using util::Result;

namespace httpcore {

namespace {

constexpr std::chrono::milliseconds kWorkerRetire{30000};
// Pauses of the accept loop after a failed accept: short when a waiting connection was closed to
// free a descriptor, longer when there was none.
constexpr std::chrono::milliseconds kRetryAfterEviction{10};
constexpr std::chrono::milliseconds kRetryIdle{100};
constexpr std::chrono::seconds kLogEvery{5};

// Content-Length counts the body that follows the blank line, "503 Service Unavailable" (3 + 1 + 7
// + 1 + 11 = 23 bytes), so the two must change together.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";

// Set by `loop` on each worker thread and null on every other thread, so `OnWorkerThread` needs no
// lock.
thread_local const Workers* currentPool = nullptr;

// Only these errors justify an eviction, since closing a connection can cure them. ENFILE, the
// system-wide file table being full, is compared by value.
bool outOfResources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

}  // namespace

// ---- Workers ----

bool Workers::Run(std::function<void()> task) {
  std::vector<std::thread> retired;
  bool ok = true;
  {
    std::lock_guard lock(mu_);
    retired = takeRetiredLocked();
    // No thread handle is lost here: `StopAndJoin` empties `retired_` under the same lock that
    // sets `stopping_`, and `loop` adds no id after that. Destroying a joinable thread would
    // terminate the process.
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    // `idle_` still counts workers that were notified but have not woken, so it is compared with
    // the whole queue, the new task included. With one idle worker and one task already queued, 1
    // >= 2 is false and a thread is started.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else {
      uint64_t id = nextId_++;
      try {
        // The new thread blocks on `mu_` until this call releases it, so its handle is in the map
        // before it can retire.
        threads_.emplace(id, std::thread([this, id] { loop(id); }));
      } catch (const std::system_error&) {
        // No new thread: a busy worker takes the task once it is free, unless there is none.
        if (threads_.empty()) {
          // Still the task pushed above, as the lock was held throughout. Retired workers were
          // taken out first, so a thread left in `threads_` is one that will come back to the
          // queue.
          tasks_.pop_back();
          ok = false;
        }
      }
    }
  }
  for (auto& t : retired) t.join();
  return ok;
}

void Workers::loop(uint64_t id) {
  currentPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    // The predicate is tested before sleeping, so a new worker finds its task without having been
    // notified.
    bool woken = cv_.wait_for(lock, retireAfter_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    // Checked before `stopping_`, so that tasks already queued still run during a stop.
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // tasks catch their own exceptions
      // Destroys whatever the task captured while `mu_` is free; otherwise this would happen after
      // the lock is taken again.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (!woken) {
      // A thread cannot join itself, so it leaves its id for a later `Run`. `StopAndJoin` needs no
      // id, as it joins everything in `threads_`.
      retired_.push_back(id);
      return;
    }
  }
}

std::vector<std::thread> Workers::takeRetiredLocked() {
  std::vector<std::thread> out;
  for (uint64_t id : retired_) {
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  retired_.clear();
  return out;
}

void Workers::StopAndJoin() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The handles are moved out so that the joins run without `mu_`, which workers need to leave
    // their wait. Retired workers are still in this map, so their ids can be dropped. A second
    // call finds it empty and does nothing.
    threads.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

bool Workers::OnWorkerThread() const { return currentPool == this; }

// ---- CoreImpl ----

CoreImpl::CoreImpl(HttpCoreSettings settings, HttpCoreHandler handler, util::Logger logger)
    : settings_(std::move(settings)),
      handler_(std::move(handler)),
      log_(std::move(logger)),
      cap_(settings_.maxConnections > 0 ? settings_.maxConnections : ConnectionCapFromFileLimit()),
      work_(asio::make_work_guard(ioc_)),
      acceptStrand_(asio::make_strand(ioc_)),
      acceptor_(acceptStrand_),
      retry_(acceptStrand_),
      workers_(kWorkerRetire) {}

CoreImpl::~CoreImpl() { Stop(); }

// Holds `mu_` to the end, so `Stop` sees either nothing started or everything. A failed bind or
// listen closes the acceptor and leaves `started_` false, so that `Start` can be called again.
Result<uint16_t> CoreImpl::Start(const std::string& address, uint16_t port) {
  std::lock_guard lock(mu_);
  if (stopping_) return Error("the server is stopped");
  if (started_) return Error("the server is already started");
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Error("bad address: " + address);
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Error("socket: " + ec.message());
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Error("bind: " + ec.message());
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    return Error("listen: " + ec.message());
  }
  // Asked of the socket because port 0 lets the system choose.
  uint16_t bound = acceptor_.local_endpoint(ec).port();
  started_ = true;
  unsigned threads = std::max(1u, settings_.ioThreads);
  for (unsigned i = 0; i < threads; ++i) ioThreads_.emplace_back([this] { runLoop(); });
  // From here on the acceptor and the retry timer are used only on their strand, hence the post.
  asio::post(acceptStrand_, [this] { accept(); });
  return bound;
}

// An exception from a completion handler leaves `run()`, which may simply be called again to go on
// with the remaining work. It returns normally once `Stop` stops the context; until then `work_`
// keeps it from running dry.
void CoreImpl::runLoop() {
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      log_.Errorf("http event loop: %v", e.what());
    } catch (...) {
      log_.Errorf("http event loop: unknown exception");
    }
  }
}

// The order matters: connections can only end while the I/O threads run, so the loop is stopped
// after `conns_` is empty, and the workers are joined last. Called from a handler, it would wait
// for that handler's own connection.
void CoreImpl::Stop() {
  SYNCAGENT_ASSERT(!workers_.OnWorkerThread(), "HttpServer::Stop called from a connection thread");
  std::list<std::shared_ptr<Conn>> conns;
  bool started = false;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      // A later caller, such as the destructor after an explicit `Stop`, returns only when the
      // first one has finished.
      cv_.wait(lock, [this] { return stopDone_; });
      return;
    }
    stopping_ = true;
    started = started_;
    // Complete, because `admit` checks `stopping_` under the same lock and registers nothing
    // afterwards. The copy keeps the connections alive while they are closed without `mu_`.
    conns = conns_;
  }
  cv_.notify_all();
  std::vector<std::thread> ioThreads;
  if (started) {
    asio::post(acceptStrand_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      retry_.cancel();
    });
    for (auto& c : conns) c->Close();
    conns.clear();
    std::unique_lock lock(mu_);
    // Woken by the `Unregister` that removes the last connection.
    cv_.wait(lock, [this] { return conns_.empty(); });
    ioThreads.swap(ioThreads_);
  }
  // Every connection has ended; what is left in the loop (websocket ping timers) is dropped.
  work_.reset();
  ioc_.stop();
  for (auto& t : ioThreads) t.join();
  workers_.StopAndJoin();
  {
    std::lock_guard lock(mu_);
    stopDone_ = true;
  }
  cv_.notify_all();
}

bool CoreImpl::Stopped() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool CoreImpl::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // `wait_for` returns the predicate's value, so the wakeups that `cv_` also gets for other events
  // do not cut the delay short.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void CoreImpl::WaitStopped() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopping_; });
}

void CoreImpl::accept() {
  // Each connection gets a strand of its own, while this handler runs on the acceptor's. One
  // accept is outstanding at a time.
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void CoreImpl::onAccept(beast::error_code ec, tcp::socket sock) {
  // `Stopped` covers an accept that completed before the acceptor was closed; the socket is then
  // closed by its destructor.
  if (ec == asio::error::operation_aborted || Stopped()) return;
  if (!ec) {
    admit(std::move(sock));
    accept();
    return;
  }
  // Out of descriptors (or memory): close the connection that has waited longest for a request
  // so that the next accept can succeed, and pause briefly instead of spinning on the listener.
  bool evicted = false;
  bool log = false;
  {
    std::lock_guard lock(mu_);
    if (outOfResources(ec)) evicted = evictOldestLocked();
    log = mayLog(lastAcceptLog_);
  }
  if (log) {
    log_.Warningf("accept: %v (%v)", ec.message(),
                  evicted ? "closed the longest-waiting connection" : "retrying shortly");
  }
  retry_.expires_after(evicted ? kRetryAfterEviction : kRetryIdle);
  retry_.async_wait([this](beast::error_code e) {
    // A timer that had already expired is not cancelled by `Stop`, so the flag is checked as well.
    if (!e && !Stopped()) accept();
  });
}

void CoreImpl::admit(tcp::socket sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Fails when the peer has already gone; the connection is then admitted with an empty endpoint
  // and not counted as loopback.
  auto peer = sock.remote_endpoint(ec);
  TcpEndpoint remote;
  if (!ec) remote = {peer.address().to_string(), peer.port()};
  bool loopback = !ec && peer.address().is_loopback();
  auto own = sock.local_endpoint(ec);
  TcpEndpoint local;
  if (!ec) local = {own.address().to_string(), own.port()};
  std::shared_ptr<Conn> c;
  bool log = false;
  size_t open = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // An evicted connection stays in `conns_` until it unregisters, so the size can briefly pass
    // the cap: with a cap of 100 and 100 open, one is evicted and the newcomer makes 101.
    if (conns_.size() < cap_ || evictOldestLocked()) {
      c = std::make_shared<Conn>(*this, std::move(sock), std::move(local), std::move(remote),
                                 loopback);
      conns_.push_back(c);
      c->regPos = std::prev(conns_.end());
      c->waiting = true;
      waiting_.push_back(c.get());
      c->waitPos = std::prev(waiting_.end());
    } else {
      log = mayLog(lastBusyLog_);
      open = conns_.size();
    }
  }
  if (c) {
    // Outside the lock: `mu_` is not recursive, and connections call back into methods that take
    // it.
    c->Start();
    return;
  }
  // Every connection is busy with a request or a websocket: refuse this one.
  if (log) log_.Warningf("too many connections (%v), refusing one", open);
  // Non-blocking, so that a peer that does not read cannot hold up the accept strand. The reply is
  // best effort and its errors are ignored.
  sock.non_blocking(true, ec);
  sock.write_some(asio::buffer(kBusyReply.data(), kBusyReply.size()), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// The caller holds `mu_`, so `Close` must not take it. Clearing `waiting` keeps `Unregister` from
// erasing `waitPos` again, and `evicted` makes `LeaveWaiting` refuse a request that completes at
// the same moment.
bool CoreImpl::evictOldestLocked() {
  if (waiting_.empty()) return false;
  Conn* oldest = waiting_.front();
  waiting_.pop_front();
  oldest->waiting = false;
  oldest->evicted = true;
  oldest->Close();
  return true;
}

// The caller holds `mu_`. Each message has its own `last`, which moves only when logging is
// allowed: after a line at 10 s, one at 14 s is dropped and one at 15 s passes. The zero value
// means nothing was logged yet.
bool CoreImpl::mayLog(Clock::time_point& last) {
  auto now = Clock::now();
  if (last != Clock::time_point{} && now - last < kLogEvery) return false;
  last = now;
  return true;
}

bool CoreImpl::EnterWaiting(Conn& c) {
  std::lock_guard lock(mu_);
  if (stopping_ || c.evicted) return false;
  if (!c.waiting) {
    c.waiting = true;
    waiting_.push_back(&c);
    c.waitPos = std::prev(waiting_.end());
  }
  return true;
}

// `mu_` settles the race with eviction: a connection that leaves first can no longer be picked,
// and one picked first gets false here.
bool CoreImpl::LeaveWaiting(Conn& c) {
  std::lock_guard lock(mu_);
  if (stopping_ || c.evicted) return false;
  if (c.waiting) {
    waiting_.erase(c.waitPos);
    c.waiting = false;
  }
  return true;
}

// The place is given back by `Unregister` through `c.websocket`. Call it at most once per
// connection, since only one place is returned.
bool CoreImpl::ReserveWebsocket(Conn& c) {
  std::lock_guard lock(mu_);
  if (stopping_ || websockets_ >= settings_.maxWebsockets) return false;
  ++websockets_;
  c.websocket = true;
  return true;
}

// Call it once, as `regPos` is invalid afterwards. The erase may drop the last reference, so `c`
// is not touched after it.
void CoreImpl::Unregister(Conn& c) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    if (c.waiting) waiting_.erase(c.waitPos);
    c.waiting = false;
    if (c.websocket) --websockets_;
    c.websocket = false;
    conns_.erase(c.regPos);
    last = conns_.empty();
  }
  if (last) cv_.notify_all();
}

int MalformedStatus(beast::error_code ec) {
  static const auto& httpCategory = beast::error_code(http::error::end_of_stream).category();
  if (ec.category() != httpCategory) return 0;  // timeout, reset, end of file
  // The peer closed between messages or in the middle of one, so nobody is left to answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

std::string MalformedText(int status) {
  switch (status) {
    case 413:
      return "413 Request Entity Too Large";
    case 431:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

}  // namespace httpcore

std::unique_ptr<HttpCore> NewHttpCore(HttpCoreSettings settings, HttpCoreHandler handler,
                                      util::Logger logger) {
  return std::make_unique<httpcore::CoreImpl>(std::move(settings), std::move(handler),
                                              std::move(logger));
}

// A limit of 1024 keeps 256 back and gives 768; 256 keeps 128 and gives 128; 100 is below the
// reserve, gives 0 and is raised to 16. An unlimited one counts as 1048576 and ends at 4096.
size_t ConnectionCapFromFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
  uint64_t limit = rl.rlim_cur == RLIM_INFINITY ? uint64_t(1) << 20 : uint64_t(rl.rlim_cur);
  uint64_t reserve = std::max<uint64_t>(128, limit / 4);
  uint64_t cap = limit > reserve ? limit - reserve : 0;
  return size_t(std::clamp<uint64_t>(cap, 16, 4096));
}

}  // namespace syncagent::platform
