/*
 * Lays out, seals and opens the datagrams exchanged with the relay, and makes and parses room
 * codes. Sending on a link takes a lease, which supplies key, key id and sequence together; the
 * header is written from it first, because the seal covers the header. Registrations use a key
 * given by the caller with the zero nonce, and the replies to them are opened with the pending
 * key. On arrival, receive() lets classify() sort by the clear header before the link's key is
 * used. Expected failures come back as empty results, a length of 0 or a kind, not as exceptions.
 */
#include "core/wire/packet.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "core/json/text.h"
#include "platform/random.h"

namespace vt::packet {
namespace {

// The put functions store the low byte first whatever the host's byte order or the pointer's
// alignment: 0x1234 becomes 34 12. They check no bounds, so the caller must have room for the full
// width.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts down to p[0], the inverse of put64(). Eight readable bytes
// are required.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The length is tested first, so an empty span is fine. It vouches for two bytes only; callers
// that read further need their own size check.
bool has_magic(std::span<const std::uint8_t> d) {
  return d.size() >= 2 && d[0] == kMagic0 && d[1] == kMagic1;
}

// Equal to client_nonce(0), which link traffic does not reach because a link's sequences start at
// 1. A key must not seal two different bodies with it, as that would repeat a (key, nonce) pair.
constexpr crypto::Nonce kZeroNonce{};

// ---- bounded control bodies --------------------------------------------------------------

std::size_t json_size(const control::Control& message, std::size_t prefix,
                      std::vector<std::uint8_t>& out) {
  // Replaces what an earlier attempt left in `out`, so after a series of calls the buffer holds
  // the result of the last one.
  out.assign(prefix, 0);
  control::write_json(message, out);
  return out.size() - prefix;
}

// Writes `prefix` zero bytes and then the message's JSON, which must fit the 1226 bytes a
// receiver takes. A ping that does not fit has its instrument label cut to the longest run
// of leading characters that fits (escaping makes the JSON grow with every character, so a
// binary search finds it). None when nothing fits.
std::optional<std::vector<std::uint8_t>> bounded_body(const control::Control& message,
                                                      std::size_t prefix) {
  std::vector<std::uint8_t> out;
  if (json_size(message, prefix, out) <= kMaxControlBody) return out;
  const auto* ping = std::get_if<control::Ping>(&message.v);
  // Only a ping with an instrument label has something to cut; other messages that are too long
  // are given up.
  if (!ping || !ping->instrument) return std::nullopt;

  const std::string& label = *ping->instrument;
  control::Control trial{*ping};
  // Refers into `trial`, so each assignment in fits() changes the message that is then serialized.
  // The caller's message stays whole.
  auto& trial_label = *std::get<control::Ping>(trial.v).instrument;
  auto fits = [&](std::size_t n) {
    trial_label.assign(text::first_scalars(label, n));
    return json_size(trial, prefix, out) <= kMaxControlBody;
  };
  std::size_t lo = 0, hi = text::scalar_count(label);  // fits(hi) is known false
  // Tries the ping with an empty label. If even that is too long, no cut can help; once it passes,
  // `hi` is at least 1 and the search has a valid lower end.
  if (!fits(0)) return std::nullopt;
  // Keeps fits(lo) true and fits(hi) false until they are neighbours. With 40 characters and room
  // for 25, the probes 20, 30, 25, 27 and 26 leave lo at 25 and hi at 26.
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) lo = mid; else hi = mid;
  }
  // The last probe may have been one that failed, leaving its oversized JSON in `out`. This run
  // rebuilds the body for the length that was found.
  fits(lo);
  return out;
}

// ---- room codes --------------------------------------------------------------------------

// The text as a message may show it: bytes that are not UTF-8 become U+FFFD.
std::string shown(std::string_view s) {
  std::string out;
  // next_scalar() advances `pos` itself, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < s.size();) text::append_utf8(out, text::next_scalar(s, pos));
  return out;
}

}  // namespace

