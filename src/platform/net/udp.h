#pragma once
// Non-blocking UDP sockets over IPv4 and IPv6: the room socket and the child links' sockets.
//
// Which thread may call what:
// - Audio threads (no allocation, no lock, no wait; one system call each): recv_from(),
//   send_to(), and the Address accessors and comparison.
// - Ordinary threads only: bind(), duplicate(), local_address(), parse(), and closing a
//   socket (its destructor).
// One thread receives on a socket; any number may send on it at once (the kernel keeps each
// datagram whole). A duplicate is a second handle on the same socket, for a thread that
// sends on its own.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vt::udp {

// An IPv4 or IPv6 socket address (an IPv6 one with its flow information and scope).
class Address {
 public:
  Address() = default;

  // "127.0.0.1" or "::1" style text and a port; none for anything else.
  [[nodiscard]] static std::optional<Address> parse(std::string_view host, std::uint16_t port);
  // From a system address record; none unless it is IPv4 or IPv6.
  [[nodiscard]] static std::optional<Address> from_system(const sockaddr* address, socklen_t length);

  bool is_ipv4() const { return storage_.ss_family == AF_INET; }
  bool is_ipv6() const { return storage_.ss_family == AF_INET6; }
  std::uint16_t port() const;
  // Family, address, port, and for IPv6 the scope: what identifies the sender.
  bool operator==(const Address& other) const;

  const sockaddr* system() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t system_length() const { return length_; }  // 16 for IPv4, 28 for IPv6
  std::string text() const;                             // "host:port", "[host]:port"

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

struct Datagram {
  std::size_t length = 0;  // bytes stored at the front of the buffer
  bool truncated = false;  // the datagram was longer than the buffer; the rest is lost
  std::optional<Address> from;  // none when the sender is neither IPv4 nor IPv6
  // When the system took the datagram off the wire, in stamp_now()'s nanoseconds; none where
  // the system does not stamp. A late reader learns how long it waited in the queue.
  std::optional<std::uint64_t> stamp_ns;
};

// The clock of Datagram::stamp_ns, in nanoseconds (cheap enough for an audio thread).
std::uint64_t stamp_now();

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // A non-blocking socket bound to `address` (port 0 picks a free one); the error is the
  // system's text.
  [[nodiscard]] static std::expected<Socket, std::string> bind(const Address& address);

  bool valid() const { return fd_ >= 0; }

  // The next waiting datagram, none when nothing waits or on any error.
  [[nodiscard]] std::optional<Datagram> recv_from(std::span<std::uint8_t> buffer) const;
  // Sends one datagram; false on any error (including a full send buffer).
  bool send_to(std::span<const std::uint8_t> bytes, const Address& to) const;

  [[nodiscard]] std::expected<Address, std::string> local_address() const;
  // A second handle on the same socket.
  [[nodiscard]] std::expected<Socket, std::string> duplicate() const;

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vt::udp
