#include "platform/dir_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log.h"

namespace syncagent::platform {

namespace {

const util::Logger log("DirWatcher");

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// How a directory tree is (re)visited.
enum class Visit {
  kQuiet,    // watch directories, report nothing (the tree that exists when watching starts)
  kReport,   // watch new directories and report every entry found in them
  kRecheck,  // after an overflow: visit every directory, report entries of newly watched ones
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isDirectory(const std::string& path, const struct dirent* de) {
  if (de->d_type == DT_DIR) return true;
  if (de->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class inotifyWatcher final : public DirWatcher {
 public:
  inotifyWatcher(std::string root, WatchSink sink)
      : root_(std::move(root)), sink_(std::move(sink)) {}
  ~inotifyWatcher() override {
    Stop();
    closeFds();
  }

  util::Error start();
  void Stop() override;

 private:
  void closeFds();
  void loop();
  bool drain();
  void handle(const struct inotify_event& ev);
  void handleDirectory(uint32_t mask, const std::string& path);
  void watchTree(const std::string& top, Visit visit);
  // Adds (or renews) the watch of `dir`; returns whether it was already watched under this path,
  // or nothing when it cannot be watched.
  std::optional<bool> addWatch(const std::string& dir);
  void forgetTree(const std::string& dir);
  void forgetWd(int wd);
  // The root may be a symbolic link to the folder; links below it are never followed.
  uint32_t maskFor(const std::string& dir) const {
    return dir == root_ ? kWatchMask & ~IN_DONT_FOLLOW : kWatchMask;
  }
  void emit(WatchOp op, std::string path) { sink_(WatchEvent{op, std::move(path)}); }

  const std::string root_;
  const WatchSink sink_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;  // serialises Stop
  bool stopped_ = false;

  // Used by the thread that runs `start` and then only by the watcher's thread.
  std::unordered_map<int, std::string> dirs_;  // watch descriptor → directory
  std::map<std::string, int> wds_;             // directory → watch descriptor, ordered by path
  bool warnedNoSpace_ = false;
};

util::Error inotifyWatcher::start() {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) return util::ErrnoError("inotify_init1", errno);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) return util::ErrnoError("eventfd", errno);
  int wd = ::inotify_add_watch(inotifyFd_, root_.c_str(), maskFor(root_));
  if (wd < 0) return util::ErrnoError("inotify_add_watch " + root_, errno);
  dirs_[wd] = root_;
  wds_[root_] = wd;
  watchTree(root_, Visit::kQuiet);
  thread_ = std::thread([this] { loop(); });
  return {};
}

void inotifyWatcher::Stop() {
  std::lock_guard<std::mutex> lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  SYNCAGENT_ASSERT(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id(),
                   "DirWatcher::Stop called from its own sink");
  stopping_ = true;
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void inotifyWatcher::closeFds() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  inotifyFd_ = stopFd_ = -1;
}

void inotifyWatcher::loop() {
  struct pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (!stopping_) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log.Errorf("poll of the directory watcher failed: %v", util::ErrnoError("poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      log.Errorf("the inotify descriptor of %v failed", root_);
      return;
    }
    if ((fds[0].revents & POLLIN) != 0 && !drain()) return;
  }
}

// Reads and handles every queued event; false on a read failure.
bool inotifyWatcher::drain() {
  alignas(struct inotify_event) char buf[64 * 1024];
  while (!stopping_) {
    ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      log.Errorf("reading directory events failed: %v", util::ErrnoError("read", errno));
      return false;
    }
    for (ssize_t off = 0; off < n && !stopping_;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      handle(*ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  return true;
}

void inotifyWatcher::handle(const struct inotify_event& ev) {
  if ((ev.mask & IN_Q_OVERFLOW) != 0) {
    log.Warningf("directory event queue overflowed, reporting %v as changed", root_);
    emit(WatchOp::kWrite, root_);
    watchTree(root_, Visit::kRecheck);
    return;
  }
  auto it = dirs_.find(ev.wd);
  if (it == dirs_.end()) return;  // a watch forgotten meanwhile
  const std::string dir = it->second;
  if ((ev.mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
    forgetWd(ev.wd);
    return;
  }
  if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
    // Only the root needs this: every other directory is reported by its parent.
    if (dir == root_) emit((ev.mask & IN_DELETE_SELF) ? WatchOp::kRemove : WatchOp::kRename, root_);
    return;
  }
  if (ev.len == 0) return;
  std::string path = join(dir, ev.name);
  if ((ev.mask & IN_ISDIR) != 0) {
    handleDirectory(ev.mask, path);
  } else if ((ev.mask & IN_CREATE) != 0) {
    emit(WatchOp::kCreate, std::move(path));
  } else if ((ev.mask & IN_DELETE) != 0) {
    emit(WatchOp::kRemove, std::move(path));
  } else if ((ev.mask & IN_CLOSE_WRITE) != 0) {
    emit(WatchOp::kWrite, std::move(path));
  } else if ((ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
    emit(WatchOp::kRename, std::move(path));
  }
}

void inotifyWatcher::handleDirectory(uint32_t mask, const std::string& path) {
  if ((mask & IN_CREATE) != 0) {
    emit(WatchOp::kCreate, path);
    watchTree(path, Visit::kReport);
  } else if ((mask & IN_DELETE) != 0) {
    forgetTree(path);
    emit(WatchOp::kRemove, path);
  } else if ((mask & IN_MOVED_FROM) != 0) {
    forgetTree(path);
    emit(WatchOp::kRename, path);
  } else if ((mask & IN_MOVED_TO) != 0) {
    forgetTree(path);  // a directory renamed over an existing one replaces it
    emit(WatchOp::kRename, path);
    watchTree(path, Visit::kReport);
  }
}

// Visits `top` and the directories below it, depth first, watching each one.
void inotifyWatcher::watchTree(const std::string& top, Visit visit) {
  std::vector<std::string> pending{top};
  while (!pending.empty() && !stopping_) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::optional<bool> known = addWatch(dir);
    if (!known) continue;
    bool report = visit == Visit::kReport || (visit == Visit::kRecheck && !*known);
    // A directory already watched under this path was listed when its watch was made; every
    // later change in it arrives as an event.
    if (*known && visit == Visit::kReport) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;  // gone meanwhile: its removal is reported by its parent
    while (const struct dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      std::string child = join(dir, name);
      if (report) emit(WatchOp::kCreate, child);
      if (isDirectory(child, de)) pending.push_back(std::move(child));
    }
    ::closedir(d);
  }
}

std::optional<bool> inotifyWatcher::addWatch(const std::string& dir) {
  int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), maskFor(dir));
  if (wd < 0) {
    int err = errno;
    if (err == ENOSPC) {
      // Once per watcher: a huge tree would otherwise log one line per directory.
      if (!warnedNoSpace_) {
        log.Warningf(
            "cannot watch %v and further directories: %v (raise "
            "fs.inotify.max_user_watches)",
            dir, util::ErrnoError("inotify_add_watch", err));
      }
      warnedNoSpace_ = true;
    } else if (err != ENOENT && err != ENOTDIR) {
      log.Warningf("cannot watch %v: %v", dir, util::ErrnoError("inotify_add_watch", err));
    }
    return std::nullopt;
  }
  auto byWd = dirs_.find(wd);
  if (byWd != dirs_.end() && byWd->second == dir) return true;
  if (byWd != dirs_.end()) wds_.erase(byWd->second);  // the same directory seen at a new path
  auto byPath = wds_.find(dir);
  if (byPath != wds_.end() && byPath->second != wd) {
    // Another directory took this path: drop the stale watch of the old one.
    ::inotify_rm_watch(inotifyFd_, byPath->second);
    dirs_.erase(byPath->second);
  }
  dirs_[wd] = dir;
  wds_[dir] = wd;
  return false;
}

// Forgets the watches of `dir` and of every directory below it.
void inotifyWatcher::forgetTree(const std::string& dir) {
  if (auto it = wds_.find(dir); it != wds_.end()) {
    ::inotify_rm_watch(inotifyFd_, it->second);
    dirs_.erase(it->second);
    wds_.erase(it);
  }
  const std::string prefix = dir + "/";
  auto it = wds_.lower_bound(prefix);
  while (it != wds_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
    ::inotify_rm_watch(inotifyFd_, it->second);
    dirs_.erase(it->second);
    it = wds_.erase(it);
  }
}

void inotifyWatcher::forgetWd(int wd) {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return;
  auto byPath = wds_.find(it->second);
  if (byPath != wds_.end() && byPath->second == wd) wds_.erase(byPath);
  dirs_.erase(it);
}

std::string absoluteRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(root, ec);
  if (ec) p = root;
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

const char* WatchOpName(WatchOp op) {
  switch (op) {
    case WatchOp::kCreate:
      return "create";
    case WatchOp::kRemove:
      return "remove";
    case WatchOp::kWrite:
      return "write";
    case WatchOp::kRename:
      return "rename";
  }
  return "unknown";
}

std::string WatchEvent::String() const { return std::string(WatchOpName(op)) + ": " + path; }

util::Result<std::unique_ptr<DirWatcher>> NewDirWatcher(const std::string& root, WatchSink sink) {
  SYNCAGENT_ASSERT(sink != nullptr, "DirWatcher needs a sink");
  auto w = std::make_unique<inotifyWatcher>(absoluteRoot(root), std::move(sink));
  if (util::Error err = w->start(); !err.ok()) return err;
  return std::unique_ptr<DirWatcher>(std::move(w));
}

}  // namespace syncagent::platform
