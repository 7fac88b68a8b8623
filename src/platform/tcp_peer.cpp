#include "platform/tcp_peer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "util/format.h"

namespace syncagent::platform {

using util::Error;

namespace {

// An address as the 16 bytes of its IPv6 form (IPv4 as ::ffff:a.b.c.d), so that a peer found in
// either table compares equal to the text the server was given.
using Addr16 = std::array<unsigned char, 16>;

struct Key {
  Addr16 addr{};
  uint16_t port = 0;
  bool operator==(const Key&) const = default;
};

Addr16 mapped(const unsigned char v4[4]) {
  Addr16 a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

bool parseText(const TcpEndpoint& ep, Key* out) {
  unsigned char buf[16];
  std::string text = ep.address;
  if (!text.empty() && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // zone index
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    out->addr = mapped(buf);
  } else if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    std::memcpy(out->addr.data(), buf, 16);
  } else {
    return false;
  }
  out->port = ep.port;
  return true;
}

bool parseHex32(std::string_view s, uint32_t* v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each group of 8 digits is a 32-bit
// word of the address as it lies in memory, printed in host byte order; the port is plain hex.
bool parseTable(std::string_view field, Key* out) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  uint32_t port = 0;
  if (!parseHex32(field.substr(colon + 1), &port) || port > 0xffff) return false;
  if (hex.size() != 8 && hex.size() != 32) return false;
  unsigned char bytes[16];
  for (size_t i = 0; i * 8 < hex.size(); ++i) {
    uint32_t word = 0;
    if (!parseHex32(hex.substr(i * 8, 8), &word)) return false;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  if (hex.size() == 8)
    out->addr = mapped(bytes);
  else
    std::memcpy(out->addr.data(), bytes, 16);
  out->port = uint16_t(port);
  return true;
}

constexpr std::string_view kTimeWait = "06";
constexpr std::string_view kListen = "0A";

// Looks through one table; true when the table could be read.
bool search(const std::string& path, const Key& own, const Key& peer, std::optional<uid_t>* found) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, rem, st, queues, timer, retransmits, uid;
    if (!(fields >> sl >> local >> rem >> st >> queues >> timer >> retransmits >> uid)) continue;
    if (st == kTimeWait || st == kListen) continue;
    Key l, r;
    if (!parseTable(local, &l) || !parseTable(rem, &r)) continue;
    if (l != peer || r != own) continue;
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), id);
    if (ec != std::errc() || end != uid.data() + uid.size()) continue;
    *found = uid_t(id);
    return true;
  }
  return true;
}

}  // namespace

util::Result<uid_t> TcpPeerUid(const TcpEndpoint& local, const TcpEndpoint& remote,
                               const std::string& procNet) {
  Key own, peer;
  if (!parseText(local, &own) || !parseText(remote, &peer))
    return Error(
        util::Format("unknown peer user: bad address %v or %v", local.address, remote.address));
  std::optional<uid_t> found;
  bool readAny = false;
  for (const char* table : {"/tcp", "/tcp6"}) {
    readAny = search(procNet + table, own, peer, &found) || readAny;
    if (found) return *found;
  }
  if (!readAny) return Error("unknown peer user: the socket tables cannot be read in " + procNet);
  return Error(util::Format("unknown peer user: no local socket %v:%v connected to %v:%v",
                            remote.address, remote.port, local.address, local.port));
}

uid_t OwnUid() { return ::geteuid(); }

}  // namespace syncagent::platform
