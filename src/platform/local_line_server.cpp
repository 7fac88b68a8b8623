/*
 * Serves newline-terminated text to and from local socket clients out of one epoll thread. Other
 * threads never touch a client's socket while the loop runs: Send, Broadcast and Close change
 * queues or marks under mu_, put the id in dirty_ and write to an eventfd, and the loop does the
 * sending and closing. Each round handles the epoll events, then flushes dirty clients, drops
 * those that take nothing, and resumes a paused listener. Incoming bytes pass through each
 * client's LineSplitter to the onLine handler. ServeLocalLines builds the descriptors and hands
 * them to the server, and Stop must join the loop before the client descriptors are closed.
 */
#include "platform/local_line_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace syncagent::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Listener, wake-up descriptor and clients share the one 64-bit number epoll hands back, so client
// ids start above the two reserved values.
constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr LocalClientId kFirstClient = 2;
// Reads of one client per wake-up, so that a client that sends without pause does not starve the
// others (epoll reports it again).
constexpr int kReadsPerWake = 16;
constexpr size_t kReadChunk = 4096;

// Allows one log line per period and counts what it held back.
class LogLimit {
 public:
  explicit LogLimit(std::chrono::milliseconds every) : every_(every) {}
  // True when a line may be written now; `skipped` is how many were held back since the last.
  bool Allow(uint64_t* skipped) {
    auto now = Clock::now();
    // started_ lets the first line through whatever the clock reads. With a period of 5000 ms,
    // lines at 0, 1000 and 2000 ms write one and hold back two; the next at 5000 ms is written and
    // reports 2.
    if (started_ && now - last_ < every_) {
      ++skipped_;
      return false;
    }
    started_ = true;
    last_ = now;
    *skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  std::chrono::milliseconds every_;
  bool started_ = false;
  Clock::time_point last_{};
  uint64_t skipped_ = 0;
};

// Does not close fd when destroyed: whoever takes a client out of the map, or fails to put it in,
// must close the descriptor.
struct client {
  client(int f, size_t maxLine) : fd(f), splitter(maxLine) {}
  int fd;
  LineSplitter splitter;        // loop thread
  Clock::time_point lastHeard;  // loop thread: accepted or last line received
  bool outArmed = false;        // loop thread: EPOLLOUT requested
  // Guarded by the server's mu_.
  std::deque<std::string> queue;
  size_t offset = 0;  // bytes of queue.front() already sent
  // When the queue last went from empty to filled, or the socket last took bytes; it means
  // something only while the queue holds lines.
  Clock::time_point lastMoved;
  // Once set, no more lines are queued and the loop closes the client at its next flush, without
  // sending what is still waiting.
  bool drop = false;
};

// mu_ is not recursive: the methods ending in Locked expect it held, while find, flush, drop and
// the handlers must be entered without it, since they, or the Send and Close a handler may call,
// lock it themselves.
class lineServer final : public LocalLineServer {
 public:
  lineServer(std::unique_ptr<LocalListener> listener, LocalLineServerSettings settings,
             LocalLineHandlers handlers, util::Logger logger, int epollFd, int wakeFd)
      : listener_(std::move(listener)),
        settings_(settings),
        handlers_(std::move(handlers)),
        log_(std::move(logger)),
        ep_(epollFd),
        wake_(wakeFd),
        acceptLog_(settings.logEvery),
        refuseLog_(settings.logEvery) {
    // Started in the body, not the initializer list, because the loop uses members declared after
    // thread_, which must all be built first.
    thread_ = std::thread([this] { loop(); });
  }
  ~lineServer() override {
    // The epoll and wake-up descriptors outlive Stop, so a Send that comes after Stop still writes
    // to an open eventfd; they are closed here, once the loop has been joined.
    Stop();
    ::close(ep_);
    ::close(wake_);
  }

  void Send(LocalClientId id, std::string line) override {
    line += '\n';
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(id); it != clients_.end()) queueLocked(id, *it->second, line);
    wakeLocked();
  }

  void Broadcast(const std::string& text) override {
    std::string line = text + '\n';
    std::lock_guard lock(mu_);
    for (auto& [id, c] : clients_) queueLocked(id, *c, line);
    wakeLocked();
  }

