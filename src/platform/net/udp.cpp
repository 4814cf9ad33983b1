/*
 * Puts the sockets on Linux's own calls. bind() opens a non-blocking descriptor and asks the
 * kernel for receive stamps; both receive methods lay out one Reception per datagram, let the
 * kernel fill it, and have datagram_of() turn the result into a Datagram. A Socket owns its
 * descriptor, with -1 for none, and closes it when destroyed or assigned over.
 */
#include "platform/net/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace vt::udp {
namespace {

// Reads errno, so call it straight after the failing call, before another one can change it.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The seconds are widened before the multiplication, so the product is 64-bit: 2 s and 5 ns give
// 2000000005.
std::uint64_t nanoseconds(const timespec& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

// The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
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
  // Owned from here on, so a failed bind below closes the descriptor on return, after the error
  // text has been made.
  Socket s(fd);
  if (::bind(fd, address.system(), address.system_length()) != 0)
    return std::unexpected(system_error("bind"));
  // Receive stamps are a help, not a need: without them a datagram counts as arriving when read.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return s;
}

namespace {

// One read's record: where the datagram, its sender and its stamp go (the system fills them).
struct Reception {
  sockaddr_storage from;
  iovec data;
  // Room for one timestamp message, aligned because the CMSG macros read cmsghdr records in place.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec))];

  // The returned header points into this Reception and into `buffer`; both must stay where they
  // are until datagram_of() has read the result.
  msghdr header(std::span<std::uint8_t> buffer) {
    data = {buffer.data(), buffer.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    return m;
  }
};

// What a read of `length` bytes into a buffer of `capacity` left in `m`.
Datagram datagram_of(msghdr& m, std::size_t length, std::size_t capacity) {
  Datagram d;
  // MSG_TRUNC makes the kernel report the full length even when it stored less: 100 bytes sent
  // into a 10-byte buffer give `length` 100, so truncated is set and d.length is 10.
  d.truncated = length > capacity;
  d.length = d.truncated ? capacity : length;
  d.from = Address::from_system(static_cast<const sockaddr*>(m.msg_name), m.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec t{};
      // Copied out, since the payload need not be aligned for a timespec.
      std::memcpy(&t, CMSG_DATA(c), sizeof t);
      d.stamp_ns = nanoseconds(t);
    }
  }
  return d;
}

}  // namespace

std::optional<Datagram> Socket::recv_from(std::span<std::uint8_t> buffer) const {
  Reception r;
  msghdr m = r.header(buffer);
  const ssize_t n = ::recvmsg(int(fd_), &m, MSG_TRUNC | MSG_DONTWAIT);
  // Zero is a valid result, an empty datagram; only a negative one means nothing was read.
  if (n < 0) return std::nullopt;
  return datagram_of(m, std::size_t(n), buffer.size());
}

std::size_t Socket::recv_many(std::span<const std::span<std::uint8_t>> buffers, std::span<Datagram> out) const {
  const std::size_t n = std::min({buffers.size(), out.size(), kMostAtOnce});
  // These records must outlive the headers in `m`, which point into them.
  std::array<Reception, kMostAtOnce> r;
  std::array<mmsghdr, kMostAtOnce> m;
  for (std::size_t i = 0; i < n; ++i) m[i] = {.msg_hdr = r[i].header(buffers[i]), .msg_len = 0};
  // With no places to fill the system call is skipped. Otherwise the kernel fills the first `got`
  // headers in order, each with its own msg_len.
  const int got = n == 0 ? 0 : ::recvmmsg(int(fd_), m.data(), unsigned(n), MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  for (std::size_t i = 0; i < std::size_t(got); ++i) out[i] = datagram_of(m[i].msg_hdr, m[i].msg_len, buffers[i].size());
  return std::size_t(got);
}

bool Socket::send_to(std::span<const std::uint8_t> bytes, const Address& to) const {
  const ssize_t n = ::sendto(int(fd_), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             to.system(), to.system_length());
  return n == ssize_t(bytes.size());
}

bool Socket::set_receive_buffer(std::size_t bytes) const {
  // The option takes an int, so larger requests are held at INT32_MAX instead of wrapping
  // negative.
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
  // The new descriptor shares the socket's status flags, so it is non-blocking already;
  // close-on-exec belongs to each descriptor and is asked for here.
  const int fd = ::fcntl(int(fd_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("dup"));
  return Socket(fd);
}

// Linux needs no start-up; the address code shared between systems calls this regardless.
bool detail::sockets_ready() { return true; }

std::uint64_t stamp_now() {
  // The kernel stamps received datagrams on the real-time clock.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace vt::udp
