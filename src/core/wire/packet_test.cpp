/*
 * Checks the datagrams that a client builds, seals, opens and reads, down to single bytes. Small
 * helpers play the relay: they open what the client sealed and seal what the client will receive,
 * so both directions run without a network. Expected bytes are mostly written as hex literals,
 * which pins field order and little-endian storage independently of the code under test. Sealing
 * depends on a LinkCrypto that holds a key and a send counter, so a key must be installed before a
 * seal can succeed. The later groups cover bundles, notices, registration, child links, room codes
 * and the cutting of long ping labels.
 */
#include "core/wire/packet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json/text.h"
#include "platform/random.h"

namespace vt::packet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives a repeatable 32-byte test key of consecutive byte values starting at three times the seed.
// Seed 1 yields 3, 4, ..., 34 and seed 0 yields 0 to 31, so different small seeds give different
// keys.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return k;
}

// Reads two digits per byte. The loop condition leaves out a single digit at the end, and
// std::stoi throws when a pair does not start with a hex digit, so a mistyped literal tends to
// show up at once.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Neither this reader nor the 16-bit one below checks a bound; the caller must know that the bytes
// from the offset onwards exist.
std::uint32_t le32_at(const Bytes& d, std::size_t at) { return detail::le32(d.data() + at); }
std::uint16_t le16_at(const Bytes& d, std::size_t at) { return detail::le16(d.data() + at); }

// What the relay does with a client's link datagram: client nonce, header as associated data.
std::optional<Bytes> open_as_relay(std::span<const std::uint8_t, 32> key, Bytes d) {
  // Short input has to leave here, because d.size() - 26 below is unsigned and would wrap to a
  // huge length.
  if (d.size() < kMinSealedBytes) return std::nullopt;
  std::span<std::uint8_t> all(d);
  const std::uint32_t seq = le32_at(d, 6);
  // The 26 bytes taken off are the 10-byte header and the 16-byte tag. Opening decrypts in place,
  // which is why the datagram is taken by value: the caller's bytes stay sealed and can be
  // compared or opened again.
  if (!crypto::open(key, client_nonce(seq), all.first(10), all.subspan(10, d.size() - 26),
                    all.last<16>()))
    return std::nullopt;
  return Bytes(d.begin() + 10, d.end() - 16);
}

// A datagram as the relay seals it towards the client.
Bytes relay_datagram(std::span<const std::uint8_t, 32> key, DatagramType type, std::uint16_t key_id,
                     std::uint32_t seq, const Bytes& body) {
  Bytes d(kHeaderBytes + body.size() + kTagBytes);
  std::span<std::uint8_t> all(d);
  // The header must be complete before sealing, since its ten bytes go into the tag as associated
  // data. Changing one of them afterwards makes the opening fail, which some tests do on purpose.
  write_header(all.first<10>(), type, key_id, seq);
  std::copy(body.begin(), body.end(), d.begin() + 10);
  crypto::seal(key, relay_nonce(seq), all.first(10), all.subspan(10, body.size()), all.last<16>());
  return d;
}

// Fixture for tests that need a link ready to seal. GoogleTest builds a new object for each test,
// so the send counter starts at 1 and no received sequence carries over from another test.
struct KeyedLink : ::testing::Test {
  link::LinkCrypto link;
  std::array<std::uint8_t, 32> key = key_bytes(1);
  // The two bytes differ, so an id written in the wrong byte order would not compare equal.
  static constexpr std::uint16_t kId = 0x0203;
  void SetUp() override { ASSERT_TRUE(link::install_key(link, kId, key).has_value()); }
};

// ---- header and nonces -----------------------------------------------------------------

TEST(Packet, HeaderLayoutAndNonces) {
  // Every field has distinct bytes, so the literal shows the layout: magic 56 54, version 06, type
  // 06, then 0xA1B2 as b2 a1 and 0x01020304 as 04 03 02 01.
  std::array<std::uint8_t, 10> h{};
  write_header(h, DatagramType::child_registration, 0xA1B2, 0x01020304);
  EXPECT_EQ(Bytes(h.begin(), h.end()), hex("56540606b2a104030201"));
  auto read = read_header(h);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 6);
  EXPECT_EQ(read->type, 6);
  EXPECT_EQ(read->key_id, 0xA1B2);
  EXPECT_EQ(read->sequence, 0x01020304u);
  // Nine bytes are one short of a header, so reading gives no value instead of a partly filled
  // header.
  EXPECT_FALSE(read_header(std::span(h).first(9)));
  h[1] = 'X';
  EXPECT_FALSE(read_header(h));

  // The sequence sits little-endian in the last four of twelve bytes, and the first byte tells the
  // directions apart: 0 for the client, 1 for the relay. Without that byte, both sides would use
  // the same nonce under the shared key whenever their sequence numbers met.
  const auto c = client_nonce(0x0A0B0C0D), r = relay_nonce(0x0A0B0C0D);
  EXPECT_EQ(Bytes(c.begin(), c.end()), hex("00000000000000000d0c0b0a"));
  EXPECT_EQ(Bytes(r.begin(), r.end()), hex("01000000000000000d0c0b0a"));
}

// ---- audio sealing ---------------------------------------------------------------------

TEST(Packet, SealAudioWithoutKeyGivesNothingAndLeavesTheCounter) {
  link::LinkCrypto link;
  std::array<std::uint8_t, kMaxAudioDatagram> out{};
  const Bytes payload(20, 1);
  // With no key the call returns 0 and takes no sequence number, so the numbering still starts at
  // 1 once a key arrives. A refusal on a keyed link behaves differently, see SealAudioRefusals.
  EXPECT_EQ(seal_audio(link, 1, 2, AudioCodec::opus, 1, payload, out), 0u);
  EXPECT_EQ(link::send_counter(link), 1u);
  const auto key = key_bytes(4);
  ASSERT_TRUE(link::install_key(link, 9, key).has_value());
  // 20 payload bytes plus 10 of header, 10 of sealed audio fields and 16 of tag make 56.
  ASSERT_EQ(seal_audio(link, 1, 2, AudioCodec::opus, 1, payload, out), 56u);
  EXPECT_EQ(le32_at(Bytes(out.begin(), out.end()), 6), 1u) << "first sealed datagram is sequence 1";
}