  void Close(LocalClientId id) override {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(id); it != clients_.end()) {
      // Only marks the client. The loop may be using this descriptor right now, and closing it
      // here could let the number be reused under it.
      it->second->drop = true;
      dirty_.insert(id);
    }
    wakeLocked();
  }

  void Stop() override {
    // Held through the join, so a second Stop returns only when the first has finished. mu_ cannot
    // do this job: the loop needs it to see stopping_, and joining with it held would deadlock.
    std::lock_guard life(lifeMu_);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      wakeLocked();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    for (auto& [id, c] : clients_) ::close(c->fd);
    clients_.clear();
    listener_->Close();
  }

  size_t ClientCount() const override {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

  const std::string& Path() const override { return listener_->Path(); }

 private:
  void queueLocked(LocalClientId id, client& c, const std::string& line) {
    if (c.drop) return;
    // With a limit of 4096, the 4096th waiting line is still queued and the next one marks the
    // client. A partly sent front line counts as one.
    if (c.queue.size() >= settings_.maxQueuedLines) {
      c.drop = true;
      overflowed_ = true;
    } else {
      // The send timeout starts with the first waiting line; otherwise a client that had simply
      // been sent nothing for a while would look stuck at once.
      if (c.queue.empty()) c.lastMoved = Clock::now();
      c.queue.push_back(line);
    }
    dirty_.insert(id);
  }

  // Wake-ups add up in the eventfd's counter, so one read by the loop clears any number of them.
  // The descriptor is non-blocking, so a full counter cannot hold up the caller, and it is
  // readable then anyway.
  void wakeLocked() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      // Looked at before each wait too: a stop's wake-up may have been read by the iteration
      // before (with another wake-up), and the wait would then never end.
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      // Returns -1 when a signal interrupts it; the event loop below is then skipped and the
      // upkeep after it still runs.
      int n = ::epoll_wait(ep_, events, 64, nextTimeoutMs());
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      for (int i = 0; i < n; ++i) {
        // An event may name a client dropped earlier in the same batch. Ids are not reused, so
        // find returns null for it instead of a newcomer that got the same descriptor number.
        uint64_t key = events[i].data.u64;
        if (key == kListenerKey) {
          acceptAll();
        } else if (key == kWakeKey) {
          uint64_t count;
          (void)!::read(wake_, &count, sizeof count);
        } else {
          // Hang-ups and errors also go to readClient: recv first yields the data still waiting,
          // then the end or the error that drops the client.
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) readClient(key);
          if (events[i].events & EPOLLOUT) flush(key);
        }
      }
      // Comes after the wake-up was read: a line queued before the swap in serveDirty is sent now,
      // and one queued later leaves the eventfd readable for the next wait. It precedes dropStuck
      // so that fresh lines get a send attempt before their age is judged.
      serveDirty();
      dropStuck();
      resumeAccepting();
    }
  }

  int nextTimeoutMs() {
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (paused_) consider(resumeAt_);
    {
      std::lock_guard lock(mu_);
      for (auto& [id, c] : clients_)
        if (!c->queue.empty()) consider(c->lastMoved + settings_.sendTimeout);
    }
    if (!next) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count();
    // The cast cuts off fractions, so 2.7 ms left gives 2 and the wait is 3; waking early would
    // find nothing due and spin on zero waits. A deadline already past clamps to 0, and the upper
    // bound only causes a harmless extra round.
    return int(std::clamp<int64_t>(ms + 1, 0, 60000));
  }

  void acceptAll() {
    bool madeRoom = false;
    for (;;) {
      int fd = ::accept4(listener_->NativeHandle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      // Kept at once, because logging and closing another client can overwrite errno.
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // These concern one interrupted call or one connection that has already gone, so the next
      // one is tried.
      if (e == EINTR || e == ECONNABORTED) continue;
      bool noDescriptor = e == EMFILE || e == ENFILE;
      uint64_t skipped = 0;
      if (acceptLog_.Allow(&skipped))
        log_.Errorf("无法接受客户端连接: %v (%v more since the last report)", std::strerror(e),
                    skipped);
      // Out of descriptors: the client quiet longest gives its descriptor to the newcomer, once
      // per round, so that a crowd of idle clients cannot lock the others out.
      if (noDescriptor && !madeRoom && dropQuietest()) {
        madeRoom = true;
        continue;
      }
      // Still none, or another failure: the listener stays readable, so stop asking for a while
      // instead of spinning on it.
      pauseAccepting();
      return;
    }
  }

  void admit(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed credential lookup refuses the client too. This happens before the client has an id,
    // so no handler hears of it and no other client is pushed out for it.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      uint64_t skipped = 0;
      if (refuseLog_.Allow(&skipped))
        log_.Warningf("refused a client of another user (uid %v)", int64_t(cred.uid));
      ::close(fd);
      return;
    }
    size_t count;
    {
      std::lock_guard lock(mu_);
      // The count stays true after the lock is released, as only this thread adds or removes
      // clients while the loop runs. With 64 of 64 connected, one is dropped and the newcomer
      // makes 64 again.
      count = clients_.size();
    }
    if (count >= settings_.maxClients) {
      uint64_t skipped = 0;
      if (refuseLog_.Allow(&skipped))
        log_.Warningf("%v clients at once: closing the one quiet longest (%v more since)", count,
                      skipped);
      (void)dropQuietest();
    }
    LocalClientId id = nextId_++;
    auto c = std::make_unique<client>(fd, settings_.maxLineBytes);
    c->lastHeard = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    // Registering before the map insertion is fine: events are fetched by this same thread, and it
    // does not wait again until the client is in the map.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard lock(mu_);
      clients_.emplace(id, std::move(c));
    }
    // Other threads' broadcasts can already reach the client here, so what onOpen sends is not
    // necessarily its first line.
    if (handlers_.onOpen) handlers_.onOpen(*this, id);
  }

  // Closes the client quiet longest; false when there is none.
  bool dropQuietest() {
    std::optional<LocalClientId> quietest;
    Clock::time_point oldest{};
    {
      std::lock_guard lock(mu_);
      for (auto& [id, c] : clients_) {
        // lastHeard moves only on complete lines, so bytes of an unfinished line do not make a
        // client less quiet. On equal times the lower id goes, as the map is walked in id order.
        if (!quietest || c->lastHeard < oldest) {
          quietest = id;
          oldest = c->lastHeard;
        }
      }
    }
    if (!quietest) return false;
    drop(*quietest);
    return true;
  }

  void pauseAccepting() {
    // The empty event mask silences the listener but keeps it registered. Connections wait in its
    // backlog, and epoll reports them as soon as resumeAccepting asks for EPOLLIN again.
    epoll_event ev{};
    ev.data.u64 = kListenerKey;
    (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, listener_->NativeHandle(), &ev);
    paused_ = true;
    resumeAt_ = Clock::now() + settings_.acceptPause;
  }

  void resumeAccepting() {
    if (!paused_ || Clock::now() < resumeAt_) return;
    paused_ = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey;
    (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, listener_->NativeHandle(), &ev);
  }

  client* find(LocalClientId id) {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
  }

  // Only the loop thread removes clients, so a client found here stays valid on it.
  void readClient(LocalClientId id) {
    client* c = find(id);
    if (c == nullptr) return;
    char buf[kReadChunk];
    // At most 16 reads of 4096 bytes, 64 KiB, per event; what is left keeps the descriptor
    // readable.
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // Zero is the peer's end of stream. Dropping here discards an unfinished line and any
      // answers still queued.
      if (n <= 0) return drop(id);
      // The view points into buf or a string local to Feed, so a handler must copy what it keeps.
      // A Close made by the handler takes effect only at the next flush: further lines read in
      // this call are still delivered.
      bool ok = c->splitter.Feed(std::string_view(buf, size_t(n)), [&](std::string_view line) {
        c->lastHeard = Clock::now();
        if (handlers_.onLine) handlers_.onLine(*this, id, line);
      });
      if (!ok) {
        log_.Warningf("a client's line is longer than %v bytes; client closed",
                      settings_.maxLineBytes);
        return drop(id);
      }
    }
  }

  // Writes what a client's queue holds until the socket takes no more.
  void flush(LocalClientId id) {
    client* c = find(id);
    if (c == nullptr) return;
    bool failed = false, pending = false;
    {
      std::lock_guard lock(mu_);
      if (c->drop) {
        failed = true;
      }
      while (!failed && !c->queue.empty()) {
        const std::string& line = c->queue.front();
        // The lock is held across the send, which cannot block. MSG_NOSIGNAL turns a vanished peer
        // into an error instead of a process-wide SIGPIPE.
        ssize_t n = ::send(c->fd, line.data() + c->offset, line.size() - c->offset,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pending = true;
            break;
          }
          failed = true;
          break;
        }
        c->lastMoved = Clock::now();
        // A send may take part of a line: 6 of 10 bytes leave offset at 6, and the next send
        // offers the last 4. A queued line has at least its newline, so an empty send does not
        // arise.
        c->offset += size_t(n);
        if (c->offset == line.size()) {
          c->queue.pop_front();
          c->offset = 0;
        }
      }
    }
    if (failed) return drop(id);
    // EPOLLOUT is requested only while data waits; an idle socket is nearly always writable and
    // would wake the loop endlessly.
    if (pending != c->outArmed) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | (pending ? EPOLLOUT : 0u);
      ev.data.u64 = id;
      (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
      c->outArmed = pending;
    }
  }

  void serveDirty() {
    std::set<LocalClientId> ids;
    bool overflowed;
    {
      std::lock_guard lock(mu_);
      // Swapped out because flush takes mu_ itself. Being a set, it flushes a client once however
      // many lines were queued for it.
      ids.swap(dirty_);
      overflowed = overflowed_;
      overflowed_ = false;
    }
    if (overflowed) log_.Warningf("a client does not read its lines; dropped");
    for (LocalClientId id : ids) flush(id);
  }

  void dropStuck() {
    auto now = Clock::now();
    std::vector<LocalClientId> stuck;
    {
      std::lock_guard lock(mu_);
      // Ids are collected first, since drop locks mu_ and erases from the map being walked.
      for (auto& [id, c] : clients_)
        if (!c->queue.empty() && now - c->lastMoved >= settings_.sendTimeout) stuck.push_back(id);
    }
    for (LocalClientId id : stuck) {
      log_.Warningf("a client has taken nothing for %v ms; dropped", settings_.sendTimeout.count());
      drop(id);
    }
  }

  // Taking the client out of the map under the lock cuts off the other threads, so the descriptor
  // can be closed without it. Pointers from find dangle afterwards, which is why callers return at
  // once. An id already gone is ignored.
  void drop(LocalClientId id) {
    std::unique_ptr<client> c;
    {
      std::lock_guard lock(mu_);
      auto it = clients_.find(id);
      if (it == clients_.end()) return;
      c = std::move(it->second);
      clients_.erase(it);
      dirty_.erase(id);
    }
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
  }

  std::unique_ptr<LocalListener> listener_;
  const LocalLineServerSettings settings_;
  const LocalLineHandlers handlers_;
  util::Logger log_;
  const int ep_;
  const int wake_;
  std::thread thread_;
  std::mutex lifeMu_;  // Stop against Stop

  // Loop thread.
  LocalClientId nextId_ = kFirstClient;
  bool paused_ = false;
  Clock::time_point resumeAt_{};
  LogLimit acceptLog_;
  LogLimit refuseLog_;

  mutable std::mutex mu_;
  bool stopping_ = false;                                     // guarded by mu_
  bool overflowed_ = false;                                   // guarded by mu_
  std::map<LocalClientId, std::unique_ptr<client>> clients_;  // guarded by mu_
  std::set<LocalClientId> dirty_;                             // guarded by mu_: to flush or drop
};

}  // namespace

