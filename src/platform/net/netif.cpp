#include "platform/net/netif.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vt::netif {
namespace {

const sockaddr_in& v4(const udp::Address& a) { return *reinterpret_cast<const sockaddr_in*>(a.system()); }
const sockaddr_in6& v6(const udp::Address& a) { return *reinterpret_cast<const sockaddr_in6*>(a.system()); }

}  // namespace

bool same_ip(const udp::Address& a, const udp::Address& b) {
  if (a.is_ipv4() && b.is_ipv4()) return v4(a).sin_addr.s_addr == v4(b).sin_addr.s_addr;
  if (a.is_ipv6() && b.is_ipv6()) return std::memcmp(&v6(a).sin6_addr, &v6(b).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

bool same_ip(const std::optional<udp::Address>& a, const std::optional<udp::Address>& b) {
  if (!a || !b) return !a && !b;
  return same_ip(*a, *b);
}

bool is_loopback(const udp::Address& a) {
  if (a.is_ipv4()) return (ntohl(v4(a).sin_addr.s_addr) >> 24) == 127;
  if (a.is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&v6(a).sin6_addr);
  return false;
}

bool is_unspecified(const udp::Address& a) {
  if (a.is_ipv4()) return v4(a).sin_addr.s_addr == 0;
  if (a.is_ipv6()) return IN6_IS_ADDR_UNSPECIFIED(&v6(a).sin6_addr);
  return false;
}

std::string ip_text(const udp::Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.is_ipv4()) inet_ntop(AF_INET, &v4(a).sin_addr, text, sizeof text);
  if (a.is_ipv6()) inet_ntop(AF_INET6, &v6(a).sin6_addr, text, sizeof text);
  return text;
}

}  // namespace vt::netif
