#include "platform/net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vt::udp {
namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::uint64_t nanoseconds(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::optional<Address> Address::parse(std::string_view host, std::uint16_t port) {
  const std::string text(host);
  Address a;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&a.storage_, &v4, sizeof v4);
    a.length_ = sizeof v4;
    return a;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&a.storage_, &v6, sizeof v6);
    a.length_ = sizeof v6;
    return a;
  }
  return std::nullopt;
}

std::optional<Address> Address::from_system(const sockaddr* address, socklen_t length) {
  Address a;
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(&a.storage_, address, sizeof(sockaddr_in));
    a.length_ = sizeof(sockaddr_in);
    return a;
  }
  if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    std::memcpy(&a.storage_, address, sizeof(sockaddr_in6));
    a.length_ = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::uint16_t Address::port() const {
  if (is_ipv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

bool Address::operator==(const Address& other) const {
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (is_ipv4()) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (is_ipv6()) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return length_ == other.length_;
}

std::string Address::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  if (is_ipv6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, host,
              sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port());
  }
  return "?";
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Socket, std::string> Socket::bind(const Address& address) {
  const int fd = ::socket(address.system()->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  Socket s(fd);
  if (::bind(fd, address.system(), address.system_length()) != 0)
    return std::unexpected(system_error("bind"));
  // Receive stamps are a help, not a need: without them a datagram counts as arriving when read.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return s;
}

std::optional<Datagram> Socket::recv_from(std::span<std::uint8_t> buffer) const {
  sockaddr_storage from{};
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &m, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.truncated = std::size_t(n) > buffer.size();
  d.length = d.truncated ? buffer.size() : std::size_t(n);
  d.from = Address::from_system(reinterpret_cast<const sockaddr*>(&from), m.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec t{};
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      d.stamp_ns = nanoseconds(t);
    }
  }
  return d;
}

bool Socket::send_to(std::span<const std::uint8_t> bytes, const Address& to) const {
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.system(), to.system_length());
  return n == ssize_t(bytes.size());
}

std::expected<Address, std::string> Socket::local_address() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(system_error("getsockname"));
  auto a = Address::from_system(reinterpret_cast<const sockaddr*>(&local), length);
  if (!a) return std::unexpected(std::string("getsockname: not an IP address"));
  return *a;
}

std::expected<Socket, std::string> Socket::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("dup"));
  return Socket(fd);
}

std::uint64_t stamp_now() {
  // The kernel stamps received datagrams on the real-time clock.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace vt::udp
