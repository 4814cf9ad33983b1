#pragma once
// Room datagrams: the 10-byte header, audio and control datagrams sealed under a link key,
// the relay's audio bundles, the registration of the room link and of the child links, the
// relay's replies and notices, and room codes.
//
// Audio threads (no lock, no allocation): seal_audio(), classify(), receive(), walk_bundle(),
// read_header(), write_header(), the nonces and AudioFlags.
// Session thread only (these allocate): seal_control(), the registration and child-link
// functions, the readers of the relay's replies, and the room-code functions.
//
// Sealed datagrams prove where they come from; unsealed ones do not. Whatever arrives
// unopened (notices, registration replies, refusals) is to be honoured only when its sender
// is the link's relay address: the caller compares the sender before it reads one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/control.h"
#include "core/wire/crypto.h"
#include "core/wire/link.h"

namespace vt::packet {

// ---- header and sizes ------------------------------------------------------------------

inline constexpr std::uint8_t kMagic0 = 'V';
inline constexpr std::uint8_t kMagic1 = 'T';
inline constexpr std::uint8_t kVersion = 6;
inline constexpr std::uint8_t kVersionNoticeMark = 255;  // in the version byte of the notice

inline constexpr std::size_t kHeaderBytes = 10;
inline constexpr std::size_t kTagBytes = crypto::kTagBytes;
inline constexpr std::size_t kMinSealedBytes = kHeaderBytes + kTagBytes;  // empty body
inline constexpr std::size_t kMaxAudioPayload = 512;
inline constexpr std::size_t kAudioOverhead = 36;  // header, flags, counter, clock, tag
inline constexpr std::size_t kMaxAudioDatagram = kMaxAudioPayload + kAudioOverhead;  // 548
inline constexpr std::size_t kMaxControlBody = 1226;  // also the largest unopened datagram kept
inline constexpr std::size_t kReceiveBufferBytes = 2048;
inline constexpr std::size_t kRegisterAckBytes = 28;
inline constexpr std::size_t kTokenNoticeBytes = 18;
inline constexpr std::size_t kUnknownLinkNoticeBytes = 6;
inline constexpr std::size_t kVersionNoticeBytes = 4;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kChildHeaderBytes = 29;  // associated data of a child registration
inline constexpr std::size_t kChildBodyOffset = 37;

// Shared with the relay: both ends derive child keys with these 14 bytes.
inline constexpr std::string_view kChildLabel = "vantrelo-child";
static_assert(kChildLabel.size() == 14);

enum class DatagramType : std::uint8_t {
  audio = 0,
  control = 1,
  registration = 2,
  register_ack = 3,
  token_notice = 4,
  unknown_link_notice = 5,
  child_registration = 6,
};

enum class AudioCodec : std::uint8_t { pcm16 = 0, opus = 1 };

// Which child stream of the room link a child link carries.
enum class ChildIndex : std::uint8_t { backing_track = 1, metronome = 3 };

using Salt = std::array<std::uint8_t, kSaltBytes>;

// The flags word of an audio body and of a bundle entry.
struct AudioFlags {
  std::uint16_t word = 0;

  static constexpr AudioFlags make(std::uint16_t length, AudioCodec codec, bool stereo) {
    return {static_cast<std::uint16_t>((length & 0x3FFu) | (static_cast<unsigned>(codec) << 10) |
                                       (stereo ? 1u << 12 : 0u))};
  }
  constexpr std::uint16_t length() const { return word & 0x3FFu; }
  constexpr unsigned codec_bits() const { return (word >> 10) & 3u; }
  constexpr bool stereo() const { return (word >> 12) & 1u; }
  constexpr bool own_stream() const { return (word >> 13) & 1u; }  // set by the relay only
};

struct DatagramHeader {
  std::uint8_t version = kVersion;
  std::uint8_t type = 0;
  std::uint16_t key_id = 0;
  std::uint32_t sequence = 0;
};

// The header of a datagram of at least 10 bytes that starts with "VT"; the version is
// reported, not checked.
[[nodiscard]] std::optional<DatagramHeader> read_header(std::span<const std::uint8_t> datagram);
void write_header(std::span<std::uint8_t, kHeaderBytes> out, DatagramType type,
                  std::uint16_t key_id, std::uint32_t sequence);

// Nonces: the client's link datagrams, and everything the relay seals.
crypto::Nonce client_nonce(std::uint32_t sequence);
crypto::Nonce relay_nonce(std::uint32_t sequence);

// ---- sealing ---------------------------------------------------------------------------

// Seals one audio frame into `out` and returns the datagram length (payload + 36), or 0
// when nothing is to be sent: no key or spent sequence space (checked first; the sequence
// number is used up either way), payload empty or above 512 bytes, channels not 1 or 2, a
// codec other than PCM or Opus, or a PCM payload that is not whole samples of every channel.
// `payload` must not overlap `out`.
std::size_t seal_audio(link::LinkCrypto& link, std::uint32_t frame_counter,
                       std::uint32_t sender_clock, AudioCodec codec, unsigned channels,
                       std::span<const std::uint8_t> payload,
                       std::span<std::uint8_t, kMaxAudioDatagram> out);

// One sealed control datagram, or none: no key, spent sequence space, or a body that would
// exceed 1226 bytes. A ping too long for that has its instrument label cut (whole characters)
// until it fits; a sequence number is taken only when the message will be sealed.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> seal_control(link::LinkCrypto& link,
                                                      const control::Control& message);

