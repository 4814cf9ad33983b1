// Winsock's datagram sockets. Windows does not stamp arrivals for recvfrom, so every datagram
// counts as arriving when it is read (Datagram::stamp_ns stays none).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/net/udp.h"
#include "platform/process.h"
#include "platform/win_text.h"

namespace vt::udp {

static_assert(sizeof(SOCKET) == sizeof(std::intptr_t) && std::intptr_t(INVALID_SOCKET) == -1);

namespace {

std::string system_error(const char* what, int code = ::WSAGetLastError()) {
  return std::string(what) + ": " + win_text::message(DWORD(code)) + " (" + std::to_string(code) + ")";
}

SOCKET handle(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

}  // namespace

// Winsock wants one start-up per process before its first call; it stays up until exit.
bool detail::sockets_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::closesocket(handle(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::closesocket(handle(fd_));
}

namespace {

// Non-blocking, and deaf to the port-unreachable reports of earlier sends: Windows would
// otherwise fail the next receive with WSAECONNRESET whenever a peer has gone, which the
// draining reader would take for an empty socket.
std::optional<std::string> prepare(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return system_error("ioctlsocket");
  BOOL report = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  return std::nullopt;
}

}  // namespace

std::expected<Socket, std::string> Socket::bind(const Address& address) {
  if (!detail::sockets_ready()) return std::unexpected(std::string("WSAStartup: Winsock is not available"));
  const SOCKET s = ::WSASocketW(address.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(system_error("socket"));
  Socket out(static_cast<Handle>(s));
  if (::bind(s, address.system(), address.system_length()) != 0) return std::unexpected(system_error("bind"));
  if (auto error = prepare(s)) return std::unexpected(*error);
  return out;
}

std::optional<Datagram> Socket::recv_from(std::span<std::uint8_t> buffer) const {
  sockaddr_storage from{};
  int from_length = sizeof from;
  const int n = ::recvfrom(handle(fd_), reinterpret_cast<char*>(buffer.data()), int(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
  Datagram d;
  if (n == SOCKET_ERROR) {
    // A datagram longer than the buffer fills it and reports the rest lost.
    if (::WSAGetLastError() != WSAEMSGSIZE) return std::nullopt;
    d.truncated = true;
    d.length = buffer.size();
  } else {
    d.length = std::size_t(n);
  }
  d.from = Address::from_system(reinterpret_cast<const sockaddr*>(&from), std::size_t(from_length));
  return d;
}

std::size_t Socket::recv_many(std::span<const std::span<std::uint8_t>> buffers, std::span<Datagram> out) const {
  // No read of several at once here: one after another until none waits.
  const std::size_t n = std::min({buffers.size(), out.size(), kMostAtOnce});
  std::size_t got = 0;
  for (; got < n; ++got) {
    std::optional<Datagram> d = recv_from(buffers[got]);
    if (!d) break;
    out[got] = std::move(*d);
  }
  return got;
}

bool Socket::send_to(std::span<const std::uint8_t> bytes, const Address& to) const {
  const int n = ::sendto(handle(fd_), reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), 0, to.system(),
                         to.system_length());
  return n == int(bytes.size());
}

bool Socket::set_receive_buffer(std::size_t bytes) const {
  const int size = bytes > std::size_t(INT32_MAX) ? INT32_MAX : int(bytes);
  return ::setsockopt(handle(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
}

std::expected<Address, std::string> Socket::local_address() const {
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(handle(fd_), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(system_error("getsockname"));
  auto a = Address::from_system(reinterpret_cast<const sockaddr*>(&local), std::size_t(length));
  if (!a) return std::unexpected(std::string("getsockname: not an IP address"));
  return *a;
}

std::expected<Socket, std::string> Socket::duplicate() const {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(handle(fd_), ::GetCurrentProcessId(), &info) != 0)
    return std::unexpected(system_error("WSADuplicateSocket"));
  const SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(system_error("WSASocket"));
  Socket out(static_cast<Handle>(s));
  if (auto error = prepare(s)) return std::unexpected(*error);
  return out;
}

std::uint64_t stamp_now() { return process::unix_time_us() * 1000u; }

}  // namespace vt::udp