// ---- header ----------------------------------------------------------------------------

std::optional<DatagramHeader> read_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderBytes || !has_magic(datagram)) return std::nullopt;
  const std::uint8_t* p = datagram.data();
  // In order: version, type, key id from bytes 4 and 5, sequence from bytes 6 to 9. Type and key
  // id are passed on unchecked too, so callers compare them.
  return DatagramHeader{p[2], p[3], detail::le16(p + 4), detail::le32(p + 6)};
}

// Fills all ten bytes. A control datagram with key id 0x1234 and sequence 7 starts 56 54 06 01 34
// 12 07 00 00 00.
void write_header(std::span<std::uint8_t, kHeaderBytes> out, DatagramType type,
                  std::uint16_t key_id, std::uint32_t sequence) {
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kVersion;
  out[3] = static_cast<std::uint8_t>(type);
  put16(out.data() + 4, key_id);
  put32(out.data() + 6, sequence);
}

crypto::Nonce client_nonce(std::uint32_t sequence) {
  // The first byte stays 0, which marks the client's direction; the sequence goes into bytes 8 to
  // 11.
  crypto::Nonce n{};
  put32(n.data() + 8, sequence);
  return n;
}

crypto::Nonce relay_nonce(std::uint32_t sequence) {
  crypto::Nonce n{};
  // Client and relay seal under the same link key and count separately. This byte keeps the
  // client's sequence 5 and the relay's sequence 5 from sharing a nonce.
  n[0] = 1;
  put32(n.data() + 8, sequence);
  return n;
}

// ---- sealing ---------------------------------------------------------------------------

std::size_t seal_audio(link::LinkCrypto& link, std::uint32_t frame_counter,
                       std::uint32_t sender_clock, AudioCodec codec, unsigned channels,
                       std::span<const std::uint8_t> payload,
                       std::span<std::uint8_t, kMaxAudioDatagram> out) {
  // The sequence number is taken before the checks below, so a refused frame leaves a gap.
  const auto lease = link::take_send(link);
  // The lease lives until the function returns, so an install or a clear on another thread cannot
  // free the key during the seal.
  if (!lease) return 0;
  const std::size_t length = payload.size();
  // The upper limit also keeps the length within the ten bits the flags word has for it.
  if (length == 0 || length > kMaxAudioPayload) return 0;
  if (channels == 0 || channels > 2) return 0;  // 0 would also divide by zero below
  if (codec != AudioCodec::pcm16 && codec != AudioCodec::opus) return 0;
  // A sample takes 2 bytes per channel, so 482 bytes pass as mono, but in stereo they leave 2
  // bytes over after 120 frames and are refused.
  if (codec == AudioCodec::pcm16 && length % (2u * channels) != 0) return 0;

  std::uint8_t* p = out.data();
  write_header(out.first<kHeaderBytes>(), DatagramType::audio, lease->key_id(), lease->sequence());
  // A 480-byte stereo Opus frame gives 480 + 1024 + 4096 = 5600, or 0x15E0, stored as E0 15.
  put16(p + 10, AudioFlags::make(static_cast<std::uint16_t>(length), codec, channels == 2).word);
  put32(p + 12, frame_counter);
  put32(p + 16, sender_clock);
  std::memmove(p + 20, payload.data(), length);
  // Encryption starts right behind the header, so flags, counter and clock (10 bytes) are hidden
  // along with the payload. The header stays readable but is covered by the tag, which goes
  // directly after the payload.
  crypto::seal(lease->key(), client_nonce(lease->sequence()), out.first(kHeaderBytes),
               out.subspan(kHeaderBytes, 10 + length), out.subspan(20 + length).first<kTagBytes>());
  // The 36 bytes are 20 in front of the payload and 16 of tag, so a 480-byte frame makes 516.
  // Bytes of `out` past the returned length are not written and must not be sent.
  return length + kAudioOverhead;
}

