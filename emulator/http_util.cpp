/*
 * Stateless helpers that work on the given text alone; the address check parses literals and does
 * no name lookup.
 */
#include "http_util.h"

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>

namespace syncagent::emulator {

std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  // Only the first "?" splits, so "/a?b?c" gives "/a" and "b?c".
  return {target.substr(0, q), target.substr(q + 1)};
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // The error code makes text that is no address return false instead of throwing.
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace syncagent::emulator
