#include "platform/net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace vt::udp {
namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::uint64_t nanoseconds(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(int(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(int(fd_));
}

std::expected<Socket, std::string> Socket::bind(const Address& address) {
  const int fd = ::socket(address.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
  const ssize_t n = ::recvmsg(int(fd_), &m, MSG_TRUNC | MSG_DONTWAIT);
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
  const ssize_t n = ::sendto(int(fd_), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.system(), to.system_length());
  return n == ssize_t(bytes.size());
}

bool Socket::set_receive_buffer(std::size_t bytes) const {
  const int size = bytes > std::size_t(INT32_MAX) ? INT32_MAX : int(bytes);
  return ::setsockopt(int(fd_), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

std::expected<Address, std::string> Socket::local_address() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(int(fd_), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(system_error("getsockname"));
  auto a = Address::from_system(reinterpret_cast<const sockaddr*>(&local), length);
  if (!a) return std::unexpected(std::string("getsockname: not an IP address"));
  return *a;
}

std::expected<Socket, std::string> Socket::duplicate() const {
  const int fd = ::fcntl(int(fd_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("dup"));
  return Socket(fd);
}

bool detail::sockets_ready() { return true; }

std::uint64_t stamp_now() {
  // The kernel stamps received datagrams on the real-time clock.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace vt::udp