std::optional<std::vector<std::uint8_t>> seal_control(link::LinkCrypto& link,
                                                      const control::Control& message) {
  // Room for the header is left in front, so the JSON is sealed where it was written. The label
  // search also runs before the lease, which an install would have to wait for.
  auto datagram = bounded_body(message, kHeaderBytes);
  if (!datagram) return std::nullopt;
  const auto lease = link::take_send(link);
  if (!lease) return std::nullopt;
  auto& d = *datagram;
  // Measured before the buffer grows; afterwards the size would include the tag, which must not be
  // encrypted.
  const std::size_t body = d.size() - kHeaderBytes;
  d.resize(d.size() + kTagBytes);
  // Taken after the resize, which may move the storage and would leave an earlier span dangling.
  const std::span<std::uint8_t> all(d);
  write_header(all.first<kHeaderBytes>(), DatagramType::control, lease->key_id(), lease->sequence());
  crypto::seal(lease->key(), client_nonce(lease->sequence()), all.first(kHeaderBytes),
               all.subspan(kHeaderBytes, body), all.last<kTagBytes>());
  return datagram;
}

// ---- registration ----------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> seal_register(const crypto::Key& connection_key,
                                                       std::span<const std::uint8_t> ticket,
                                                       const control::Control& ping) {
  // The ticket length travels in 16 bits; a longer one would be cut by the cast below and no
  // longer match the ticket.
  if (ticket.size() > 0xFFFF) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> sealed;
  // The copy is made only when there is something to remove. Other messages go to bounded_body()
  // as they are.
  if (const auto* p = std::get_if<control::Ping>(&ping.v); p && (p->cb || !p->jb.empty())) {
    // The registration's ping never carries the playout figures.
    control::Control trimmed{*p};
    auto& t = std::get<control::Ping>(trimmed.v);
    t.cb.reset();
    t.jb.clear();
    sealed = bounded_body(trimmed, 0);
  } else {
    sealed = bounded_body(ping, 0);
  }
  if (!sealed) return std::nullopt;

  // These bytes are authenticated but not returned. register_datagram() writes the same header,
  // length and ticket again, so both calls need the identical ticket or the relay cannot open the
  // body.
  std::vector<std::uint8_t> associated(kHeaderBytes + 2 + ticket.size());
  write_header(std::span<std::uint8_t>(associated).first<kHeaderBytes>(), DatagramType::registration, 0, 0);
  put16(associated.data() + kHeaderBytes, static_cast<std::uint16_t>(ticket.size()));
  std::copy(ticket.begin(), ticket.end(), associated.begin() + kHeaderBytes + 2);

  auto& d = *sealed;
  const std::size_t body = d.size();
  d.resize(body + kTagBytes);
  const std::span<std::uint8_t> all(d);
  crypto::seal(connection_key.view(), kZeroNonce, associated, all.first(body), all.last<kTagBytes>());
  return sealed;
}

std::optional<std::vector<std::uint8_t>> register_datagram(std::uint64_t token,
                                                           std::span<const std::uint8_t> ticket,
                                                           std::span<const std::uint8_t> sealed_body) {
  if (ticket.size() > 0xFFFF) return std::nullopt;
  // The token fills bytes 10 to 17, the ticket length 18 and 19, and the ticket starts at 20. A
  // 100-byte ticket with an 80-byte sealed body makes 200 bytes, the body starting at 120.
  std::vector<std::uint8_t> d(20 + ticket.size() + sealed_body.size());
  write_header(std::span<std::uint8_t>(d).first<kHeaderBytes>(), DatagramType::registration, 0, 0);
  put64(d.data() + 10, token);
  put16(d.data() + 18, static_cast<std::uint16_t>(ticket.size()));
  std::copy(ticket.begin(), ticket.end(), d.begin() + 20);
  std::copy(sealed_body.begin(), sealed_body.end(),
            d.begin() + 20 + static_cast<std::ptrdiff_t>(ticket.size()));
  return d;
}