TEST_F(KeyedLink, SealAudioLayoutOpensAtTheRelay) {
  std::array<std::uint8_t, kMaxAudioDatagram> out{};
  Bytes payload(26);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // The length is 26 + 36 = 62. Of the 36 added bytes, only the 10-byte header travels in the
  // clear; flags and the two 32-bit values are encrypted together with the payload.
  const std::size_t n = seal_audio(link, 0xDEADBEEF, 0x01020304, AudioCodec::opus, 2, payload, out);
  ASSERT_EQ(n, 62u);
  const Bytes d(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), hex("56540600"));
  EXPECT_EQ(le16_at(d, 4), kId);
  EXPECT_EQ(le32_at(d, 6), 1u);
  auto plain = open_as_relay(key, d);
  ASSERT_TRUE(plain);
  // The flags word packs the payload length into bits 0 to 9, the codec into bits 10 and 11 and
  // stereo into bit 12. Here that is 26 + 1024 + 4096 = 5146.
  EXPECT_EQ(le16_at(*plain, 0), 26u | (1u << 10) | (1u << 12));
  EXPECT_EQ(le32_at(*plain, 2), 0xDEADBEEFu);
  EXPECT_EQ(le32_at(*plain, 6), 0x01020304u);
  EXPECT_EQ(Bytes(plain->begin() + 10, plain->end()), payload);
}

// Walks the edges of what may be sealed: 1 to 512 payload bytes, one or two channels, a defined
// codec, and for PCM a whole number of 16-bit frames. A stereo frame takes 4 bytes, so 6 bytes are
// refused and 8 are accepted; mono needs an even length.
TEST_F(KeyedLink, SealAudioRefusals) {
  struct Case {
    const char* name;
    AudioCodec codec;
    unsigned channels;
    std::size_t length;
    std::size_t want;  // datagram length, 0 when refused
    bool stereo_bit;
  };
  // Accepted rows expect the payload length plus 36, for example 512 + 36 = 548 and 8 + 36 = 44.
  const Case cases[] = {
      {"512 bytes", AudioCodec::opus, 1, 512, 548, false},
      {"513 bytes", AudioCodec::opus, 1, 513, 0, false},
      {"empty", AudioCodec::opus, 1, 0, 0, false},
      {"one byte", AudioCodec::opus, 1, 1, 37, false},
      {"pcm stereo 6 bytes", AudioCodec::pcm16, 2, 6, 0, false},
      {"pcm stereo 8 bytes", AudioCodec::pcm16, 2, 8, 44, true},
      {"pcm mono odd", AudioCodec::pcm16, 1, 3, 0, false},
      {"pcm mono 512", AudioCodec::pcm16, 1, 512, 548, false},
      {"three channels", AudioCodec::opus, 3, 10, 0, false},
      {"no channel", AudioCodec::pcm16, 0, 10, 0, false},
      {"undefined codec", static_cast<AudioCodec>(2), 1, 10, 0, false},
  };
  // The link is shared by all rows, so the expected counter runs on from row to row and the table
  // order does not matter for it.
  std::uint64_t expected_counter = 1;
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMaxAudioDatagram> out{};
    const Bytes payload(c.length, 0x55);
    const std::size_t n = seal_audio(link, 1, 2, c.codec, c.channels, payload, out);
    EXPECT_EQ(n, c.want) << c.name;
    ++expected_counter;  // refused or not, the number is used up
    EXPECT_EQ(link::send_counter(link), expected_counter) << c.name;
    if (n != 0) {
      auto plain = open_as_relay(key, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)));
      ASSERT_TRUE(plain) << c.name;
      const AudioFlags flags{le16_at(*plain, 0)};
      EXPECT_EQ(flags.length(), c.length) << c.name;
      EXPECT_EQ(flags.stereo(), c.stereo_bit) << c.name;
      EXPECT_EQ(flags.codec_bits(), static_cast<unsigned>(c.codec)) << c.name;
    }
  }
}

TEST_F(KeyedLink, SealAudioStopsAtTheEndOfTheSequenceSpace) {
  std::array<std::uint8_t, kMaxAudioDatagram> out{};
  const Bytes payload(10, 1);
  // The next call uses 0xFFFFFFFE, the last number that audio may carry, and moves the counter to
  // 0xFFFFFFFF. The three calls after it are refused yet still count, ending at 0xFFFFFFFF + 3.
  // The counter is wider than 32 bits, so it goes past the limit instead of wrapping to numbers
  // already used with this key.
  link::set_send_counter_for_testing(link, 0xFFFFFFFEu);
  EXPECT_EQ(seal_audio(link, 0, 0, AudioCodec::opus, 1, payload, out), 46u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seal_audio(link, 0, 0, AudioCodec::opus, 1, payload, out), 0u);
  EXPECT_EQ(link::send_counter(link), 0xFFFFFFFFull + 3);
  // A new key restarts the numbering at 1. That is sound because a nonce only has to be unique
  // under one key.
  ASSERT_TRUE(link::install_key(link, 5, key_bytes(5)).has_value());
  ASSERT_EQ(seal_audio(link, 0, 0, AudioCodec::opus, 1, payload, out), 46u);
  EXPECT_EQ(le32_at(Bytes(out.begin(), out.end()), 6), 1u);
}

// ---- bundles ---------------------------------------------------------------------------

struct EntrySpec {
  std::uint16_t flags;
  std::uint32_t counter;
  std::uint16_t source;
  std::size_t payload;  // bytes actually present (may differ from the flags' length)
};

// Builds the plaintext of a relay bundle: a 4-byte timestamp, then for each entry 12 bytes of
// flags, frame counter, source id and sender clock, followed by the payload. Fields are written
// byte by byte, so the result does not depend on the byte order of the machine.
Bytes bundle(std::uint32_t timestamp, const std::vector<EntrySpec>& entries) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  // The fill value runs on across entries, so payload bytes reveal which entry they came from: a
  // first payload of 4 bytes holds 1 to 4 and the next one starts at 5.
  std::uint8_t fill = 1;
  for (const auto& e : entries) {
    const std::size_t at = b.size();
    b.resize(at + 12);
    b[at] = static_cast<std::uint8_t>(e.flags);
    b[at + 1] = static_cast<std::uint8_t>(e.flags >> 8);
    for (int i = 0; i < 4; ++i) b[at + 2 + i] = static_cast<std::uint8_t>(e.counter >> (8 * i));
    b[at + 6] = static_cast<std::uint8_t>(e.source);
    b[at + 7] = static_cast<std::uint8_t>(e.source >> 8);
    // The clock is derived from the counter but offset by 0xEE000000, so a reader that mixed up
    // the two fields would return a visibly different number.
    for (int i = 0; i < 4; ++i) b[at + 8 + i] = static_cast<std::uint8_t>((0xEE000000u + e.counter) >> (8 * i));  // sender clock
    for (std::size_t i = 0; i < e.payload; ++i) b.push_back(fill++);
  }
  return b;
}

// Packs a flags word; flags(2, 1, false, true) gives 2 + 0x400 + 0x2000 = 0x2402. The length is
// not masked, so values above 1023 would spill into the codec bits.
std::uint16_t flags(std::uint16_t length, unsigned codec, bool stereo = false, bool own = false) {
  return static_cast<std::uint16_t>(length | (codec << 10) | (stereo ? 1u << 12 : 0u) |
                                    (own ? 1u << 13 : 0u));
}

