// Winsock's stream sockets for the loopback listener.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "platform/win_text.h"

namespace vt::tcp {

// Lets a SOCKET pass through the header's signed handle and back unchanged, and makes -1 mean the
// same as INVALID_SOCKET.
static_assert(sizeof(SOCKET) == sizeof(Connection::Handle) && Connection::Handle(INVALID_SOCKET) == -1);

namespace {

// The default argument is evaluated at each call, so it has to be used before another Winsock call
// replaces the last error. Callers pass a code where the failure set none.
std::string system_text(int code = ::WSAGetLastError()) {
  return win_text::message(DWORD(code)) + " (" + std::to_string(code) + ")";
}

SOCKET handle(Connection::Handle fd) { return static_cast<SOCKET>(fd); }

// Ignores the -1 of a moved-from or empty object, so the destructors and move assignments can call
// it without a check.
void close(Connection::Handle fd) {
  if (fd >= 0) ::closesocket(handle(fd));
}

}  // namespace

// The timeout moves along with the socket; without it receive() on the new object would skip its
// wait.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), receive_timeout_(other.receive_timeout_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    receive_timeout_ = other.receive_timeout_;
  }
  return *this;
}

Connection::~Connection() { close(fd_); }

std::expected<void, std::string> Connection::block_with_timeout(std::chrono::milliseconds timeout) {
  u_long non_blocking = 0;
  // On Winsock an accepted socket takes over the listener's non-blocking mode, so it has to be
  // switched back before blocking reads.
  if (::ioctlsocket(handle(fd_), FIONBIO, &non_blocking) != 0) return std::unexpected(system_text());
  // 0 would mean no limit at all.
  const DWORD ms = DWORD(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  if (::setsockopt(handle(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return std::unexpected(system_text());
  // Kept for receive(), which does its own waiting with the same limit.
  receive_timeout_ = std::chrono::milliseconds(ms);
  return {};
}

std::expected<std::size_t, std::string> Connection::receive(std::span<char> out) {
  // Zero means block_with_timeout has not run, and the read goes straight to recv.
  if (receive_timeout_.count() > 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle(fd_), &readable);
    const auto ms = receive_timeout_.count();
    // 1500 ms become 1 second and 500000 microseconds.
    timeval limit{long(ms / 1000), long(ms % 1000) * 1000};
    const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    // Running out of time is not an error to select and sets no last error, so the code is given
    // by hand.
    if (ready == 0) return std::unexpected(system_text(WSAETIMEDOUT));
    if (ready < 0) return std::unexpected(system_text());
  }
  // recv takes an int length, so a larger span is cut to INT_MAX; the caller gets the count really
  // read.
  const int n = ::recv(handle(fd_), out.data(), int(std::min<std::size_t>(out.size(), INT_MAX)), 0);
  if (n >= 0) return std::size_t(n);
  return std::unexpected(system_text());
}

std::expected<void, std::string> Connection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // The same cut for sending loses nothing, because the loop carries on with what is left.
    const int n = ::send(handle(fd_), bytes.data(), int(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
    if (n <= 0) return std::unexpected(n < 0 ? system_text() : system_text(WSAECONNRESET));
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

std::expected<Listener, std::string> Listener::loopback() {
  // Winsock has to be started in the process before the first socket call.
  if (!udp::detail::sockets_ready()) return std::unexpected(std::string(kBindFailure) + "Winsock is not available");
  Listener l;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(std::string(kBindFailure) + system_text());
  // From here the listener owns the socket, and every failure below closes it. The error text is
  // built before that destructor runs, so closing cannot change the code it reports.
  l.fd_ = Connection::Handle(s);
  // No other program may bind the same port beside ours and take the callback.
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 128) != 0)
    return std::unexpected(std::string(kBindFailure) + system_text());
  u_long non_blocking = 1;
  // Makes accept() return at once when nobody waits, which is what lets the caller poll.
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return std::unexpected(system_text());
  int len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(system_text());
  // Bound with port 0, so the chosen port comes from getsockname, in network byte order.
  l.port_ = ntohs(a.sin_port);
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

Listener::~Listener() { close(fd_); }

std::expected<std::optional<Connection>, std::string> Listener::accept() {
  const SOCKET s = ::accept(handle(fd_), nullptr, nullptr);
  if (s != INVALID_SOCKET) return std::optional<Connection>(Connection(Connection::Handle(s)));
  // Read straight away, before another call can overwrite it; both the test and the text below use
  // this copy.
  const int code = ::WSAGetLastError();
  // Nobody waiting, a peer that reset before it was accepted, and an interrupted call all mean no
  // connection this time, and the listener stays usable.
  if (code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAEINTR) return std::optional<Connection>{};
  return std::unexpected(system_text(code));
}

}  // namespace vt::tcp