std::array<std::uint8_t, kChildHeaderBytes> child_register_header(
    std::uint16_t parent_key_id, ChildIndex child, std::span<const std::uint8_t, kSaltBytes> salt) {
  std::array<std::uint8_t, kChildHeaderBytes> h{};
  write_header(std::span(h).first<kHeaderBytes>(), DatagramType::child_registration, 0, 0);
  // Parent key id at 10 and 11, child index at 12 and the salt from 13 to 28 make up the 29 bytes.
  put16(h.data() + 10, parent_key_id);
  h[12] = static_cast<std::uint8_t>(child);
  std::copy(salt.begin(), salt.end(), h.begin() + 13);
  return h;
}

control::Control child_ping(ChildIndex child, std::uint16_t own_id) {
  control::Ping ping;
  // An index other than the metronome is treated as the backing track.
  if (child == ChildIndex::metronome) {
    ping.metronome = true;
  } else {
    ping.pgm = control::Pgm{control::PgmTrack::music, own_id};
  }
  return control::Control{std::move(ping)};
}

std::optional<std::vector<std::uint8_t>> seal_child_register(
    const crypto::Key& child_key, std::span<const std::uint8_t, kChildHeaderBytes> header,
    const control::Control& ping) {
  auto sealed = bounded_body(ping, 0);
  if (!sealed) return std::nullopt;
  auto& d = *sealed;
  const std::size_t body = d.size();
  d.resize(body + kTagBytes);
  const std::span<std::uint8_t> all(d);
  // `header` must be what child_register_header() gives for the parent id, child and salt later
  // passed to child_data_datagram(), since that function rebuilds it for the wire.
  crypto::seal(child_key.view(), kZeroNonce, header, all.first(body), all.last<kTagBytes>());
  return sealed;
}

std::vector<std::uint8_t> child_data_datagram(std::optional<std::uint64_t> token,
                                              std::uint16_t parent_key_id, ChildIndex child,
                                              std::span<const std::uint8_t, kSaltBytes> salt,
                                              std::span<const std::uint8_t> sealed_body) {
  const auto header = child_register_header(parent_key_id, child, salt);
  std::vector<std::uint8_t> d(kChildBodyOffset + sealed_body.size());
  std::copy_n(header.begin(), kHeaderBytes, d.begin());
  // The token sits between the two parts of the authenticated header but is not covered by the
  // tag. The same sealed body can therefore be sent again with a newer token.
  put64(d.data() + 10, token.value_or(0));
  // The remaining 19 header bytes move back by the token's eight, from 10–28 to 18–36, so the body
  // starts at 37.
  std::copy(header.begin() + kHeaderBytes, header.end(), d.begin() + 18);
  std::copy(sealed_body.begin(), sealed_body.end(), d.begin() + kChildBodyOffset);
  return d;
}

crypto::Key derive_child_key(const crypto::Key& link_key,
                             std::span<const std::uint8_t, kSaltBytes> salt, ChildIndex child) {
  // The salt and the link key are first condensed into an intermediate key, from which the child
  // key is then expanded.
  crypto::Hash prk = crypto::hkdf_extract(salt, link_key.view());
  std::array<std::uint8_t, kChildLabel.size() + 1> info{};
  std::copy(kChildLabel.begin(), kChildLabel.end(), info.begin());
  // The index follows the 14 label bytes. It gives the backing track (1) and the metronome (3)
  // different keys even with the same link key and salt.
  info.back() = static_cast<std::uint8_t>(child);
  crypto::Key out;
  (void)crypto::hkdf_expand(prk, info, out.bytes);  // one block: cannot exceed the limit
  // The intermediate key could produce the keys of both children, so it is wiped once it has been
  // used.
  crypto::zeroize(prk);
  return out;
}

// ---- the relay's replies ---------------------------------------------------------------