// Reduces a walk to the source ids in the order they were delivered. The bundle's timestamp is the
// return value of the walk, and is passed out only if the caller gives a place for it.
std::vector<std::uint16_t> walked_sources(const Bytes& b, bool hear_self,
                                          std::optional<std::uint32_t>* timestamp = nullptr) {
  std::vector<std::uint16_t> out;
  auto ts = walk_bundle(b, hear_self, [&](const BundleEntry& e) { out.push_back(e.source_id); });
  if (timestamp) *timestamp = ts;
  return out;
}

// Separates two outcomes for an entry that is not delivered. One with an unusable codec, length or
// ownership is stepped over by its declared length and the walk continues, while one that claims
// more bytes than remain ends the walk.
TEST(Packet, BundleWalkSkipRules) {
  struct Case {
    const char* name;
    std::vector<EntrySpec> entries;
    bool hear_self;
    std::vector<std::uint16_t> delivered;
    std::size_t trailing = 0;  // extra bytes after the entries
  };
  // In the third row the last entry declares 9 bytes and only 8 follow, so source 11 is lost but
  // source 10 has already been delivered. The row with 11 trailing bytes stops because an entry
  // header needs 12.
  const std::vector<Case> cases = {
      {"no entry", {}, false, {}},
      {"one opus entry", {{flags(3, 1), 1, 10, 3}}, false, {10}},
      {"last entry declares more than remains", {{flags(3, 1), 1, 10, 3}, {flags(9, 1), 1, 11, 8}}, false, {10}},
      {"codec 3 skipped, walk continues", {{flags(2, 3), 1, 10, 2}, {flags(2, 1), 1, 11, 2}}, false, {11}},
      {"codec 2 skipped", {{flags(2, 2), 1, 10, 2}, {flags(2, 1), 1, 11, 2}}, false, {11}},
      {"empty payload skipped", {{flags(0, 1), 1, 10, 0}, {flags(1, 1), 1, 11, 1}}, false, {11}},
      {"pcm odd length skipped", {{flags(3, 0), 1, 10, 3}, {flags(4, 0), 1, 11, 4}}, false, {11}},
      {"pcm stereo 6 bytes skipped", {{flags(6, 0, true), 1, 10, 6}, {flags(8, 0, true), 1, 11, 8}}, false, {11}},
      {"own stream without hear-self", {{flags(2, 1, false, true), 1, 10, 2}, {flags(2, 1), 1, 11, 2}}, false, {11}},
      {"own stream with hear-self", {{flags(2, 1, false, true), 1, 10, 2}, {flags(2, 1), 1, 11, 2}}, true, {10, 11}},
      {"bits 14 and 15 ignored", {{static_cast<std::uint16_t>(flags(2, 1) | 0xC000), 1, 10, 2}}, false, {10}},
      {"fewer than 12 bytes left over", {{flags(2, 1), 1, 10, 2}}, false, {10}, 11},
      {"1023-byte entry", {{flags(1023, 1), 1, 10, 1023}}, false, {10}},
  };
  for (const auto& c : cases) {
    Bytes b = bundle(0xCAFEF00D, c.entries);
    b.resize(b.size() + c.trailing, 0x7F);
    std::optional<std::uint32_t> ts;
    EXPECT_EQ(walked_sources(b, c.hear_self, &ts), c.delivered) << c.name;
    // The timestamp is expected in every row, including those with no entry or a broken last one:
    // once four bytes are present it is returned whatever happens to the entries.
    EXPECT_EQ(ts, 0xCAFEF00Du) << c.name;
  }
}

TEST(Packet, BundleWalkDeliversEveryField) {
  Bytes b = bundle(7, {{flags(4, 0, true), 0x11223344, 0xBEEF, 4}, {flags(3, 1, false, true), 9, 1, 3}});
  // Entries are copied into this vector, but their payloads still point into b, so b has to stay
  // alive and unchanged until the checks are done.
  std::vector<BundleEntry> got;
  auto ts = walk_bundle(b, true, [&](const BundleEntry& e) { got.push_back(e); });
  ASSERT_EQ(ts, 7u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source_id, 0xBEEF);
  EXPECT_EQ(got[0].frame_counter, 0x11223344u);
  EXPECT_EQ(got[0].sender_clock, 0xEE000000u + 0x11223344u);
  EXPECT_EQ(got[1].sender_clock, 0xEE000009u);
  EXPECT_EQ(got[0].codec, AudioCodec::pcm16);
  EXPECT_EQ(got[0].channels, 2);
  EXPECT_FALSE(got[0].own_stream);
  EXPECT_EQ(Bytes(got[0].payload.begin(), got[0].payload.end()), (Bytes{1, 2, 3, 4}));
  // Offset 16 is the 4-byte timestamp plus the first 12-byte entry header.
  EXPECT_EQ(got[0].payload.data(), b.data() + 16) << "a view into the plaintext, no copy";
  EXPECT_EQ(got[1].codec, AudioCodec::opus);
  EXPECT_EQ(got[1].channels, 1);
  EXPECT_TRUE(got[1].own_stream);
  EXPECT_EQ(Bytes(got[1].payload.begin(), got[1].payload.end()), (Bytes{5, 6, 7}));
}

TEST(Packet, BundleShorterThanFourBytesIsDropped) {
  for (std::size_t len = 0; len < 4; ++len) {
    Bytes b(len, 1);
    bool called = false;
    EXPECT_FALSE(walk_bundle(b, true, [&](const BundleEntry&) { called = true; })) << len;
    EXPECT_FALSE(called);
  }
  // Four zero bytes are a valid bundle without entries. The result holds the timestamp 0, which is
  // not the same as the empty result for shorter input.
  EXPECT_EQ(walk_bundle(Bytes(4, 0), true, [](const BundleEntry&) {}), 0u);
}

// ---- classification and receiving ------------------------------------------------------