// ---- registration ----------------------------------------------------------------------

// The sealed part of a registration: the ping's JSON (same bound as seal_control) sealed
// under the connection key with the zero nonce; associated data the header (type 2, key id
// 0, sequence 0), the ticket length and the ticket. Ciphertext followed by the tag; none
// when the ticket is longer than 65535 bytes or the body cannot fit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> seal_register(const crypto::Key& connection_key,
                                                       std::span<const std::uint8_t> ticket,
                                                       const control::Control& ping);

// The whole registration datagram: header, token, ticket length, ticket, sealed body. The
// token is not covered by the tag, so resends differ only there. None for a ticket longer
// than 65535 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> register_datagram(std::uint64_t token,
                                                           std::span<const std::uint8_t> ticket,
                                                           std::span<const std::uint8_t> sealed_body);

// The 29 bytes of associated data of a child registration: header (type 6, key id 0,
// sequence 0), parent key id, child index, salt.
std::array<std::uint8_t, kChildHeaderBytes> child_register_header(std::uint16_t parent_key_id,
                                                                  ChildIndex child,
                                                                  std::span<const std::uint8_t, kSaltBytes> salt);

// The ping a child link sends in its registration and keep-alives: "metronome": true for the
// metronome child; "pgm" with track "music" and `own_id` (0 while unknown) for the backing track.
control::Control child_ping(ChildIndex child, std::uint16_t own_id);

// The sealed body of a child registration: the ping under the child key, zero nonce, the
// 29-byte header as associated data. None when the body cannot fit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> seal_child_register(
    const crypto::Key& child_key, std::span<const std::uint8_t, kChildHeaderBytes> header,
    const control::Control& ping);

// The whole child registration datagram (the token written as 0 when absent).
std::vector<std::uint8_t> child_data_datagram(std::optional<std::uint64_t> token,
                                              std::uint16_t parent_key_id, ChildIndex child,
                                              std::span<const std::uint8_t, kSaltBytes> salt,
                                              std::span<const std::uint8_t> sealed_body);

// HKDF-SHA256: salt, the room link's key, info = label and child index; 32 bytes.
crypto::Key derive_child_key(const crypto::Key& link_key,
                             std::span<const std::uint8_t, kSaltBytes> salt, ChildIndex child);

// ---- the relay's replies (read from unopened datagrams) -------------------------------

// A 28-byte acknowledgement that opens under the pending registration's key (relay nonce of
// sequence 0) with sequence 0 and a non-zero key id equal to the sealed one: that key id.
[[nodiscard]] std::optional<std::uint16_t> read_register_ack(std::span<const std::uint8_t> datagram,
                                               const crypto::Key& pending_key);

// An 18-byte token notice: its token.
[[nodiscard]] std::optional<std::uint64_t> read_token_notice(std::span<const std::uint8_t> datagram);

// A 6-byte unknown-link notice: the key id the relay no longer knows.
[[nodiscard]] std::optional<std::uint16_t> read_unknown_link_notice(std::span<const std::uint8_t> datagram);

// A 4-byte version notice: the protocol version the relay requires (above kVersion: this
// client is too old).
[[nodiscard]] std::optional<std::uint8_t> read_version_notice(std::span<const std::uint8_t> datagram);

