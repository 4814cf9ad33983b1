// Arbitrary bytes through everything that reads what arrives on a room socket: classification,
// link::open on a keyed link, the bundle walk, the control reader, the relay's replies and
// notices, and the room-code parser.
//
// Input: the first byte picks how the rest is used (bit 7 is the hear-self flag):
//   0: a datagram as received;
//   1: byte 1 type, bytes 2–5 sequence, the rest a body that the relay seals under the link key
//      (so that opened plaintexts reach the bundle walk and the control reader);
//   2: the rest a refusal body sealed under the pending key;
//   3: bytes 1–2 header key id, 3–4 sealed key id, 5–8 sequence of an acknowledgement;
//   4: the rest as a typed room code.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/control.h"
#include "core/wire/crypto.h"
#include "core/wire/link.h"
#include "core/wire/packet.h"

namespace {

using namespace vt;

constexpr std::uint16_t kLinkKeyId = 0x0101;

std::array<std::uint8_t, 32> bytes_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
const std::array<std::uint8_t, 32> kLinkKey = bytes_from(0x40);
const crypto::Key kPendingKey{bytes_from(0x60)};

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::vector<std::uint8_t> relay_seal(std::span<const std::uint8_t, 32> key, std::uint8_t type,
                                     std::uint16_t key_id, std::uint32_t seq,
                                     std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> d(packet::kHeaderBytes + body.size() + packet::kTagBytes);
  std::span<std::uint8_t> all(d);
  packet::write_header(all.first<10>(), static_cast<packet::DatagramType>(type), key_id, seq);
  std::copy(body.begin(), body.end(), d.begin() + 10);
  crypto::seal(key, packet::relay_nonce(seq), all.first(10), all.subspan(10, body.size()),
               all.last<16>());
  return d;
}

void read_unopened(std::span<const std::uint8_t> d) {
  (void)packet::read_token_notice(d);
  (void)packet::read_unknown_link_notice(d);
  (void)packet::read_version_notice(d);
  (void)packet::read_register_ack(d, kPendingKey);
  (void)packet::read_refusal(d, kPendingKey);
}

void receive(link::LinkCrypto& link, std::vector<std::uint8_t>& d, bool hear_self) {
  if (d.size() > packet::kReceiveBufferBytes) d.resize(packet::kReceiveBufferBytes);
  const packet::Received r = packet::receive(link, d);
  switch (r.kind) {
    case packet::Received::Kind::audio: {
      std::size_t total = 0;
      (void)packet::walk_bundle(r.bytes, hear_self, [&](const packet::BundleEntry& e) {
        if (e.payload.empty() || e.channels < 1 || e.channels > 2) __builtin_trap();
        total += e.payload.size();
      });
      if (total > r.bytes.size()) __builtin_trap();
      break;
    }
    case packet::Received::Kind::control:
      if (r.bytes.size() > packet::kMaxControlBody) __builtin_trap();
      (void)control::read_json(r.bytes);
      break;
    case packet::Received::Kind::unopened:
      read_unopened(r.bytes);
      break;
    case packet::Received::Kind::refused:
    case packet::Received::Kind::dropped:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] & 0x7F;
  const bool hear_self = data[0] & 0x80;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  link::LinkCrypto link;
  if (!link::install_key(link, kLinkKeyId, kLinkKey)) __builtin_trap();

  switch (mode) {
    case 0: {
      std::vector<std::uint8_t> d(rest.begin(), rest.end());
      const std::vector<std::uint8_t> before = d;
      read_unopened(d);  // the readers take what the session takes, unchanged
      if (d != before) __builtin_trap();
      (void)packet::walk_bundle(d, hear_self, [](const packet::BundleEntry&) {});
      receive(link, d, hear_self);
      break;
    }
    case 1: {
      if (rest.size() < 5) return 0;
      auto d = relay_seal(kLinkKey, rest[0], kLinkKeyId, le32(rest.data() + 1), rest.subspan(5));
      receive(link, d, hear_self);
      break;
    }
    case 2: {
      auto d = relay_seal(kPendingKey.view(), 1, 0, 5, rest);
      (void)packet::read_refusal(d, kPendingKey);
      break;
    }
    case 3: {
      if (rest.size() < 8) return 0;
      auto d = relay_seal(kPendingKey.view(), 3, static_cast<std::uint16_t>(rest[0] | (rest[1] << 8)),
                          le32(rest.data() + 4), rest.subspan(2, 2));
      (void)packet::read_register_ack(d, kPendingKey);
      break;
    }
    case 4: {
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      if (auto code = packet::parse_room_code(text)) {
        std::string shown;
        packet::push_room_code(*code, shown);
        auto again = packet::parse_room_code(shown);
        if (!again || *again != *code) __builtin_trap();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
