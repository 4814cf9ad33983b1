#pragma once
// Loopback TCP for the sign-in's callback listener: a listening socket on 127.0.0.1 with a
// port the system chooses, polled without blocking, and the connections it accepts, served
// with blocking reads bounded by a receive timeout.
//
// Which thread may call what: ordinary threads only; one thread uses a socket at a time.
// Closing is the destructor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vt::tcp {

class Connection {
 public:
  Connection() = default;
  // A descriptor on Linux, a SOCKET (a handle-sized number) on Windows; -1 for none.
  using Handle = std::intptr_t;
  explicit Connection(Handle fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Blocking mode with each receive bounded by `timeout`; the system's text on failure.
  [[nodiscard]] std::expected<void, std::string> block_with_timeout(std::chrono::milliseconds timeout);
  // Bytes received into `out`; 0 when the peer closed; the system's text on failure (a passed
  // timeout included).
  [[nodiscard]] std::expected<std::size_t, std::string> receive(std::span<char> out);
  // Writes every byte unless the connection fails.
  [[nodiscard]] std::expected<void, std::string> send_all(std::string_view bytes);

 private:
  Handle fd_ = -1;
  // Windows: receive() waits for data this long first (Wine ignores the socket's own limit).
  std::chrono::milliseconds receive_timeout_{0};
};

class Listener {
 public:
  // A listening socket on 127.0.0.1 port 0 (backlog 128). The bind's failure is "bind:" + the
  // system's text; a failed switch to non-blocking mode or port query the system's text alone.
  [[nodiscard]] static std::expected<Listener, std::string> loopback();

  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  std::uint16_t port() const { return port_; }

  // A waiting connection; none when nobody waits; the system's text when accepting fails.
  [[nodiscard]] std::expected<std::optional<Connection>, std::string> accept();

 private:
  Connection::Handle fd_ = -1;
  std::uint16_t port_ = 0;
};

// How the bind's failure text begins.
inline constexpr std::string_view kBindFailure = "bind:";

}  // namespace vt::tcp