std::optional<std::uint16_t> read_register_ack(std::span<const std::uint8_t> datagram,
                                               const crypto::Key& pending_key) {
  // The exact size, 10 header bytes, 2 sealed bytes and 16 of tag, is settled first; the fixed
  // indices below rely on it.
  if (datagram.size() != kRegisterAckBytes) return std::nullopt;
  const auto h = read_header(datagram);
  if (!h || h->version != kVersion || h->type != static_cast<std::uint8_t>(DatagramType::register_ack) ||
      h->sequence != 0 || h->key_id == 0)
    return std::nullopt;
  // A copy, because opening decrypts in place and the datagram is read-only here.
  std::array<std::uint8_t, 2> value{datagram[10], datagram[11]};
  if (!crypto::open(pending_key.view(), relay_nonce(0), datagram.first(kHeaderBytes), value,
                    datagram.last<kTagBytes>()))
    return std::nullopt;
  // The id inside the seal must repeat the one in the header; a mismatch is refused even though
  // the tag was good.
  if (detail::le16(value.data()) != h->key_id) return std::nullopt;
  return h->key_id;
}

std::optional<std::uint64_t> read_token_notice(std::span<const std::uint8_t> datagram) {
  // The size test comes first and covers the fixed offsets read here and below, the token's last
  // byte being at 17.
  if (datagram.size() != kTokenNoticeBytes || !has_magic(datagram) || datagram[2] != kVersion ||
      datagram[3] != static_cast<std::uint8_t>(DatagramType::token_notice))
    return std::nullopt;
  return le64(datagram.data() + 10);
}

std::optional<std::uint16_t> read_unknown_link_notice(std::span<const std::uint8_t> datagram) {
  // Six bytes are fewer than a full header, so read_header() would refuse this notice; its fields
  // are checked one by one instead.
  if (datagram.size() != kUnknownLinkNoticeBytes || !has_magic(datagram) ||
      datagram[2] != kVersion ||
      datagram[3] != static_cast<std::uint8_t>(DatagramType::unknown_link_notice))
    return std::nullopt;
  return detail::le16(datagram.data() + 4);
}

std::optional<std::uint8_t> read_version_notice(std::span<const std::uint8_t> datagram) {
  // The version byte carries the mark 255 instead of a protocol version, and the byte that
  // otherwise holds the type carries the version the relay requires.
  if (datagram.size() != kVersionNoticeBytes || !has_magic(datagram) ||
      datagram[2] != kVersionNoticeMark)
    return std::nullopt;
  return datagram[3];
}

std::optional<control::Control> read_refusal(std::span<const std::uint8_t> datagram,
                                             const crypto::Key& pending_key) {
  // Longer datagrams never reach the session (they are dropped on receipt).
  if (datagram.size() < kMinSealedBytes || datagram.size() > kMaxControlBody) return std::nullopt;
  const auto h = read_header(datagram);
  // Key id 0 is also what makes classify() leave such a datagram unopened instead of sending it to
  // the link's key.
  if (!h || h->version != kVersion || h->type != static_cast<std::uint8_t>(DatagramType::control) ||
      h->key_id != 0)
    return std::nullopt;
  // At least 26 bytes are certain here, so the range cannot run backwards; a datagram of exactly
  // that size gives an empty body.
  std::vector<std::uint8_t> body(datagram.begin() + kHeaderBytes, datagram.end() - kTagBytes);
  // The nonce follows the sequence in the header, whereas an acknowledgement must use sequence 0.
  if (!crypto::open(pending_key.view(), relay_nonce(h->sequence), datagram.first(kHeaderBytes), body,
                    datagram.last<kTagBytes>()))
    return std::nullopt;
  auto message = control::read_json(body);
  // Done before the result is looked at, so the plaintext is wiped when parsing fails as well.
  crypto::zeroize(body);
  if (!message) return std::nullopt;
  if (std::holds_alternative<control::Refused>(message->v)) return std::move(*message);
  // A close for another reason does not answer the registration and gives none, although it opened
  // correctly.
  if (const auto* closed = std::get_if<control::Closed>(&message->v);
      closed && closed->why == control::CloseReason::listen_stopped)
    return std::move(*message);
  return std::nullopt;
}

