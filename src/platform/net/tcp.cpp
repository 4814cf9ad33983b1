/*
 * Implements the loopback listener and its connections on POSIX sockets. Listener::loopback opens
 * the socket and learns its port, accept polls it, and each Connection it returns is meant to go
 * through block_with_timeout before it is read. Both classes own one descriptor, with -1 for none,
 * and a move hands it over so that it is closed once. Errors come back as the system's text for
 * errno.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vt::tcp {
namespace {

std::string system_text(int code) { return std::system_category().message(code); }

}  // namespace

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Connection::block_with_timeout(std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd_, F_GETFL);
  // Clears only the non-blocking bit and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::unexpected(system_text(errno));
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<std::size_t, std::string> Connection::receive(std::span<char> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal interrupted the wait before any data arrived, so the call is repeated.
    if (errno == EINTR) continue;
    return std::unexpected(system_text(errno));
  }
}

std::expected<void, std::string> Connection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error instead of a SIGPIPE, which would end the process by
    // default.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EPIPE stands in for it.
    if (n <= 0) return std::unexpected(system_text(n < 0 ? errno : EPIPE));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Listener, std::string> Listener::loopback() {
  Listener l;
  // Stored in the listener at once, so each early return below closes it through the destructor.
  l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) return std::unexpected(std::string(kBindFailure) + system_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(l.fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 || ::listen(l.fd_, 128) < 0)
    return std::unexpected(std::string(kBindFailure) + system_text(errno));
  const int flags = ::fcntl(l.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(l.fd_, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(system_text(errno));
  socklen_t len = sizeof a;
  // The bind asked for port 0, so the port the system picked is known only by reading the address
  // back.
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&a), &len) < 0) return std::unexpected(system_text(errno));
  l.port_ = ntohs(a.sin_port);
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::optional<Connection>, std::string> Listener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Connection>(Connection(fd));
    if (errno == EINTR) continue;
    // Nobody is waiting, or the peer gave up before it was accepted; either way the caller can
    // just poll again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<Connection>{};
    return std::unexpected(system_text(errno));
  }
}

}  // namespace vt::tcp
