#pragma once
// Non-blocking UDP sockets over IPv4 and IPv6: the room socket and the child links' sockets.
//
// Which thread may call what:
// - Audio threads (no allocation, no lock, no wait; one system call each): recv_from(),
//   recv_many() (one per datagram where the system reads no more at once), send_to(), and the
//   Address accessors and comparison.
// - Ordinary threads only: bind(), duplicate(), local_address(), parse(), and closing a
//   socket (its destructor).
// One thread receives on a socket; any number may send on it at once (the kernel keeps each
// datagram whole). A duplicate is a second handle on the same socket, for a thread that
// sends on its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr;  // the system's; only the platform layer looks inside

namespace vt::udp {

// An IPv4 or IPv6 socket address (an IPv6 one with its flow information and scope), kept in
// the system's own record layout, which Linux and Windows share for these two families.
class Address {
 public:
  Address() = default;

  // "127.0.0.1" or "::1" style text and a port; none for anything else.
  [[nodiscard]] static std::optional<Address> parse(std::string_view host, std::uint16_t port);
  // From a system address record of `length` bytes; none unless it is IPv4 or IPv6.
  [[nodiscard]] static std::optional<Address> from_system(const sockaddr* address, std::size_t length);

  bool is_ipv4() const { return family_ == Family::ipv4; }
  bool is_ipv6() const { return family_ == Family::ipv6; }
  std::uint16_t port() const;
  // The address bytes in network order: 4 for IPv4, 16 for IPv6, none for an empty address.
  std::span<const std::uint8_t> ip() const;
  // Family, address, port, and for IPv6 the scope: what identifies the sender.
  bool operator==(const Address& other) const;

  const sockaddr* system() const { return reinterpret_cast<const sockaddr*>(storage_.data()); }
  int system_length() const { return length_; }  // 16 for IPv4, 28 for IPv6
  std::string host() const;                      // "192.0.2.1", "2001:db8::1"
  std::string text() const;                      // "host:port", "[host]:port"

  // Where the two records keep their fields (both systems agree; their sources check it).
  static constexpr std::size_t kPortAt = 2, kIpv4At = 4, kIpv6At = 8, kScopeAt = 24;

 private:
  enum class Family : std::uint8_t { none, ipv4, ipv6 };

  alignas(8) std::array<std::uint8_t, 28> storage_{};
  std::uint8_t length_ = 0;
  Family family_ = Family::none;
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
  // Up to kMostAtOnce waiting datagrams, the i-th into buffers[i] and described by out[i]
  // (at most the smaller size of the two); how many were read. Fewer than asked means that no
  // more waited then (or an error came): a reader that drains the socket need not ask again.
  static constexpr std::size_t kMostAtOnce = 16;
  [[nodiscard]] std::size_t recv_many(std::span<const std::span<std::uint8_t>> buffers, std::span<Datagram> out) const;
  // Sends one datagram; false on any error (including a full send buffer).
  bool send_to(std::span<const std::uint8_t> bytes, const Address& to) const;
  // Asks the system to keep up to `bytes` of waiting datagrams (it may round the figure or
  // hold it to its own limit); false when it refuses.
  bool set_receive_buffer(std::size_t bytes) const;

  [[nodiscard]] std::expected<Address, std::string> local_address() const;
  // A second handle on the same socket.
  [[nodiscard]] std::expected<Socket, std::string> duplicate() const;

 private:
  // A descriptor on Linux, a SOCKET (a handle-sized number) on Windows; -1 for none.
  using Handle = std::intptr_t;
  explicit Socket(Handle fd) : fd_(fd) {}
  Handle fd_ = -1;
};

namespace detail {
// True once the system's socket layer is up (Windows starts it on first use); false when it
// cannot start.
bool sockets_ready();
}  // namespace detail

}  // namespace vt::udp