// A refusal of the pending registration: a control datagram with key id 0, sealed under the
// pending connection key, whose body is "refused" or "closed" with why "listen_stopped".
[[nodiscard]] std::optional<control::Control> read_refusal(std::span<const std::uint8_t> datagram,
                                             const crypto::Key& pending_key);

// ---- receiving on the room socket ------------------------------------------------------

enum class Arrival : std::uint8_t {
  sealed,    // "VT", version 6, type 0 or 1, key id not 0: open it with the link key
  unopened,  // anything else of at most 1226 bytes: for the session, as it came
  dropped,   // anything else
};
Arrival classify(std::span<const std::uint8_t> datagram);

struct Received {
  enum class Kind : std::uint8_t {
    audio,     // `bytes`: the bundle's plaintext
    control,   // `bytes`: the JSON body, at most 1226 bytes
    unopened,  // `bytes`: the whole datagram (check the sender first)
    refused,   // sealed, and link::open refused it (counts as a dropped datagram)
    dropped,   // too long for its class
  };
  Kind kind = Kind::dropped;
  std::span<std::uint8_t> bytes;
};

// Classifies one received datagram and opens it in place when it is sealed.
Received receive(link::LinkCrypto& link, std::span<std::uint8_t> datagram);

// ---- audio bundles ---------------------------------------------------------------------

// Every value of an entry's 16-bit source id: tables indexed by source have this many rows.
inline constexpr std::size_t kSourceIds = std::size_t{1} << 16;

struct BundleEntry {
  std::uint16_t source_id = 0;
  std::uint32_t frame_counter = 0;
  AudioCodec codec = AudioCodec::pcm16;
  std::uint8_t channels = 1;
  bool own_stream = false;  // the receiver's own stream returned (delivered with hear-self only)
  std::uint32_t sender_clock = 0;  // the sender's clock (µs, low 32 bits) when it sent the frame
  std::span<const std::uint8_t> payload;
};

namespace detail {
constexpr std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
}  // namespace detail

// Walks a bundle's plaintext and calls `visit(const BundleEntry&)` for every usable entry, in
// order. Skipped: empty payloads, codec bits 2 or 3, PCM that is not whole samples, and the
// own stream while `hear_self` is off. An entry that declares more than remains ends the
// walk. Returns the relay timestamp, or none for a plaintext under 4 bytes (a dropped
// datagram). Allocates nothing.
template <class Visit>
[[nodiscard]] std::optional<std::uint32_t> walk_bundle(std::span<const std::uint8_t> plaintext, bool hear_self,
                                         Visit&& visit) {
  if (plaintext.size() < 4) return std::nullopt;
  const std::uint8_t* p = plaintext.data();
  const std::uint32_t relay_timestamp = detail::le32(p);
  std::size_t at = 4;
  while (plaintext.size() - at >= 12) {
    const AudioFlags flags{detail::le16(p + at)};
    const std::size_t length = flags.length();
    if (plaintext.size() - at < 12 + length) break;
    const std::uint8_t channels = flags.stereo() ? 2 : 1;
    const unsigned codec = flags.codec_bits();
    const bool usable = length != 0 && codec <= 1 &&
                        !(codec == 0 && length % (2u * channels) != 0) &&
                        !(flags.own_stream() && !hear_self);
    if (usable) {
      BundleEntry entry;
      entry.frame_counter = detail::le32(p + at + 2);
      entry.source_id = detail::le16(p + at + 6);
      entry.sender_clock = detail::le32(p + at + 8);
      entry.codec = static_cast<AudioCodec>(codec);
      entry.channels = channels;
      entry.own_stream = flags.own_stream();
      entry.payload = plaintext.subspan(at + 12, length);
      visit(static_cast<const BundleEntry&>(entry));
    }
    at += 12 + length;
  }
  return relay_timestamp;
}

// ---- room codes ------------------------------------------------------------------------

inline constexpr std::string_view kRoomCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Six bytes, each a symbol of kRoomCodeAlphabet.
struct RoomCode {
  std::array<char, 6> bytes{};
  bool operator==(const RoomCode&) const = default;
};

// Trims white space, upper-cases a–z, and checks length and alphabet. The error is the
// user-facing message.
[[nodiscard]] std::expected<RoomCode, std::string> parse_room_code(std::string_view text);

// Six symbols from the system's random generator; the error is its status code.
[[nodiscard]] std::expected<RoomCode, std::uint32_t> random_room_code();

// Appends the code's six characters.
void push_room_code(const RoomCode& code, std::string& out);

}  // namespace vt::packet
