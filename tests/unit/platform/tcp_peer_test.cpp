// The owner of a TCP connection's other end: found for real loopback connections of this process
// (IPv4, IPv6, and an IPv6 socket reaching an IPv4 listener), refused when there is no such
// socket, and read from the right row of the kernel's tables (direction, states, hex forms).
#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace syncagent::platform {
namespace {

TcpEndpoint endpointOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return {text, ntohs(a.sin6_port)};
}

// A listener, a client connected to it and the accepted socket; closed at the end.
struct Pair {
  int listener = -1, client = -1, accepted = -1;
  ~Pair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  // The accepted socket's own and peer endpoints: what a server knows of the connection.
  TcpEndpoint Local() const { return name(accepted, ::getsockname); }
  TcpEndpoint Remote() const { return name(accepted, ::getpeername); }

  static TcpEndpoint name(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    get(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return endpointOf(ss);
  }
};

// Listens on `listenAddr` (family `lf`) and connects from a socket of family `cf` to
// `connectAddr`; false when the machine has no such address.
bool connectPair(Pair& p, int lf, const char* listenAddr, int cf, const char* connectAddr) {
  sockaddr_storage ls{};
  socklen_t llen;
  if (lf == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ls);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, listenAddr, &a.sin_addr);
    llen = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ls);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, listenAddr, &a.sin6_addr);
    llen = sizeof a;
  }
  p.listener = ::socket(lf, SOCK_STREAM, 0);
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&ls), llen) != 0) return false;
  if (::listen(p.listener, 4) != 0) return false;
  ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&ls), &llen);
  uint16_t port = lf == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(ls).sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6&>(ls).sin6_port);
  sockaddr_storage cs{};
  socklen_t clen;
  if (cf == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(cs);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, connectAddr, &a.sin_addr);
    clen = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(cs);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, connectAddr, &a.sin6_addr);
    clen = sizeof a;
  }
  p.client = ::socket(cf, SOCK_STREAM, 0);
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&cs), clen) != 0) return false;
  p.accepted = ::accept(p.listener, nullptr, nullptr);
  return p.accepted >= 0;
}

TEST(TcpPeerTest, ALoopbackConnectionOfThisProcessIsOurs) {
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenAddr;
    int connectFamily;
    const char* connectAddr;
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
      // The client's socket sits in the IPv6 table under a mapped address.
      {"IPv6 client, IPv4 server", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    Pair p;
    if (!connectPair(p, c.listenFamily, c.listenAddr, c.connectFamily, c.connectAddr)) {
      ASSERT_EQ(c.listenFamily, AF_INET6) << c.name << ": IPv4 loopback must work";
      continue;  // no IPv6 loopback here
    }
    auto uid = TcpPeerUid(p.Local(), p.Remote());
    ASSERT_TRUE(uid.ok()) << c.name << ": " << uid.error().String();
    EXPECT_EQ(*uid, ::geteuid()) << c.name;
  }
}

TEST(TcpPeerTest, APeerWithoutASocketHereIsUnknown) {
  Pair p;
  ASSERT_TRUE(connectPair(p, AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"));
  TcpEndpoint local = p.Local(), remote = p.Remote();
  TcpEndpoint noConnection{remote.address, local.port};  // nothing connects from there to us
  TcpEndpoint otherMachine{"192.0.2.7", remote.port};
  TcpEndpoint otherLocal{local.address, uint16_t(local.port ^ 1)};
  struct Case {
    TcpEndpoint local, remote;
  } cases[] = {
      {local, noConnection},
      {local, otherMachine},
      {otherLocal, remote},
      {local, {"not an address", remote.port}},
  };
  for (const auto& c : cases) {
    auto uid = TcpPeerUid(c.local, c.remote);
    EXPECT_FALSE(uid.ok()) << c.local.address << ":" << c.local.port << " <- " << c.remote.address
                           << ":" << c.remote.port;
  }
}

// Tables written by hand: only the row of the peer's own socket counts, not ours (the same pair
// of endpoints the other way round), not one in TIME_WAIT, not a listener.
TEST(TcpPeerTest, OnlyThePeersOwnRowCounts) {
  testsupport::TempDir dir;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // 127.0.0.1:8080 is the server (us), 127.0.0.1:40000 the peer.
  std::ofstream(dir / "tcp")
      << head
      << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 1\n"
      << "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 0 2\n"
      << "   2: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 00:00000000 00000000     0 0 0\n"
      << "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1234 0 3\n";
  // [::1]:8080 is the server, [::1]:40001 an IPv6 peer; ::ffff:127.0.0.1:40002 a mapped one.
  std::ofstream(dir / "tcp6")
      << head
      << "   0: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F90 01 "
         "00000000:00000000 00:00000000 00000000  2222 0 4\n"
      << "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 "
         "00000000:00000000 00:00000000 00000000  3333 0 5\n";
  struct Case {
    TcpEndpoint local, remote;
    std::optional<uid_t> uid;
  } cases[] = {
      {{"127.0.0.1", 8080}, {"127.0.0.1", 40000}, 1234},
      {{"::1", 8080}, {"::1", 40001}, 2222},
      {{"127.0.0.1", 8080}, {"127.0.0.1", 40002}, 3333},
      // Asked the other way round, the row found is the server's, whose peer would be 8080.
      {{"127.0.0.1", 40000}, {"127.0.0.1", 8080}, 0},
      {{"127.0.0.1", 8080}, {"127.0.0.1", 40009}, std::nullopt},
      {{"127.0.0.1", 8081}, {"127.0.0.1", 40000}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto uid = TcpPeerUid(c.local, c.remote, dir.String());
    std::string what = c.remote.address + ":" + std::to_string(c.remote.port);
    if (!c.uid) {
      EXPECT_FALSE(uid.ok()) << what;
      continue;
    }
    ASSERT_TRUE(uid.ok()) << what << ": " << uid.error().String();
    EXPECT_EQ(*uid, *c.uid) << what;
  }
  EXPECT_FALSE(TcpPeerUid({"127.0.0.1", 8080}, {"127.0.0.1", 40000}, dir.String() + "/none").ok());
}

}  // namespace
}  // namespace syncagent::platform