// ---- receiving -------------------------------------------------------------------------

Arrival classify(std::span<const std::uint8_t> datagram) {
  // Asks for a full header but not for a tag: a 12-byte datagram with valid fields counts as
  // sealed, and it is link::open() that refuses it.
  if (datagram.size() >= kHeaderBytes && has_magic(datagram) && datagram[2] == kVersion &&
      datagram[3] <= static_cast<std::uint8_t>(DatagramType::control) &&
      detail::le16(datagram.data() + 4) != 0)
    return Arrival::sealed;
  // A datagram of 1226 bytes is still kept for the session; one of 1227 is dropped.
  return datagram.size() <= kMaxControlBody ? Arrival::unopened : Arrival::dropped;
}

Received receive(link::LinkCrypto& link, std::span<std::uint8_t> datagram) {
  switch (classify(datagram)) {
    case Arrival::sealed: {
      // Decrypts inside the caller's buffer, and the returned bytes point into it. They must be
      // used before the buffer takes the next datagram.
      const auto opened = link::open(link, datagram);
      if (!opened) return {Received::Kind::refused, {}};
      if (opened->type == static_cast<std::uint8_t>(DatagramType::audio))
        return {Received::Kind::audio, opened->payload};
      // Applies to control bodies only, as audio returned above. By this point the sequence is
      // already recorded, so the same datagram sent again comes back as refused.
      if (opened->payload.size() > kMaxControlBody) return {Received::Kind::dropped, {}};
      return {Received::Kind::control, opened->payload};
    }
    case Arrival::unopened:
      return {Received::Kind::unopened, datagram};
    case Arrival::dropped:
      break;
  }
  return {Received::Kind::dropped, {}};
}

// ---- room codes ------------------------------------------------------------------------

std::expected<RoomCode, std::string> parse_room_code(std::string_view input) {
  std::string up(text::trim(input));
  // Changes ASCII letters only. The bytes of longer UTF-8 characters are all 0x80 or higher, so
  // they pass through unharmed.
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Counts characters, not bytes: six Chinese characters take 18 bytes, pass this test and are
  // then reported by the alphabet check.
  if (text::scalar_count(up) != 6)
    return std::unexpected("房間代碼要剛好 6 個字元,收到「" + shown(up) + "」");
  for (std::size_t pos = 0; pos < up.size();) {
    // Remembers where the character starts, so the message can quote all its bytes after
    // next_scalar() has moved `pos` on.
    const std::size_t at = pos;
    const char32_t c = text::next_scalar(up, pos);
    // The range test must come first: the cast keeps only the low byte, and U+0141 would turn into
    // 0x41 and pass as "A".
    if (c >= 0x80 || kRoomCodeAlphabet.find(static_cast<char>(c)) == std::string_view::npos)
      return std::unexpected("房間代碼裡有不能用的字元「" + shown(std::string_view(up).substr(at, pos - at)) +
                             "」(不用 0、O、1、I)");
  }
  RoomCode code;
  std::copy_n(up.begin(), 6, code.bytes.begin());  // six ASCII symbols, so six bytes
  return code;
}

std::expected<RoomCode, std::uint32_t> random_room_code() {
  std::array<std::uint8_t, 6> r{};
  if (auto filled = random::fill(r); !filled) return std::unexpected(filled.error());
  RoomCode code;
  // The alphabet has 32 symbols, so the low five bits always give a valid index, and each symbol
  // matches 8 of the 256 byte values, which keeps them equally likely. Byte 0x29 gives index 9,
  // "K".
  for (std::size_t i = 0; i < r.size(); ++i) code.bytes[i] = kRoomCodeAlphabet[r[i] & 0x1Fu];
  return code;
}

void push_room_code(const RoomCode& code, std::string& out) {
  // The six characters have no terminating zero, so the length has to be passed along.
  out.append(code.bytes.data(), code.bytes.size());
}

}  // namespace vt::packet
