// Starting the servers under stress: a program run under an open-file limit (set in the child
// before it runs the program) through the test support launcher; and raw connections held open by
// the test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/agent.h"
#include "support/emulator.h"
#include "support/http_client.h"
#include "support/process.h"

namespace syncagent::servers_test {

using testsupport::Process;

// Starts `program args…` with at most `nofile` open files.
inline bool StartWithFileLimit(Process& p, const std::string& program,
                               const std::vector<std::string>& args, int nofile) {
  testsupport::ProcessOptions o;
  o.program = program;
  o.args = args;
  o.openFileLimit = static_cast<uint64_t>(nofile);
  return p.Start(o).ok();
}

// Lets this test process hold the hundreds of connections it opens.
inline void RaiseOwnFileLimit(rlim_t want = 8192) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= want) return;
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// The first line the process wrote to its standard output ("" when none came in time).
inline std::string FirstLine(Process& p, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && p.Running()) {
    std::string out = p.Stdout();
    if (auto eol = out.find('\n'); eol != std::string::npos) return out.substr(0, eol);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Connections the test holds open; closed when it ends.
class Connections {
 public:
  ~Connections() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Opens `n` connections; false when one could not be made.
  bool Open(uint16_t port, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int fd = testsupport::ConnectLoopback(port, std::chrono::seconds(5));
      if (fd < 0) return false;
      fds_.push_back(fd);
    }
    return true;
  }
  // Sends `bytes` on each of [from, to) without waiting; a refused send is ignored.
  void Send(size_t from, size_t to, const std::string& bytes) {
    for (size_t i = from; i < to && i < fds_.size(); ++i)
      (void)::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // How many of [from, to) the server has closed (end of stream or reset seen without waiting).
  size_t ClosedByPeer(size_t from, size_t to) const {
    size_t closed = 0;
    for (size_t i = from; i < to && i < fds_.size(); ++i) {
      pollfd p{fds_[i], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      char c;
      ssize_t n = ::recv(fds_[i], &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }
  // Whether the server closes one of [from, to) within `within`.
  bool ClosedByPeerWithin(size_t from, size_t to, std::chrono::milliseconds within) const {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (ClosedByPeer(from, to) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // What connection `i` receives up to the end of an answer's head (or until the peer closes or
  // five seconds pass).
  std::string ReadHead(size_t i) {
    std::string out;
    char buf[1024];
    while (out.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  void Close(size_t i) {
    ::close(fds_[i]);
    fds_[i] = -1;
  }
  size_t Size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// A chunked request whose trailer carries `trailer` (one or more "name: value\r\n" lines).
inline std::string ChunkedWithTrailer(const std::string& method, const std::string& path,
                                      const std::string& host, const std::string& trailer) {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n" +
         trailer + "\r\n";
}

// Trailers that the header limit refuses: a long name, a long value, a value longer than any
// buffer, and many short fields.
inline std::vector<std::string> OversizedTrailers() {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "T" + std::to_string(i) + ": v\r\n";
  return {"X" + std::string(70000, 'n') + ": v\r\n", "X-Long: " + std::string(70000, 'v') + "\r\n",
          "X-Huge: " + std::string(300000, 'v') + "\r\n", many};
}

// Floods the server at `port` with 1,100 connections, more than its open-file limit of 1024 allows
// against a cap of 768 (the limit less a quarter): the first 800 say nothing, the last 300 send
// `requestLine` a byte every 2 s. Room must be made by closing the connections that had waited
// longest (checked before any could reach its head deadline), and `answers` (a fresh request)
// must succeed throughout.
inline void ExpectFloodDoesNotLockOthersOut(uint16_t port, const std::string& requestLine,
                                            const std::function<bool()>& answers) {
  using std::chrono::seconds;
  Connections conns;
  ASSERT_TRUE(conns.Open(port, 1100));
  EXPECT_TRUE(answers());
  EXPECT_TRUE(conns.ClosedByPeerWithin(0, 100, seconds(3)));
  EXPECT_EQ(conns.ClosedByPeer(1000, 1100), 0u);
  for (size_t round = 0; round < 3; ++round) {
    conns.Send(800, 1100, requestLine.substr(round, 1));
    EXPECT_TRUE(answers()) << "round " << round;
    std::this_thread::sleep_for(seconds(2));
  }
}

}  // namespace syncagent::servers_test