bool LineSplitter::Feed(std::string_view data,
                        const std::function<void(std::string_view)>& onLine) {
  if (overflow_) return false;
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view piece = data.substr(start, nl - start);
    // The newline does not count. With a limit of 5, "abc" pending and "de\nfg" arriving, 3 + 2
    // fits, "abcde" is delivered and "fg" stays pending; one more byte before the newline would
    // overflow.
    if (pending_.size() + piece.size() > max_) return overflow();
    if (pending_.empty()) {
      // A line wholly inside data is passed on without a copy.
      onLine(piece);
    } else {
      pending_.append(piece);
      // Moved out and cleared before the call, so the next line starts from an empty pending_; a
      // moved-from string alone is not guaranteed to be empty.
      std::string line = std::move(pending_);
      pending_.clear();
      onLine(line);
    }
  }
  // Checked before appending, so pending_ never grows past the limit even when no newline comes.
  if (pending_.size() + (data.size() - start) > max_) return overflow();
  pending_.append(data.substr(start));
  return true;
}

// Returns false so that Feed can return it directly; lines completed before the long one have
// already been delivered.
bool LineSplitter::overflow() {
  overflow_ = true;
  pending_.clear();
  return false;
}

util::Result<std::unique_ptr<LocalLineServer>> ServeLocalLines(
    std::unique_ptr<LocalListener> listener, LocalLineServerSettings settings,
    LocalLineHandlers handlers, util::Logger logger) {
  int lfd = listener->NativeHandle();
  int flags = ::fcntl(lfd, F_GETFL);
  // acceptAll accepts until EAGAIN; on a blocking listener its last accept would hang the loop and
  // every client with it.
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0)
    return util::ErrnoError("fcntl", errno);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return util::ErrnoError("epoll_create1", errno);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(ep);
    return util::ErrnoError("eventfd", e);
  }
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.u64 = kListenerKey;
  epoll_event wev{};
  wev.events = EPOLLIN;
  wev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wev) != 0) {
    int e = errno;
    ::close(ep);
    ::close(wake);
    return util::ErrnoError("epoll_ctl", e);
  }
  // From here the server owns both descriptors and closes them in its destructor; the error paths
  // above close them by hand.
  return std::unique_ptr<LocalLineServer>(std::make_unique<lineServer>(
      std::move(listener), settings, std::move(handlers), std::move(logger), ep, wake));
}

}  // namespace syncagent::platform