TEST(Packet, ClassifyTellsSealedFromUnopened) {
  // Makes a datagram of the given length, with zeros after the sixth byte. The copy is cut to the
  // length, so a 4-byte datagram gets just magic, version and type.
  auto dg = [](std::size_t len, std::uint8_t version, std::uint8_t type, std::uint16_t key_id) {
    Bytes d(len, 0);
    const std::uint8_t head[] = {'V', 'T', version, type, static_cast<std::uint8_t>(key_id),
                                 static_cast<std::uint8_t>(key_id >> 8)};
    std::copy_n(head, std::min(len, sizeof head), d.begin());
    return d;
  };
  struct Case {
    const char* name;
    Bytes d;
    Arrival want;
  };
  Bytes foreign = dg(30, 6, 0, 5);
  foreign[0] = 'X';
  // An arrival counts as sealed when it has a full 10-byte header, the right magic, version 6,
  // type 0 or 1 and a non-zero key id; size plays no further part, as the 10-byte and 2000-byte
  // rows show. What does not qualify is passed on unopened up to 1226 bytes and dropped beyond
  // that.
  const std::vector<Case> cases = {
      {"audio", dg(62, 6, 0, 5), Arrival::sealed},
      {"control", dg(40, 6, 1, 5), Arrival::sealed},
      {"sealed of 10 bytes", dg(10, 6, 1, 5), Arrival::sealed},
      {"sealed beyond 1226 bytes", dg(2000, 6, 0, 5), Arrival::sealed},
      {"control with key id 0", dg(40, 6, 1, 0), Arrival::unopened},
      {"acknowledgement", dg(28, 6, 3, 5), Arrival::unopened},
      {"type 6", dg(28, 6, 6, 5), Arrival::unopened},
      {"other version", dg(40, 7, 0, 5), Arrival::unopened},
      {"version notice", dg(4, 255, 7, 0), Arrival::unopened},
      {"9 bytes", dg(9, 6, 0, 5), Arrival::unopened},
      {"empty", Bytes{}, Arrival::unopened},
      {"other magic", foreign, Arrival::unopened},
      {"unopened of 1226 bytes", dg(1226, 6, 1, 0), Arrival::unopened},
      {"unopened of 1227 bytes", dg(1227, 6, 1, 0), Arrival::dropped},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.d), c.want) << c.name;
}

// Runs datagrams through one link in sequence, so the later refusals rest on what the loop has
// already made the link accept.
TEST_F(KeyedLink, ReceiveOpensAndBoundsControlBodies) {
  struct Case {
    const char* name;
    DatagramType type;
    std::size_t body;
    Received::Kind want;
  };
  // The size limit concerns the opened control body, not the datagram: 1226 body bytes make a
  // datagram of 1252 and pass. An audio bundle is not held to it.
  const Case cases[] = {
      {"control of 1226 bytes", DatagramType::control, 1226, Received::Kind::control},
      {"control of 1227 bytes", DatagramType::control, 1227, Received::Kind::dropped},
      {"audio bundle", DatagramType::audio, 100, Received::Kind::audio},
      {"audio bundle beyond 1226", DatagramType::audio, 1500, Received::Kind::audio},
  };
  std::uint32_t seq = 1;
  for (const auto& c : cases) {
    Bytes d = relay_datagram(key, c.type, kId, seq++, Bytes(c.body, '1'));
    auto r = receive(link, d);
    EXPECT_EQ(r.kind, c.want) << c.name;
    if (c.want == Received::Kind::control || c.want == Received::Kind::audio) {
      EXPECT_EQ(r.bytes.size(), c.body) << c.name;
      // The plaintext is a view that starts right after the 10-byte header inside d, so it is
      // valid only as long as d is, and the datagram no longer holds its ciphertext.
      EXPECT_EQ(r.bytes.data(), d.data() + 10) << c.name;
      EXPECT_EQ(r.bytes[0], '1') << c.name;
    }
  }
  // Sequence 1 was taken by the first row. The new type and body carry a correct tag, so it is the
  // repeated number that gets this one refused.
  Bytes replayed = relay_datagram(key, DatagramType::audio, kId, 1, Bytes(8, 0));
  EXPECT_EQ(receive(link, replayed).kind, Received::Kind::refused);
  // Sequence 50 has not been seen before, which leaves the unknown key id as the reason for the
  // refusal.
  Bytes stranger = relay_datagram(key, DatagramType::audio, kId + 1, 50, Bytes(8, 0));
  EXPECT_EQ(receive(link, stranger).kind, Received::Kind::refused);
  Bytes notice = hex("565406050302");
  auto r = receive(link, notice);
  EXPECT_EQ(r.kind, Received::Kind::unopened);
  // An unopened arrival is handed over whole, header included, because the notice readers check
  // magic, version, type and length themselves.
  EXPECT_EQ(r.bytes.size(), 6u);
  Bytes huge(1227, 0);
  EXPECT_EQ(receive(link, huge).kind, Received::Kind::dropped);
}

// ---- notices ---------------------------------------------------------------------------

TEST(Packet, NoticesAreReadByExactLengthMagicVersionAndType) {
  const Bytes token = hex("5654060400000000000088776655443322110f");  // 19 bytes
  // The token fills bytes 10 to 17, little-endian, so 88 77 ... 11 reads as 0x1122334455667788.
  // The notice must be exactly 18 bytes; one more or one fewer gives no value.
  const Bytes token18(token.begin(), token.end() - 1);
  EXPECT_EQ(read_token_notice(token18), 0x1122334455667788u);
  EXPECT_FALSE(read_token_notice(token)) << "19 bytes";
  EXPECT_FALSE(read_token_notice(Bytes(token.begin(), token.end() - 2))) << "17 bytes";
  Bytes wrong_type = token18;
  wrong_type[3] = 5;
  EXPECT_FALSE(read_token_notice(wrong_type));
  Bytes wrong_version = token18;
  wrong_version[2] = 7;
  EXPECT_FALSE(read_token_notice(wrong_version));

  EXPECT_EQ(read_unknown_link_notice(hex("565406053412")), 0x1234);
  EXPECT_FALSE(read_unknown_link_notice(hex("56540605341200"))) << "7 bytes";
  EXPECT_FALSE(read_unknown_link_notice(hex("565406043412")));
  EXPECT_FALSE(read_unknown_link_notice(hex("575406053412")));

  // In this notice the version byte is ff and the fourth byte, which holds the type elsewhere, is
  // the value returned. Both 7 and 6 are therefore accepted, while 06 in the version byte is not.
  EXPECT_EQ(read_version_notice(hex("5654ff07")), 7);
  EXPECT_EQ(read_version_notice(hex("5654ff06")), 6);
  EXPECT_FALSE(read_version_notice(hex("5654ff0700")));
  EXPECT_FALSE(read_version_notice(hex("56540607")));
}

