#include "engine/track/pgm.h"

#include <algorithm>
#include <array>

#include "platform/random.h"

namespace vt::pgm {

// ---- child links -------------------------------------------------------------------------

namespace {

using room_link::ChildHello;
using room_link::ChildLink;
using room_link::Instant;

constexpr std::size_t kChildReceiveBytes = 512;
// Datagrams read per pass: a flood cannot hold the control thread.
constexpr std::size_t kChildReceivePerPass = 64;
constexpr std::uint64_t kChildRekeySent = 0x80000000ull;
constexpr std::uint64_t kChildRekeyReceived = 0x80000001ull;

void on_child_datagram(ChildLink& child, std::span<std::uint8_t> d, Instant now) {
  if (const auto unknown = packet::read_unknown_link_notice(d)) {
    if (*unknown != link::send_key_id(child.crypto)) return;
    std::lock_guard hold(child.notice_lock);
    if (!child.unknown_since) child.unknown_since = now;
    return;
  }
  const auto header = packet::read_header(d);
  if (!header || header->version != packet::kVersion ||
      header->type > static_cast<std::uint8_t>(packet::DatagramType::child_registration))
    return;
  switch (static_cast<packet::DatagramType>(header->type)) {
    case packet::DatagramType::register_ack: {
      std::lock_guard hold(child.hello_lock);
      if (!child.hello) return;
      const auto key_id = packet::read_register_ack(d, child.hello->child_key);
      if (!key_id || !link::install_key(child.crypto, *key_id, child.hello->child_key.view())) return;
      {
        std::lock_guard reg(child.registration_lock);
        child.registered_under = child.hello->parent_key_id;
      }
      {
        std::lock_guard notice(child.notice_lock);
        child.unknown_since.reset();
      }
      {
        std::lock_guard ping(child.ping_lock);
        child.last_ping.reset();
      }
      child.hello.reset();  // the key copy in it is wiped with it
      return;
    }
    case packet::DatagramType::token_notice: {
      {
        std::lock_guard hold(child.cookie_lock);
        child.cookie = packet::read_token_notice(d);  // a cookie of the wrong size clears it
      }
      std::lock_guard hold(child.hello_lock);
      if (child.hello) child.hello->last_sent.reset();  // resend at once, with the cookie
      return;
    }
    default:
      // Opened only to keep the replay window and the receive time that the notice check reads.
      (void)link::open(child.crypto, d);
      return;
  }
}

bool hello_due(const ChildHello& hello, Instant now) {
  if (!hello.last_sent) return true;
  const auto since = now - *hello.last_sent;
  return hello.sends < kHelloFastSends ? since >= kHelloFast : since >= kHelloSlow;
}

// The registration under the parent's current key: a fresh salt and child key. None only if
// the ping could not be sealed (it always fits).
std::expected<std::optional<ChildHello>, std::string> make_hello(const ChildLink& child, const crypto::Key& parent_key,
                                                                 std::uint16_t parent_key_id, std::uint16_t own_id) {
  ChildHello hello;
  if (!random::fill(hello.salt)) return std::unexpected(std::string("讀不到系統亂數"));
  hello.child_key = packet::derive_child_key(parent_key, hello.salt, child.index);
  const auto header = packet::child_register_header(parent_key_id, child.index, hello.salt);
  auto sealed = packet::seal_child_register(hello.child_key, header, packet::child_ping(child.index, own_id));
  if (!sealed) return std::nullopt;
  hello.sealed = std::move(*sealed);
  hello.parent_key_id = parent_key_id;
  return hello;
}

}  // namespace

std::expected<ChildSockets, std::string> open_child_sockets(const std::optional<udp::Address>& relay) {
  const auto local = udp::Address::parse(relay && relay->is_ipv6() ? "::" : "0.0.0.0", 0);
  if (!local) return std::unexpected(std::string("本機位址不對"));
  auto socket = udp::Socket::bind(*local);
  if (!socket) return std::unexpected(socket.error());
  auto duplicate = socket->duplicate();
  if (!duplicate) return std::unexpected(duplicate.error());
  return ChildSockets{std::move(*socket), std::move(*duplicate)};
}

ChildSocketOpener& child_socket_opener() {
  static ChildSocketOpener opener = open_child_sockets;
  return opener;
}

void reset_for_link(ChildLink& child) {
  link::clear_key(child.crypto);
  {
    std::lock_guard hold(child.hello_lock);
    child.hello.reset();
  }
  {
    std::lock_guard hold(child.registration_lock);
    child.registered_under.reset();
  }
  std::lock_guard hold(child.notice_lock);
  child.unknown_since.reset();
}

bool child_busy(ChildLink& child) {
  if (link::send_key_id(child.crypto)) return true;
  std::lock_guard hold(child.hello_lock);
  return child.hello.has_value();
}

std::expected<void, std::string> child_link_loop(ChildLink& child, const udp::Socket& socket, link::LinkCrypto& parent,
                                                 const std::optional<udp::Address>& relay,
                                                 std::optional<std::uint16_t> own_id, bool active, Instant now) {
  // 1. What the relay sent; anything from elsewhere is not the relay's to say.
  std::array<std::uint8_t, kChildReceiveBytes> buffer{};
  for (std::size_t read = 0; read < kChildReceivePerPass; ++read) {
    const auto d = socket.recv_from(buffer);
    if (!d) break;
    if (d->truncated || !relay || !d->from || !(*d->from == *relay)) continue;
    on_child_datagram(child, std::span(buffer).first(d->length), now);
  }
  // 2. Registered only under a keyed room link, and only while the stream is wanted.
  const auto parent_id = link::send_key_id(parent);
  const auto parent_key = link::link_key_copy(parent);
  if (!parent_id || !parent_key || !active || !relay) {
    reset_for_link(child);
    return {};
  }
  // 3. The relay forgot our key and nothing has come through since.
  {
    std::unique_lock hold(child.notice_lock);
    if (child.unknown_since) {
      const auto received = link::last_receive_instant(child.crypto);
      if (received && *received > *child.unknown_since) {
        child.unknown_since.reset();
      } else if (now - *child.unknown_since >= kChildUnknownGrace) {
        hold.unlock();
        reset_for_link(child);
      }
    }
  }
  // 4, 5. A new room-link key, or half the sequence space spent: register afresh.
  if (link::send_key_id(child.crypto)) {
    std::optional<std::uint16_t> under;
    {
      std::lock_guard hold(child.registration_lock);
      under = child.registered_under;
    }
    if (under != parent_id || link::send_counter(child.crypto) > kChildRekeySent ||
        link::highest_received(child.crypto) >= kChildRekeyReceived)
      reset_for_link(child);
  }
  // 6. Registered: the keep-alive.
  if (link::send_key_id(child.crypto)) {
    std::lock_guard hold(child.ping_lock);
    if (child.last_ping && now - *child.last_ping < kChildKeepAlive) return {};
    if (const auto sealed = packet::seal_control(child.crypto, packet::child_ping(child.index, own_id.value_or(0))))
      (void)socket.send_to(*sealed, *relay);  // a lost keep-alive is followed by the next
    child.last_ping = now;
    return {};
  }
  // 7, 8. Registering: the hello, made once per attempt and resent on its schedule.
  std::lock_guard hold(child.hello_lock);
  if (child.hello && child.hello->parent_key_id != *parent_id) child.hello.reset();
  if (!child.hello) {
    auto hello = make_hello(child, *parent_key, *parent_id, own_id.value_or(0));
    if (!hello) return std::unexpected(hello.error());
    if (!*hello) return {};
    child.hello = std::move(**hello);
  }
  ChildHello& hello = *child.hello;
  if (!hello_due(hello, now)) return {};
  std::optional<std::uint64_t> cookie;
  {
    std::lock_guard c(child.cookie_lock);
    cookie = child.cookie;
  }
  const auto datagram = packet::child_data_datagram(cookie, hello.parent_key_id, child.index, hello.salt, hello.sealed);
  (void)socket.send_to(datagram, *relay);  // a lost hello is resent on schedule
  hello.last_sent = now;
  ++hello.sends;
  return {};
}

}  // namespace vt::pgm
