// Addresses: the same on every system but for where the system keeps its address calls.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/net/udp.h"

namespace vt::udp {

// The accessors read raw bytes at these offsets, so a system with another layout must fail to
// build. The size of 28 also guarantees that an IPv6 record fits storage_.
static_assert(offsetof(sockaddr_in, sin_port) == Address::kPortAt && offsetof(sockaddr_in, sin_addr) == Address::kIpv4At);
static_assert(offsetof(sockaddr_in6, sin6_port) == Address::kPortAt &&
              offsetof(sockaddr_in6, sin6_addr) == Address::kIpv6At &&
              offsetof(sockaddr_in6, sin6_scope_id) == Address::kScopeAt && sizeof(sockaddr_in6) == 28);

std::optional<Address> Address::parse(std::string_view host, std::uint16_t port) {
  if (!detail::sockets_ready()) return std::nullopt;
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string text(host);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from_system(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  // Zeroed, so flow information and scope stay 0 for parsed addresses.
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return from_system(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

// The family is read before `length` is checked, so `address` must point to a readable record. A
// record longer than its family needs is accepted and only the needed part copied; a shorter one
// gives none.
std::optional<Address> Address::from_system(const sockaddr* address, std::size_t length) {
  Address a;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(a.storage_.data(), address, sizeof(sockaddr_in));
    a.length_ = sizeof(sockaddr_in);
    a.family_ = Family::ipv4;
    return a;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    std::memcpy(a.storage_.data(), address, sizeof(sockaddr_in6));
    a.length_ = sizeof(sockaddr_in6);
    a.family_ = Family::ipv6;
    return a;
  }
  return std::nullopt;
}

// The text starts zeroed, so an empty address gives an empty string. INET6_ADDRSTRLEN is long
// enough for either family.
std::string Address::host() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!detail::sockets_ready()) return text;
  if (is_ipv4()) inet_ntop(AF_INET, ip().data(), text, sizeof text);
  if (is_ipv6()) inet_ntop(AF_INET6, ip().data(), text, sizeof text);
  return text;
}

std::uint16_t Address::port() const {
  if (family_ == Family::none) return 0;
  // High byte first: port 4242 is stored as 16 and 146, and 16 * 256 + 146 gives 4242 on any host
  // byte order.
  return std::uint16_t(storage_[kPortAt] << 8 | storage_[kPortAt + 1]);  // network order
}

// The span views storage_ without copying, so it must not outlive this Address.
std::span<const std::uint8_t> Address::ip() const {
  if (is_ipv4()) return std::span(storage_).subspan(kIpv4At, 4);
  if (is_ipv6()) return std::span(storage_).subspan(kIpv6At, 16);
  return {};
}

// Compares field by field, since comparing whole records would let padding and flow information
// decide. Two empty addresses are equal.
bool Address::operator==(const Address& other) const {
  if (family_ != other.family_) return false;
  if (family_ == Family::none) return length_ == other.length_;
  const auto a = ip();
  const auto b = other.ip();
  if (port() != other.port() || !std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  // The scope tells link-local peers on different adapters apart; the flow label does not count.
  return !is_ipv6() || std::memcmp(&storage_[kScopeAt], &other.storage_[kScopeAt], 4) == 0;
}

std::string Address::text() const {
  if (is_ipv4()) return host() + ":" + std::to_string(port());
  // The brackets keep the port's colon apart from those of the address, as in "[::1]:4242".
  if (is_ipv6()) return "[" + host() + "]:" + std::to_string(port());
  return "?";
}

}  // namespace vt::udp