// An acknowledgement is 10 + 2 + 16 = 28 bytes and carries the key id twice, in the clear header
// and in the sealed body. It is accepted only when both agree, the id is not 0, the sequence is 0
// and the tag opens with the pending key.
TEST(Packet, RegisterAckChecks) {
  const crypto::Key pending(key_bytes(7));
  // Takes the two copies of the id separately, so a row can make them disagree while the tag stays
  // valid.
  auto ack = [&](std::uint16_t header_id, std::uint32_t seq, std::uint16_t sealed_id) {
    const Bytes body = {static_cast<std::uint8_t>(sealed_id), static_cast<std::uint8_t>(sealed_id >> 8)};
    return relay_datagram(pending.view(), DatagramType::register_ack, header_id, seq, body);
  };
  struct Case {
    const char* name;
    Bytes d;
    std::optional<std::uint16_t> want;
  };
  Bytes longer = ack(42, 0, 42);
  longer.push_back(0);
  Bytes tampered = ack(42, 0, 42);
  // Index 27 is the last byte of the tag, so flipping one bit there leaves header and body intact.
  tampered[27] ^= 1;
  Bytes wrong_type = ack(42, 0, 42);
  wrong_type[3] = 1;
  const std::vector<Case> cases = {
      {"valid", ack(42, 0, 42), 42},
      {"29 bytes", longer, std::nullopt},
      {"sequence 1", ack(42, 1, 42), std::nullopt},
      {"key id 0", ack(0, 0, 0), std::nullopt},
      {"sealed value differs", ack(42, 0, 43), std::nullopt},
      {"tag fails", tampered, std::nullopt},
      {"not type 3", wrong_type, std::nullopt},
      {"other key", relay_datagram(key_bytes(8), DatagramType::register_ack, 42, 0, {42, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Guards the table itself: a row of some other size would be turned away for its length and
    // not for the reason it names.
    ASSERT_TRUE(c.d.size() == 28 || c.d.size() == 29) << c.name;
    EXPECT_EQ(read_register_ack(c.d, pending), c.want) << c.name;
  }
}

// ---- child links -----------------------------------------------------------------------

TEST(Packet, ChildHeaderAndDatagramLayout) {
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xC0 + i);
  // The header is 10 fixed bytes, the key id, the child index and the 16-byte salt, 29 in total.
  // It has no token field, since it serves as associated data and the token is not covered by the
  // tag.
  const auto h = child_register_header(0x0A0B, ChildIndex::metronome, salt);
  EXPECT_EQ(Bytes(h.begin(), h.end()),
            hex("56540606000000000000" "0b0a" "03" "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"));
  const Bytes sealed = {1, 2, 3};
  // The datagram is the same header with 8 token bytes inserted at offset 10, so key id, index and
  // salt move to offsets 18 to 36 and the sealed part starts at 37.
  const Bytes with_token = child_data_datagram(0x0102030405060708u, 0x0A0B, ChildIndex::metronome, salt, sealed);
  EXPECT_EQ(with_token, hex("56540606000000000000" "0807060504030201" "0b0a" "03"
                            "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf" "010203"));
  // A missing token is written as eight zero bytes, not left out, so the offsets that follow stay
  // the same.
  const Bytes without = child_data_datagram(std::nullopt, 0x0A0B, ChildIndex::metronome, salt, sealed);
  EXPECT_EQ(Bytes(without.begin() + 10, without.begin() + 18), Bytes(8, 0));
  EXPECT_EQ(Bytes(without.begin() + 18, without.end()), Bytes(with_token.begin() + 18, with_token.end()));
}

TEST(Packet, ChildKeyDerivation) {
  const crypto::Key link_key(key_bytes(0));  // 0, 1, ..., 31
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0xA0 + i);
  // HKDF-SHA256 computed outside this code base for these inputs and the 14-byte label.
  const crypto::Key backing = derive_child_key(link_key, salt, ChildIndex::backing_track);
  const crypto::Key metronome = derive_child_key(link_key, salt, ChildIndex::metronome);
  EXPECT_EQ(Bytes(backing.bytes.begin(), backing.bytes.end()),
            hex("72d47b95cd201e6f456c4314e741a0a6c894c946cf88d5c8ada9e774255816e0"));
  EXPECT_EQ(Bytes(metronome.bytes.begin(), metronome.bytes.end()),
            hex("ab7621f38047cd399f9162a467622fc7fd62db8045651e5fe61873c743364a9d"));
  // The two steps written out: PRK = HMAC(salt, key); key = HMAC(PRK, label | index | 1).
  const crypto::Hash prk = crypto::hmac_sha256(salt, link_key.view());
  // The 3 is the metronome's index and the 1 is the HKDF block counter. A single SHA-256 output
  // already fills the 32-byte key, so no second block is needed.
  Bytes info = bytes_of(kChildLabel);
  info.push_back(3);
  info.push_back(1);
  EXPECT_EQ(crypto::hmac_sha256(prk, info), metronome.bytes);

  // One flipped bit in the last salt byte must change the key, which shows that the salt is used
  // to its end.
  Salt other = salt;
  other[15] ^= 1;
  EXPECT_NE(derive_child_key(link_key, other, ChildIndex::metronome), metronome);
}

// ---- room codes ------------------------------------------------------------------------

TEST(Packet, ParseRoomCode) {
  const std::string length_msg = "房間代碼要剛好 6 個字元,收到「";
  const std::string char_msg = "房間代碼裡有不能用的字元「";
  const std::string char_tail = "」(不用 0、O、1、I)";
  struct Case {
    const char* name;
    std::string in;
    std::string code;   // empty: refused
    std::string error;  // message when refused
  };
  // Length is counted in characters, not bytes: "ABC練23" takes 8 bytes but passes the length
  // check. An invalid byte counts as one character too. Literals are split after a hex escape
  // where the next letters are hex digits, because the compiler would otherwise read them as part
  // of the escape.
  const std::vector<Case> cases = {
      {"blanks around lower case", "  abc234\t", "ABC234", ""},
      {"wide blanks around", "\xE3\x80\x80" "abc234" "\xC2\xA0", "ABC234", ""},
      {"every symbol kind", "HJKNPZ", "HJKNPZ", ""},
      {"five characters", "ABC23", "", length_msg + "ABC23」"},
      {"seven characters", "abc2345", "", length_msg + "ABC2345」"},
      {"empty", "", "", length_msg + "」"},
      {"all blank", " \t ", "", length_msg + "」"},
      {"digit 0", "ABCDE0", "", char_msg + "0" + char_tail},
      {"letter I after upper-casing", "abidef", "", char_msg + "I" + char_tail},
      {"letter O", "OABCDE", "", char_msg + "O" + char_tail},
      {"digit 1", "ABC1DE", "", char_msg + "1" + char_tail},
      {"blank inside", "ABC 23", "", char_msg + " " + char_tail},
      {"one Chinese character", "ABC練23", "", char_msg + "練" + char_tail},
      {"two Chinese characters", "練團", "", length_msg + "練團」"},
      {"non-ASCII letter is not upper-cased", "ABCDEé", "", char_msg + "é" + char_tail},
      {"invalid byte shown as U+FFFD", "ABCDE\xFF", "", char_msg + "\xEF\xBF\xBD" + char_tail},
  };
  for (const auto& c : cases) {
    auto r = parse_room_code(c.in);
    if (c.code.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a code.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      std::string shown;
      push_room_code(*r, shown);
      EXPECT_EQ(shown, c.code) << c.name;
    }
  }
}

std::uint32_t fixed_source(std::span<std::uint8_t> out) {
  const std::uint8_t values[] = {0, 31, 32, 255, 24, 23};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = values[i % 6];
  return 0;
}
std::uint32_t failing_source(std::span<std::uint8_t>) { return 0x80000011u; }

// Puts the normal random sources back on destruction, so it also works when an ASSERT leaves the
// test early. Otherwise later tests that draw random codes would still get the substitutes.
struct RestoreRandom {
  ~RestoreRandom() { random::set_sources_for_testing(nullptr, nullptr); }
};

TEST(Packet, RandomRoomCodeMapsLowFiveBitsAndReportsFailure) {
  RestoreRandom restore;
  random::set_sources_for_testing(fixed_source, nullptr);
  auto code = random_room_code();
  ASSERT_TRUE(code);
  std::string s;
  push_room_code(*code, s);
  EXPECT_EQ(s, "A9A92Z");
  // Both sources fail here, so neither can cover for the other and the error has to reach the
  // caller. It arrives as 0x11, without the top bit of the status 0x80000011.
  random::set_sources_for_testing(failing_source, failing_source);
  auto failed = random_room_code();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 0x11u);
}

