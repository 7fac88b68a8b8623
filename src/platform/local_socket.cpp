/*
 * Creates, finds and connects Unix domain stream sockets that belong to one user. A server asks
 * for a path in a private directory, listens there and accepts connections; a client dials the
 * same path, and both ends get the same connection type. Listening first dials any socket already
 * at the path to learn whether someone still serves it. An atomic flag plus a socket shutdown ends
 * the loops of other threads, while the descriptor is closed only by the destructor, so its number
 * cannot be reused while the object lives.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "util/format.h"

namespace syncagent::platform {

namespace {

// A directory is private when it is a real directory (not a link), owned by us and closed to
// group and others.
util::Error checkPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return util::ErrnoError("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return util::Error(util::Format("%v is not a directory", dir));
  if (st.st_uid != ::geteuid()) {
    return util::Error(util::Format("%v belongs to another user", dir));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return util::Error(util::Format("%v is open to other users", dir));
  }
  return {};
}

util::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path stays free for the terminating zero that the cleared struct supplies, so
  // with Linux's 108 bytes the longest path is 107. An empty path is refused too: a leading zero
  // byte would name an abstract address, not a file.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return util::Error(util::Format("socket path too long: %v", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class localConn final : public LocalConn {
 public:
  explicit localConn(int fd) : fd_(fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel recorded the peer's credentials when the connection was made, so one query is
    // enough. If it fails, the uid stays at -1.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peerUid_ = cred.uid;
  }
  ~localConn() override { ::close(fd_); }

  util::Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      // Once the flag is set, this reports end of stream even if received bytes are still waiting.
      if (shut_) return size_t{0};
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return util::ErrnoError("read", errno);
    }
  }

  util::Error WriteAll(std::string_view data, std::chrono::milliseconds timeout) override {
    // Held until the last byte, so messages from two threads cannot interleave.
    std::lock_guard<std::mutex> lock(writeMu_);
    while (!data.empty()) {
      if (shut_) return util::Error("connection shut down");
      pollfd p{fd_, POLLOUT, 0};
      // The timeout covers one wait, not the whole write: progress or a signal starts it afresh. A
      // negative value waits without limit.
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return util::ErrnoError("poll", errno);
      }
      if (r == 0) return util::Error("write timed out: the peer takes nothing");
      // MSG_DONTWAIT keeps a send from blocking past the timeout, and MSG_NOSIGNAL turns a
      // vanished peer into an EPIPE error instead of a SIGPIPE that would by default kill the
      // process. If 4 of 10 bytes are taken, the loop goes on with the remaining 6.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return util::ErrnoError("write", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void Shutdown() override {
    // Set before the system call, so that a thread woken by it finds the flag on its next pass.
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  uid_t PeerUid() const override { return peerUid_; }

 private:
  int fd_;
  uid_t peerUid_ = static_cast<uid_t>(-1);
  std::atomic<bool> shut_{false};
  std::mutex writeMu_;
};

class localListener final : public LocalListener {
 public:
  localListener(int fd, std::string path, ino_t inode)
      : fd_(fd), path_(std::move(path)), inode_(inode) {}
  ~localListener() override {
    Close();
    ::close(fd_);
  }

  util::Result<std::unique_ptr<LocalConn>> Accept() override {
    for (;;) {
      if (closed_) return util::Error("listener closed");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // Close may run while accept4 is returning a connection; that connection is dropped rather
        // than handed out by a closed listener.
        if (closed_) {
          ::close(c);
          return util::Error("listener closed");
        }
        return std::unique_ptr<LocalConn>(std::make_unique<localConn>(c));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (closed_) return util::Error("listener closed");
      return util::ErrnoError("accept", errno);
    }
  }

  void Close() override {
    // Only the first call does the work; the destructor calls Close again after an explicit one.
    if (closed_.exchange(true)) return;
    // Wakes a blocked accept (Linux answers it with EINVAL).
    ::shutdown(fd_, SHUT_RDWR);
    // Remove the file only if it is still ours: another agent may have replaced it meanwhile.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

  const std::string& Path() const override { return path_; }
  int NativeHandle() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
  ino_t inode_;
  std::atomic<bool> closed_{false};
};

// True when something accepts connections at `path`.
bool isLive(const std::string& path) { return DialLocal(path).ok(); }

}  // namespace

util::Result<std::string> PrivateSocketPath(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && checkPrivateDir(runtime).ok()) {
    return std::string(runtime) + "/" + std::string(name);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::string dir = base + "/syncagent-" + std::to_string(::geteuid());
  // An existing directory is accepted here and judged by the check below, which also covers one
  // that another user made first.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::ErrnoError("mkdir " + dir, errno);
  }
  if (util::Error err = checkPrivateDir(dir); !err.ok()) return err;
  return dir + "/" + std::string(name);
}

util::Result<std::unique_ptr<LocalListener>> ListenLocal(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr.ok()) return addr.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return util::Error(util::Format("%v exists and is not a socket", path));
    }
    if (isLive(path)) return util::Error(util::Format("%v is in use by another process", path));
    // ENOENT means the stale file is already gone, which serves as well.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return util::ErrnoError("remove stale socket " + path, errno);
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::ErrnoError("socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return util::ErrnoError("bind " + path, e);
  }
  // The directory is already private; the mode closes the file itself as well.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 ||
      ::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return util::ErrnoError("listen " + path, e);
  }
  // `st` was filled again after bind, so this is the new file's inode, which Close compares before
  // unlinking.
  return std::unique_ptr<LocalListener>(std::make_unique<localListener>(fd, path, st.st_ino));
}

util::Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr.ok()) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::ErrnoError("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    int e = errno;
    ::close(fd);
    return util::ErrnoError("connect " + path, e);
  }
  return std::unique_ptr<LocalConn>(std::make_unique<localConn>(fd));
}

}  // namespace syncagent::platform
