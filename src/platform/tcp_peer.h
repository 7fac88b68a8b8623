// Which local user owns the other end of a TCP connection, so that a loopback server can serve
// only the user it runs as (loopback is shared by every user of the machine).
//
// The peer's socket is the one whose own address is our connection's remote endpoint and whose
// remote address is our local endpoint. On Linux it is looked up in the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6 (an IPv4 peer may sit in the second as an IPv4-mapped IPv6
// address); the table's uid column is the user that made the socket. Sockets in TIME_WAIT or LISTEN
// are not peers.
// Fails ("unknown") when no such socket exists here: the peer is on another machine or in another
// network namespace, or has gone; also when an address cannot be parsed or neither table can be
// read. A caller that admits only known users therefore refuses all of these.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "util/error.h"

namespace syncagent::platform {

struct TcpEndpoint {
  std::string address;  // IPv4 or IPv6 text ("127.0.0.1", "::1", "::ffff:127.0.0.1")
  uint16_t port = 0;
};

// The user id owning the peer of the connection whose ends are `local` (ours) and `remote`.
// `procNet` is the directory holding the "tcp" and "tcp6" tables (tests point it elsewhere).
util::Result<uid_t> TcpPeerUid(const TcpEndpoint& local, const TcpEndpoint& remote,
                               const std::string& procNet = "/proc/net");

// The user this process runs as (its effective user id): the one a peer must be to be served.
uid_t OwnUid();

}  // namespace syncagent::platform