TEST(Packet, RandomRoomCodesParseBackToThemselves) {
  std::set<char> symbols;
  // 500 codes of 6 symbols are 3000 draws. With uniform draws from 32 symbols, the chance that a
  // given one is missed is (31/32)^3000, about 10^-41, so the count at the end does not fail by
  // luck.
  for (int i = 0; i < 500; ++i) {
    auto code = random_room_code();
    ASSERT_TRUE(code);
    std::string s;
    push_room_code(*code, s);
    ASSERT_EQ(s.size(), 6u);
    auto back = parse_room_code(s);
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, *code);
    symbols.insert(s.begin(), s.end());
  }
  EXPECT_EQ(symbols.size(), 32u) << "3000 draws reach every symbol";
}

TEST(Packet, PushRoomCodeAppends) {
  auto code = parse_room_code("xyz789");
  ASSERT_TRUE(code);
  std::string s = "room ";
  push_room_code(*code, s);
  EXPECT_EQ(s, "room XYZ789");
}

// ---- control datagrams -----------------------------------------------------------------

Bytes json_of(const control::Control& m) {
  Bytes out;
  control::write_json(m, out);
  return out;
}

// The time is fixed so that the JSON length varies with the label alone, which the size tests
// below rely on.
control::Control ping_with_instrument(std::string label) {
  control::Ping p;
  p.t = 123456;
  p.instrument = std::move(label);
  return control::Control{p};
}

TEST_F(KeyedLink, SealControlOpensAtTheRelayWithTheMessageJson) {
  const control::Control leave{control::Leave{}};
  auto d = seal_control(link, leave);
  ASSERT_TRUE(d);
  const Bytes json = json_of(leave);
  // Comparing with a literal matters because json_of uses the same writer as the code under test;
  // without it, a change in the written form would go unnoticed here.
  EXPECT_EQ(json, bytes_of(R"({"type":"leave"})"));
  ASSERT_EQ(d->size(), json.size() + 26);
  EXPECT_EQ(Bytes(d->begin(), d->begin() + 4), hex("56540601"));
  EXPECT_EQ(le16_at(*d, 4), kId);
  EXPECT_EQ(le32_at(*d, 6), 1u);
  EXPECT_EQ(open_as_relay(key, *d), json);
  // Audio and control share the link's sequence numbers.
  std::array<std::uint8_t, kMaxAudioDatagram> out{};
  ASSERT_NE(seal_audio(link, 0, 0, AudioCodec::opus, 1, Bytes(5, 1), out), 0u);
  auto d2 = seal_control(link, leave);
  ASSERT_TRUE(d2);
  // The first control message took 1, the audio datagram 2, so this one carries 3. Separate
  // counters would repeat a nonce under the same key.
  EXPECT_EQ(le32_at(*d2, 6), 3u);
}

TEST(Packet, SealControlWithoutKeyOrSequenceGivesNothing) {
  link::LinkCrypto link;
  const control::Control leave{control::Leave{}};
  EXPECT_FALSE(seal_control(link, leave));
  EXPECT_EQ(link::send_counter(link), 1u);
  ASSERT_TRUE(link::install_key(link, 1, key_bytes(2)).has_value());
  // With a key present, the failed call does use up a number and moves the counter to 0x100000000,
  // whereas the call without a key above left it at 1.
  link::set_send_counter_for_testing(link, 0xFFFFFFFFu);
  EXPECT_FALSE(seal_control(link, leave));
  EXPECT_EQ(link::send_counter(link), 0x100000000u);
}

TEST_F(KeyedLink, SealControlNeverWritesABodyAbove1226Bytes) {
  // A roster too long to send: refused without using a sequence number.
  control::Roster roster;
  roster.v = 1;
  roster.of = 1;
  // The names alone come to 40 × 30 = 1200 bytes, and the JSON around them pushes the body past
  // 1226. A roster has no label to shorten, so the whole message is refused.
  for (std::uint16_t i = 0; i < 40; ++i) {
    control::RosterMember m;
    m.id = i;
    m.name = std::string(30, 'n');
    roster.members.push_back(m);
  }
  const control::Control big{roster};
  ASSERT_GT(json_of(big).size(), kMaxControlBody);
  EXPECT_FALSE(seal_control(link, big));
  EXPECT_EQ(link::send_counter(link), 1u);

  // A ping whose other fields alone are too long: nothing, even with the label cut away.
  control::Ping heavy;
  heavy.instrument = "bass";
  // The 200 entries exceed the limit by themselves, so removing the label cannot help. The counter
  // check after it shows that the size is settled before a number is taken.
  for (std::uint16_t i = 0; i < 200; ++i) heavy.jb.push_back({i, 1000, 5, 5});
  EXPECT_FALSE(seal_control(link, control::Control{heavy}));
  EXPECT_EQ(link::send_counter(link), 1u);
}

