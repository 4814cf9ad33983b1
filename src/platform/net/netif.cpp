/*
 * Compares and classifies socket addresses by family and raw bytes alone.
 */
#include "platform/net/netif.h"

#include <algorithm>

namespace vt::netif {

bool same_ip(const udp::Address& a, const udp::Address& b) {
  if (a.is_ipv4() != b.is_ipv4() || a.is_ipv6() != b.is_ipv6()) return false;
  const auto x = a.ip();
  const auto y = b.ip();
  // An address without IP bytes equals nothing, itself included.
  return !x.empty() && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

bool same_ip(const std::optional<udp::Address>& a, const std::optional<udp::Address>& b) {
  // Two absent addresses count as equal; an absent one never equals a present one.
  if (!a || !b) return !a && !b;
  return same_ip(*a, *b);
}

bool is_loopback(const udp::Address& a) {
  const auto bytes = a.ip();
  if (a.is_ipv4()) return bytes[0] == 127;
  // For ::1 the first 15 bytes are zero and the last is 1.
  if (a.is_ipv6()) return std::all_of(bytes.begin(), bytes.end() - 1, [](auto b) { return b == 0; }) && bytes[15] == 1;
  return false;
}

bool is_unspecified(const udp::Address& a) {
  const auto bytes = a.ip();
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

std::string ip_text(const udp::Address& a) { return a.host(); }

}  // namespace vt::netif