TEST_F(KeyedLink, SealControlCutsAPingLabelToWholeCharacters) {
  struct Case {
    const char* name;
    std::string label;
  };
  // Mixes characters whose JSON form differs from their own size: a quote and a control character
  // must be escaped, while the Chinese character is three bytes. A cut based on the label's raw
  // length would misjudge the body.
  std::string mixed;
  for (int i = 0; i < 400; ++i) mixed += (i % 3 == 0) ? "\"" : (i % 3 == 1 ? "練" : "\x01");
  const Case cases[] = {
      {"three-byte characters", [] { std::string s; for (int i = 0; i < 600; ++i) s += "練"; return s; }()},
      {"escaped characters", mixed},
      {"ascii", std::string(3000, 'g')},
      {"four-byte characters", [] { std::string s; for (int i = 0; i < 400; ++i) s += "\xF0\x9F\x8E\xB8"; return s; }()},
  };
  for (const auto& c : cases) {
    const control::Control ping = ping_with_instrument(c.label);
    // Confirms that the label really is too long; a ping that fitted would be sent uncut and prove
    // nothing about cutting.
    ASSERT_GT(json_of(ping).size(), kMaxControlBody) << c.name;
    auto d = seal_control(link, ping);
    ASSERT_TRUE(d) << c.name;
    auto body = open_as_relay(key, *d);
    ASSERT_TRUE(body) << c.name;
    EXPECT_LE(body->size(), kMaxControlBody) << c.name;
    auto back = control::read_json(*body);
    ASSERT_TRUE(back) << c.name;
    const auto& got = std::get<control::Ping>(back->v);
    ASSERT_TRUE(got.instrument) << c.name;
    const std::string& cut = *got.instrument;
    EXPECT_EQ(got.t, 123456u) << c.name;
    ASSERT_LT(cut.size(), c.label.size()) << c.name;
    EXPECT_EQ(c.label.compare(0, cut.size(), cut), 0) << c.name << ": a prefix";
    // Taking as many characters from the label as the cut contains must give the same bytes back.
    // A cut through the middle of a multi-byte character would not pass.
    EXPECT_EQ(text::first_scalars(c.label, text::scalar_count(cut)), cut) << c.name << ": whole characters";
    // The longest prefix that fits: one more character would not.
    const auto longer = text::first_scalars(c.label, text::scalar_count(cut) + 1);
    EXPECT_GT(json_of(ping_with_instrument(std::string(longer))).size(), kMaxControlBody) << c.name;
  }
}

TEST_F(KeyedLink, SealControlKeepsABodyOfExactly1226Bytes) {
  // The overhead is the JSON with an empty label. Each x adds one byte because it needs no escape,
  // so filling up the rest lands on 1226 exactly, which the assertion below confirms before
  // sealing.
  const std::size_t overhead = json_of(ping_with_instrument("")).size();
  const control::Control exact = ping_with_instrument(std::string(kMaxControlBody - overhead, 'x'));
  ASSERT_EQ(json_of(exact).size(), kMaxControlBody);
  auto d = seal_control(link, exact);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), kMaxControlBody + 26);
  EXPECT_EQ(open_as_relay(key, *d), json_of(exact));
}

// ---- registration ----------------------------------------------------------------------

struct Registration {
  crypto::Key connection{key_bytes(40)};
  // Forty consecutive values from 0x30 to 0x57, so a ticket that was shifted or shortened would
  // not compare equal.
  Bytes ticket = [] { Bytes t(40); for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0x30 + i); return t; }();
};

// The relay's check of a registration: associated data = header, ticket length, ticket.
std::optional<Bytes> relay_opens_registration(const crypto::Key& key, Bytes d) {
  if (d.size() < 36) return std::nullopt;
  const std::size_t t = le16_at(d, 18);
  // The first check makes the length field readable; this one bounds the ticket length taken from
  // the datagram. Without it, the size of the ciphertext computed below would wrap around.
  if (d.size() < 36 + t) return std::nullopt;
  Bytes associated(d.begin(), d.begin() + 10);
  associated.insert(associated.end(), d.begin() + 18, d.begin() + 20 + static_cast<std::ptrdiff_t>(t));
  std::span<std::uint8_t> all(d);
  auto text = all.subspan(20 + t, d.size() - 36 - t);
  if (!crypto::open(key.view(), crypto::Nonce{}, associated, text, all.last<16>())) return std::nullopt;
  return Bytes(text.begin(), text.end());
}

TEST(Packet, RegistrationDatagramLayoutAndCoverage) {
  Registration r;
  control::Ping ping;
  ping.t = 99;
  ping.instrument = "鼓";
  ping.cb = control::CallbackSizes{128, 128};
  ping.jb.push_back({1, 200, 0, 0});
  auto sealed = seal_register(r.connection, r.ticket, control::Control{ping});
  ASSERT_TRUE(sealed);
  // The sealed ping is expected without callback sizes and jitter entries, so they are set in the
  // input and cleared in the expectation.
  control::Ping expected_ping = ping;
  expected_ping.cb.reset();
  expected_ping.jb.clear();
  const Bytes json = json_of(control::Control{expected_ping});
  ASSERT_EQ(sealed->size(), json.size() + 16);

  auto d = register_datagram(0, r.ticket, *sealed);
  ASSERT_TRUE(d);
  // 76 is 10 + 8 + 2 for the fixed fields, 40 for the ticket and 16 for the tag. The 28 00 in the
  // literal below is the ticket length 40.
  EXPECT_EQ(d->size(), 76 + json.size());
  EXPECT_EQ(Bytes(d->begin(), d->begin() + 20), hex("5654060200000000000000000000000000002800"));
  EXPECT_EQ(Bytes(d->begin() + 20, d->begin() + 60), r.ticket);
  EXPECT_EQ(relay_opens_registration(r.connection, *d), json) << "without cb and jb";

  // The same sealed bytes are used again with a token, so the client need not seal a second time
  // when it learns one.
  auto with_token = register_datagram(0x1122334455667788u, r.ticket, *sealed);
  ASSERT_TRUE(with_token);
  EXPECT_EQ(le32_at(*with_token, 10), 0x55667788u);
  EXPECT_EQ(relay_opens_registration(r.connection, *with_token), json) << "the token is not covered";
  // Touches magic, type, ticket length, the first and last ticket byte, the first ciphertext byte
  // and the last tag byte. At offset 18 the length 0x28 becomes 0x2c, so the relay takes 44 bytes
  // as the ticket and the tag no longer matches.
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{18}, std::size_t{20},
                         std::size_t{59}, std::size_t{60}, d->size() - 1}) {
    Bytes spoiled = *d;
    spoiled[at] ^= 0x04;
    EXPECT_FALSE(relay_opens_registration(r.connection, spoiled)) << "byte " << at;
  }
}

TEST(Packet, RegistrationRefusesTicketsBeyond16Bits) {
  Registration r;
  const Bytes long_ticket(65536, 1);
  const control::Control ping{control::Ping{}};
  // The length field holds 16 bits, so 65536 would be stored as 0. Sealing and assembling each
  // refuse it on their own, while 65535 still makes the full round trip.
  EXPECT_FALSE(seal_register(r.connection, long_ticket, ping));
  EXPECT_FALSE(register_datagram(0, long_ticket, Bytes(16, 0)));
  const Bytes longest(65535, 1);
  auto sealed = seal_register(r.connection, longest, ping);
  ASSERT_TRUE(sealed);
  auto d = register_datagram(0, longest, *sealed);
  ASSERT_TRUE(d);
  EXPECT_EQ(relay_opens_registration(r.connection, *d), json_of(ping));
}

// A refusal comes before a link key exists, so it is sealed with the connection key under key id
// 0, and its sequence number is not restricted. Of the closed messages only listen_stopped is
// accepted; time_up and other message types give no value.
TEST(Packet, RefusalReader) {
  Registration r;
  auto refusal = [&](std::string body, std::uint16_t key_id = 0,
                     const std::array<std::uint8_t, 32>* key = nullptr, std::uint32_t seq = 5) {
    return relay_datagram(key ? std::span<const std::uint8_t, 32>(*key) : r.connection.view(),
                          DatagramType::control, key_id, seq, bytes_of(body));
  };
  const auto other_key = key_bytes(41);
  struct Case {
    const char* name;
    Bytes d;
    std::optional<control::Control> want;
  };
  Bytes short_one = refusal(R"({"type":"refused","why":"full"})");
  // One byte less than the 26 that header and tag need.
  short_one.resize(25);
  Bytes wrong_version = refusal(R"({"type":"refused","why":"full"})");
  wrong_version[2] = 5;
  const std::vector<Case> cases = {
      {"refused", refusal(R"({"type":"refused","why":"full"})"), control::Control{control::Refused{control::RefuseReason::full}}},
      {"refused, other sequence", refusal(R"({"type":"refused","why":"no_room"})", 0, nullptr, 0x7FFFFFFF),
       control::Control{control::Refused{control::RefuseReason::no_room}}},
      {"closed listen_stopped", refusal(R"({"type":"closed","why":"listen_stopped"})"),
       control::Control{control::Closed{control::CloseReason::listen_stopped}}},
      {"closed time_up is ignored", refusal(R"({"type":"closed","why":"time_up"})"), std::nullopt},
      {"another message", refusal(R"({"type":"kicked"})"), std::nullopt},
      {"trailing white space", refusal("{\"type\":\"refused\",\"why\":\"kicked\"} \t\r\n"),
       control::Control{control::Refused{control::RefuseReason::kicked}}},
      {"trailing other byte", refusal(R"({"type":"refused","why":"full"}x)"), std::nullopt},
      {"unknown reason", refusal(R"({"type":"refused","why":"later"})"), std::nullopt},
      {"non-zero key id", refusal(R"({"type":"refused","why":"full"})", 3), std::nullopt},
      {"other key", refusal(R"({"type":"refused","why":"full"})", 0, &other_key), std::nullopt},
      {"25 bytes", short_one, std::nullopt},
      {"other version", wrong_version, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_refusal(c.d, r.connection);
    // Presence is compared first, so a wrong outcome is reported by name and the contents are
    // compared only when both sides hold a message.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(Packet, ChildRegistrationAttempts) {
  const crypto::Key room_key(key_bytes(60));
  Salt salt_a{}, salt_b{};
  salt_a.fill(0x11);
  salt_b.fill(0x22);
  const control::Control ping = child_ping(ChildIndex::metronome, 0);
  EXPECT_EQ(json_of(ping), bytes_of(R"({"type":"ping","metronome":true})"));

  // Follows the client's order for one attempt: the salt gives the child key, the header
  // containing that salt becomes the associated data, and the token is added last, outside the
  // seal. Same salt and ping therefore give the same bytes.
  auto attempt = [&](const Salt& salt, std::optional<std::uint64_t> token) {
    const crypto::Key child = derive_child_key(room_key, salt, ChildIndex::metronome);
    const auto header = child_register_header(0x0505, ChildIndex::metronome, salt);
    auto sealed = seal_child_register(child, header, ping);
    // The lambda returns a value, so a fatal ASSERT cannot be used inside it. A failed seal is
    // recorded, and the empty fallback keeps value_or from reading a missing result.
    EXPECT_TRUE(sealed);
    return child_data_datagram(token, 0x0505, ChildIndex::metronome, salt, sealed.value_or(Bytes{}));
  };
  const Bytes a1 = attempt(salt_a, std::nullopt), a2 = attempt(salt_a, std::nullopt);
  const Bytes a_token = attempt(salt_a, 77), b = attempt(salt_b, std::nullopt);
  EXPECT_EQ(a1, a2) << "resends of one attempt are identical";
  EXPECT_NE(a1, a_token);
  EXPECT_EQ(Bytes(a1.begin() + 18, a1.end()), Bytes(a_token.begin() + 18, a_token.end()))
      << "only the token differs";
  // Compares from offset 37, because the salt itself lies in bytes 21 to 36 and would make the
  // datagrams differ anyway. The nonce is the same for each attempt, so it is the new salt,
  // through the new key, that changes the ciphertext.
  EXPECT_NE(Bytes(a1.begin() + 37, a1.end()), Bytes(b.begin() + 37, b.end())) << "new salt, new ciphertext";
  EXPECT_NE(derive_child_key(room_key, salt_a, ChildIndex::metronome),
            derive_child_key(room_key, salt_b, ChildIndex::metronome));

  // The relay's view: child key from the salt, associated data = bytes 0–9 and 18–36.
  Bytes d = a_token;
  const crypto::Key child = derive_child_key(room_key, salt_a, ChildIndex::metronome);
  // Joins the two covered ranges around the token: 10 + 19 = 29 bytes, the same as the header that
  // was sealed.
  Bytes associated(d.begin(), d.begin() + 10);
  associated.insert(associated.end(), d.begin() + 18, d.begin() + 37);
  ASSERT_EQ(associated.size(), kChildHeaderBytes);
  std::span<std::uint8_t> all(d);
  auto text = all.subspan(37, d.size() - 37 - 16);
  ASSERT_TRUE(crypto::open(child.view(), crypto::Nonce{}, associated, text, all.last<16>()));
  EXPECT_EQ(Bytes(text.begin(), text.end()), json_of(ping));
}

TEST(Packet, ChildPingOfTheBackingTrack) {
  const control::Control ping = child_ping(ChildIndex::backing_track, 812);
  const auto& p = std::get<control::Ping>(ping.v);
  ASSERT_TRUE(p.pgm);
  EXPECT_EQ(p.pgm->track, control::PgmTrack::music);
  EXPECT_EQ(p.pgm->of, 812);
  EXPECT_FALSE(p.metronome);
  // Comparing with a ping that has only this field set covers the remaining fields in one step,
  // including ones added to the struct's comparison later.
  control::Ping only_pgm;
  only_pgm.pgm = p.pgm;
  EXPECT_EQ(p, only_pgm) << "nothing but pgm";
}

}  // namespace
}  // namespace vt::packet
