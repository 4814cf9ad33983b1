/*
 * Drives child_link_loop() against a relay played by the test itself over real loopback sockets.
 * ChildRig owns both ends and the parent key: a test runs a pass at a chosen instant, collects
 * what reached the relay, answers it and runs the next pass. Because the instant is an argument,
 * the resend and keep-alive schedules are checked without waiting for them. read_hello() opens a
 * hello and derives the child key, which the sealing helpers then use to build genuine or
 * deliberately wrong answers.
 */
#include "engine/track/pgm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/random.h"

namespace vt::pgm {
namespace {

// ---- child links -------------------------------------------------------------------------

using namespace std::chrono_literals;
using room_link::ChildLink;
using room_link::Instant;
using Bytes = std::vector<std::uint8_t>;

// Bytes count up from the seed, so key_of(40) starts 40, 41, 42 and different seeds give different
// keys.
crypto::Key key_of(std::uint8_t seed) {
  crypto::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = std::uint8_t(seed + i);
  return k;
}

// Port 0 lets the system pick a free port, so several sockets can be open at once without
// clashing.
udp::Socket loopback() { return std::move(*udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0))); }

// A datagram sealed as the relay seals it: relay nonce of `sequence`, the header as associated data.
Bytes relay_sealed(const crypto::Key& key, packet::DatagramType type, std::uint16_t key_id, std::uint32_t sequence,
                   Bytes body) {
  Bytes d(packet::kHeaderBytes + body.size() + packet::kTagBytes);
  // The header has to be complete before seal() runs, because the tag covers it; the body is then
  // encrypted in place and the tag fills the last bytes.
  packet::write_header(std::span(d).first<packet::kHeaderBytes>(), type, key_id, sequence);
  std::copy(body.begin(), body.end(), d.begin() + packet::kHeaderBytes);
  crypto::seal(key.view(), packet::relay_nonce(sequence), std::span(d).first(packet::kHeaderBytes),
               std::span(d).subspan(packet::kHeaderBytes, body.size()), std::span(d).last<packet::kTagBytes>());
  return d;
}

// The id goes in the clear header and again in the sealed body, low byte first. They are separate
// arguments so that a test can make them disagree.
Bytes ack(const crypto::Key& key, std::uint16_t header_id, std::uint16_t sealed_id, std::uint32_t sequence = 0) {
  return relay_sealed(key, packet::DatagramType::register_ack, header_id, sequence,
                      {std::uint8_t(sealed_id), std::uint8_t(sealed_id >> 8)});
}

// Notices carry no tag: four plain bytes, then the tail.
Bytes notice(std::uint8_t type, std::span<const std::uint8_t> tail) {
  Bytes d{'V', 'T', packet::kVersion, type};
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

// `length` counts the whole datagram, its four leading bytes included. The token starts at tail
// byte 6, which is datagram byte 10, so 18 bytes just hold it; with 12 only its two lowest bytes
// fit.
Bytes token_notice(std::uint64_t token, std::size_t length = 18) {
  Bytes tail(length - 4);
  for (int i = 0; i < 8 && 6 + i < int(tail.size()); ++i) tail[6 + i] = std::uint8_t(token >> (8 * i));
  return notice(4, tail);
}

// A hello as the relay reads it.
struct SeenHello {
  std::uint64_t token = 0;
  std::uint16_t parent = 0;
  std::uint8_t index = 0;
  packet::Salt salt{};
  crypto::Key child_key;
  control::Ping ping;
};

// None when the datagram is too short, has another type, does not open under the derived key or
// holds something other than a ping. A result therefore also shows that the sender used
// `parent_key`.
std::optional<SeenHello> read_hello(const Bytes& d, const crypto::Key& parent_key) {
  if (d.size() < packet::kChildBodyOffset + packet::kTagBytes || d[3] != 6) return std::nullopt;
  SeenHello h;
  // The fields in the clear are the token in bytes 10-17 and the parent id in 18-19, both low byte
  // first, then the index in 20 and the salt in 21-36.
  for (int i = 0; i < 8; ++i) h.token |= std::uint64_t(d[10 + i]) << (8 * i);
  h.parent = std::uint16_t(d[18] | d[19] << 8);
  h.index = d[20];
  std::copy(d.begin() + 21, d.begin() + 37, h.salt.begin());
  h.child_key = packet::derive_child_key(parent_key, h.salt, packet::ChildIndex(h.index));
  // The associated data is rebuilt from parent id, index and salt without the token, so a hello
  // opens whatever token it carries.
  const auto header = packet::child_register_header(h.parent, packet::ChildIndex(h.index), h.salt);
  Bytes text(d.begin() + packet::kChildBodyOffset, d.end() - packet::kTagBytes);
  if (!crypto::open(h.child_key.view(), crypto::Nonce{}, header, text, std::span(d).last<packet::kTagBytes>()))
    return std::nullopt;
  auto message = control::read_json(text);
  if (!message || !std::holds_alternative<control::Ping>(message->v)) return std::nullopt;
  h.ping = std::get<control::Ping>(message->v);
  return h;
}

// A child link toward a loopback relay socket, under a keyed room link.
struct ChildRig {
  explicit ChildRig(packet::ChildIndex index = packet::ChildIndex::metronome, udp::Socket relay_socket = loopback())
      : relay(std::move(relay_socket)), relay_address(*relay.local_address()) {
    child.index = index;
    // The session socket is the one each pass works with; the audio socket is handed to the child
    // link to keep.
    auto sockets = open_child_sockets(relay_address);
    EXPECT_TRUE(sockets) << sockets.error();
    socket = std::move(sockets->session);
    child.socket = std::move(sockets->audio);
    const auto local = socket.local_address();
    // The child is reached on the loopback address of the relay's own family, at the port its
    // session socket was given.
    to_child = *udp::Address::parse(relay_address.is_ipv6() ? "::1" : "127.0.0.1", local->port());
    // The child key is derived from the room link's key, so without this step the first pass would
    // have nothing to register under.
    EXPECT_TRUE(link::install_key(parent, parent_id, parent_key.view()));
  }

  // One turn of the loop at the instant `at`; the default 7 is the `own` value that the expected
  // pings repeat.
  std::expected<void, std::string> pass(Instant at, bool active = true, std::optional<std::uint16_t> own = 7) {
    return child_link_loop(child, socket, parent, relay_address, own, active, at);
  }
  // Empties the relay's queue, so the next call returns only what was sent since. Tests also call
  // it just to discard earlier datagrams.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    std::array<std::uint8_t, 2048> buf{};
    while (auto d = relay.recv_from(buf)) out.emplace_back(buf.begin(), buf.begin() + d->length);
    return out;
  }
  // Sending through `from` changes nothing but the source address, which is how a test plays a
  // stranger.
  void reply(const Bytes& d, const udp::Socket* from = nullptr) { (from ? *from : relay).send_to(d, to_child); }
  bool keyed() { return link::send_key_id(child.crypto).has_value(); }
  // Sends passes until the first hello and answers it; the key id taken.
  SeenHello registered(Instant at, std::uint16_t key_id = 0x4242) {
    // EXPECT is used here because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(pass(at));
    const auto out = sent();
    EXPECT_EQ(out.size(), 1u);
    const auto h = read_hello(out.at(0), parent_key);
    EXPECT_TRUE(h);
    reply(ack(h->child_key, key_id, key_id));
    // This second pass reads the acknowledgement and already sends the first keep-alive, which
    // stays queued at the relay until the caller takes it with sent().
    EXPECT_TRUE(pass(at));
    EXPECT_TRUE(keyed());
    return *h;
  }

  ChildLink child;
  udp::Socket socket;
  // Must stay declared before relay_address, whose initialiser asks this socket for its bound
  // address.
  udp::Socket relay;
  udp::Address relay_address;
  udp::Address to_child;
  link::LinkCrypto parent;
  crypto::Key parent_key = key_of(40);
  std::uint16_t parent_id = 0x21;
};

TEST(ChildLinkLoop, HelloCarriesThePingSealedUnderTheDerivedKeyAndResendsOnSchedule) {
  struct Case {
    packet::ChildIndex index;
    std::optional<std::uint16_t> own;
    control::Ping ping;
  };
  control::Ping metronome;
  metronome.metronome = true;
  // With `own` known the ping names it; with none it names 0.
  control::Ping track_of_7, track_unknown;
  track_of_7.pgm = control::Pgm{control::PgmTrack::music, 7};
  track_unknown.pgm = control::Pgm{control::PgmTrack::music, 0};
  for (const Case& c : {Case{packet::ChildIndex::metronome, 7, metronome},
                        Case{packet::ChildIndex::backing_track, 7, track_of_7},
                        Case{packet::ChildIndex::backing_track, std::nullopt, track_unknown}}) {
    ChildRig r(c.index);
    const Instant t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.pass(t0, true, c.own));
    const auto first = r.sent();
    ASSERT_EQ(first.size(), 1u);
    const auto h = read_hello(first[0], r.parent_key);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->token, 0u);
    EXPECT_EQ(h->parent, r.parent_id);
    EXPECT_EQ(h->index, static_cast<std::uint8_t>(c.index));
    EXPECT_EQ(h->ping, c.ping);
    // Eight sends 250 ms apart, then one a second; every copy the same bytes.
    struct Step {
      std::chrono::milliseconds at;
      bool sends;
    };
    // The sends at 0, 250 and on to 1750 ms make eight. The next is due a second after the last,
    // at 2750, so 2000 and 2740 stay silent, and then comes 3750.
    const Step steps[] = {{100ms, false}, {250ms, true}, {400ms, false}, {500ms, true}, {750ms, true},
                          {1000ms, true}, {1250ms, true}, {1500ms, true}, {1750ms, true}, {2000ms, false},
                          {2740ms, false}, {2750ms, true}, {3500ms, false}, {3750ms, true}};
    for (const Step& s : steps) {
      ASSERT_TRUE(r.pass(t0 + s.at, true, c.own));
      const auto out = r.sent();
      ASSERT_EQ(out.size(), s.sends ? 1u : 0u) << s.at.count();
      if (s.sends) {
        EXPECT_EQ(out[0], first[0]) << s.at.count();
      }
    }
  }
}

TEST(ChildLinkLoop, AcknowledgementInstallsTheChildKeyAndKeepAlivesFollow) {
  ChildRig r;
  const Instant t0 = std::chrono::steady_clock::now();
  const SeenHello h = r.registered(t0, 0x4242);
  EXPECT_EQ(link::send_key_id(r.child.crypto), 0x4242);
  EXPECT_EQ(r.child.registered_under, r.parent_id);
  // The pending hello is gone once the key is installed, so nothing is left to resend.
  EXPECT_FALSE(r.child.hello);
  // The keep-alive goes at once, sealed under the child key, then once a second.
  const auto first = r.sent();
  ASSERT_EQ(first.size(), 1u);
  const auto header = packet::read_header(first[0]);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, static_cast<std::uint8_t>(packet::DatagramType::control));
  EXPECT_EQ(header->key_id, 0x4242);
  Bytes text(first[0].begin() + packet::kHeaderBytes, first[0].end() - packet::kTagBytes);
  // Opening with the nonce of the header's own sequence and the header as associated data shows
  // that key id and sequence were sealed along with the text.
  ASSERT_TRUE(crypto::open(h.child_key.view(), packet::client_nonce(header->sequence),
                           std::span(first[0]).first(packet::kHeaderBytes), text,
                           std::span(first[0]).last<packet::kTagBytes>()));
  auto message = control::read_json(text);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, packet::child_ping(packet::ChildIndex::metronome, 7));
  // The keep-alive above went out at t0, so 900 ms is still too early and 1000 ms is exactly due.
  ASSERT_TRUE(r.pass(t0 + 900ms));
  EXPECT_TRUE(r.sent().empty());
  ASSERT_TRUE(r.pass(t0 + 1000ms));
  EXPECT_EQ(r.sent().size(), 1u);
}

TEST(ChildLinkLoop, RegistersWithAnIPv6Relay) {
  auto relay = udp::Socket::bind(*udp::Address::parse("::1", 0));
  // A machine without IPv6 skips the test instead of failing it.
  if (!relay) GTEST_SKIP() << "no IPv6 loopback here";
  ChildRig r(packet::ChildIndex::metronome, std::move(*relay));
  // The child's socket has to follow the relay's address family, or it could not reach the relay.
  EXPECT_TRUE(r.socket.local_address()->is_ipv6());
  r.registered(std::chrono::steady_clock::now(), 0x77);
  EXPECT_EQ(link::send_key_id(r.child.crypto), 0x77);
}

TEST(ChildLinkLoop, AcknowledgementsThatDoNotProveThemselvesAreIgnored) {
  struct Case {
    const char* name;
    std::function<Bytes(const crypto::Key& child_key)> make;
    bool from_elsewhere = false;
  };
  // Each case departs in one point from the acknowledgement that registered() gets accepted: id
  // 0x4242 in both places, sequence 0, the child's key, the exact length and the relay's address.
  const Case cases[] = {
      {"sealed value differs from the header", [](const crypto::Key& k) { return ack(k, 0x4242, 0x4243); }},
      {"sequence 1", [](const crypto::Key& k) { return ack(k, 0x4242, 0x4242, 1); }},
      {"key id 0", [](const crypto::Key& k) { return ack(k, 0, 0); }},
      {"another key", [](const crypto::Key&) { return ack(key_of(99), 0x4242, 0x4242); }},
      {"one byte longer",
       [](const crypto::Key& k) {
         Bytes d = ack(k, 0x4242, 0x4242);
         d.push_back(0);
         return d;
       }},
      {"from another address", [](const crypto::Key& k) { return ack(k, 0x4242, 0x4242); }, true},
  };
  for (const Case& c : cases) {
    ChildRig r;
    const Instant t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.pass(t0));
    const auto h = read_hello(r.sent().at(0), r.parent_key);
    ASSERT_TRUE(h);
    const udp::Socket stranger = loopback();
    r.reply(c.make(h->child_key), c.from_elsewhere ? &stranger : nullptr);
    // 250 ms is the first scheduled resend, so a hello in this pass shows that the answer did not
    // end the registration.
    ASSERT_TRUE(r.pass(t0 + 250ms));
    EXPECT_FALSE(r.keyed()) << c.name;
    EXPECT_EQ(r.sent().size(), 1u) << c.name;  // still registering: the hello again
  }
}

TEST(ChildLinkLoop, APassReadsABoundedNumberOfDatagrams) {
  ChildRig r;
  for (int i = 0; i < 100; ++i) r.reply(notice(5, Bytes{0x12, 0x34}));  // unknown-link notices of no key of ours
  ASSERT_TRUE(r.pass(std::chrono::steady_clock::now()));
  // The flood waits for the next passes instead of holding this one.
  std::array<std::uint8_t, 64> buf{};
  std::size_t left = 0;
  while (r.socket.recv_from(buf)) ++left;
  // 100 queued less the 64 that one pass reads leaves 36; this figure has to change together with
  // that bound.
  EXPECT_EQ(left, 36u);
}

TEST(ChildLinkLoop, TokenNoticeIsEchoedAndSendsTheHelloAtOnce) {
  ChildRig r;
  const Instant t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.pass(t0));
  const Bytes first = r.sent().at(0);
  r.reply(token_notice(0x1122334455667788ull));
  // At 10 ms no scheduled resend is due, so the notice alone can have caused this hello.
  ASSERT_TRUE(r.pass(t0 + 10ms));
  auto out = r.sent();
  ASSERT_EQ(out.size(), 1u);
  auto h = read_hello(out[0], r.parent_key);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->token, 0x1122334455667788ull);
  // Only the token differs from the first copy (it is not covered by the tag).
  EXPECT_TRUE(std::equal(first.begin() + 18, first.end(), out[0].begin() + 18));
  // A token notice of the wrong size clears the token, and still resends at once.
  r.reply(token_notice(0x99, 12));
  ASSERT_TRUE(r.pass(t0 + 20ms));
  out = r.sent();
  ASSERT_EQ(out.size(), 1u);
  h = read_hello(out[0], r.parent_key);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->token, 0u);
  // From another address it is not the relay's.
  const udp::Socket stranger = loopback();
  r.reply(token_notice(0x55), &stranger);
  ASSERT_TRUE(r.pass(t0 + 30ms));
  EXPECT_TRUE(r.sent().empty());
}

TEST(ChildLinkLoop, UnknownLinkNoticeDropsTheKeyAfterTwoQuietSeconds) {
  // `kept` is whether the child key survives two seconds after the notice. Only a notice from the
  // relay, naming the child's own id, with no sealed datagram after it, may remove it.
  struct Case {
    const char* name;
    bool own_key_id;
    bool sealed_after;
    bool from_elsewhere;
    bool kept;
  };
  for (const Case& c : {Case{"our key, nothing after", true, false, false, false},
                        Case{"another key id", false, false, false, true},
                        Case{"our key, then a sealed datagram", true, true, false, true},
                        Case{"from another address", true, false, true, true}}) {
    ChildRig r;
    const Instant t0 = std::chrono::steady_clock::now();
    const SeenHello h = r.registered(t0, 0x4242);
    (void)r.sent();
    const std::uint16_t named = c.own_key_id ? 0x4242 : 0x4243;
    const Bytes n = notice(5, std::array<std::uint8_t, 2>{std::uint8_t(named), std::uint8_t(named >> 8)});
    const udp::Socket stranger = loopback();
    r.reply(n, c.from_elsewhere ? &stranger : nullptr);
    // Taken after the notice was sent, so the two quiet seconds are measured from the real clock
    // and not from t0.
    const Instant noticed = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.pass(noticed));
    std::this_thread::sleep_for(2ms);  // the sealed datagram is received after the notice
    if (c.sealed_after) r.reply(relay_sealed(h.child_key, packet::DatagramType::control, 0x4242, 1, Bytes{'{', '}'}));
    ASSERT_TRUE(r.pass(noticed + 1900ms));
    EXPECT_TRUE(r.keyed()) << c.name;
    // The limit itself counts as elapsed: the key is still there at 1900 ms and gone at 2000.
    ASSERT_TRUE(r.pass(noticed + 2000ms));
    EXPECT_EQ(r.keyed(), c.kept) << c.name;
    if (c.kept) continue;
    // Registering again, with a fresh salt.
    const auto out = r.sent();
    ASSERT_FALSE(out.empty());
    // Keep-alives from the earlier passes may be queued in front, so the new hello is the last
    // datagram.
    const auto again = read_hello(out.back(), r.parent_key);
    ASSERT_TRUE(again) << c.name;
    EXPECT_NE(again->salt, h.salt);
  }
}

TEST(ChildLinkLoop, ResetsWhenTheRoomLinkChangesItsKeyOrTheStreamEnds) {
  struct Case {
    const char* name;
    std::function<void(ChildRig&)> change;
    bool registers_again;
  };
  // Each change hits a link that is already registered. The counter value 0x80000001 lies just
  // past half of the 32-bit sequence range.
  const Case cases[] = {
      {"the room link re-registered under a new key id",
       [](ChildRig& r) {
         // The rig's own id and key change along with the link, since the checks below read the
         // new hello with them.
         r.parent_id = 0x22;
         ASSERT_TRUE(link::install_key(r.parent, r.parent_id, key_of(41).view()));
         r.parent_key = key_of(41);
       },
       true},
      {"the room link lost its key", [](ChildRig& r) { link::clear_key(r.parent); }, false},
      {"the child's sequence numbers passed half their range",
       [](ChildRig& r) { link::set_send_counter_for_testing(r.child.crypto, 0x80000001ull); }, true},
  };
  for (const Case& c : cases) {
    ChildRig r;
    const Instant t0 = std::chrono::steady_clock::now();
    const SeenHello h = r.registered(t0);
    (void)r.sent();
    c.change(r);
    // Neither a resend nor a keep-alive is due after 10 ms, so whatever is sent comes from the
    // reset.
    ASSERT_TRUE(r.pass(t0 + 10ms));
    EXPECT_FALSE(r.keyed()) << c.name;
    EXPECT_FALSE(r.child.registered_under) << c.name;
    const auto out = r.sent();
    // Without a room key no child key can be derived, so the link must stay silent and keep no
    // hello pending.
    if (!c.registers_again) {
      EXPECT_TRUE(out.empty()) << c.name;
      EXPECT_FALSE(r.child.hello) << c.name;
      continue;
    }
    // The same pass drops the old key and sends the new hello, without waiting a turn in between.
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto again = read_hello(out[0], r.parent_key);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->parent, r.parent_id) << c.name;
    EXPECT_NE(again->salt, h.salt) << c.name;
    EXPECT_NE(again->child_key, h.child_key) << c.name;
  }
  // Inactive: the key goes and nothing is sent.
  ChildRig r;
  const Instant t0 = std::chrono::steady_clock::now();
  r.registered(t0);
  (void)r.sent();
  ASSERT_TRUE(r.pass(t0 + 10ms, false));
  EXPECT_FALSE(r.keyed());
  EXPECT_TRUE(r.sent().empty());
  EXPECT_FALSE(child_busy(r.child));
}

TEST(ChildLinkLoop, APendingHelloOfAnOlderRoomKeyIsReplaced) {
  ChildRig r;
  const Instant t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.pass(t0));
  const auto old = read_hello(r.sent().at(0), r.parent_key);
  ASSERT_TRUE(old);
  // Only the link gets the new id and key while the first hello is unanswered; the rig's copies
  // stay old, so the checks below name 0x23 and key_of(50) directly.
  ASSERT_TRUE(link::install_key(r.parent, 0x23, key_of(50).view()));
  ASSERT_TRUE(r.pass(t0 + 10ms));  // not due by the schedule, but a new attempt goes at once
  const auto out = r.sent();
  ASSERT_EQ(out.size(), 1u);
  const auto h = read_hello(out[0], key_of(50));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->parent, 0x23);
  EXPECT_NE(h->salt, old->salt);
}

// Leaves the buffer unfilled and returns a non-zero value, to stand for a failed read.
std::uint32_t broken_source(std::span<std::uint8_t>) { return 0x80000005u; }

TEST(ChildLinkLoop, RandomFailureIsFatal) {
  ChildRig r;
  // Both sources are replaced, so that neither can step in for the other.
  random::set_sources_for_testing(broken_source, broken_source);
  const auto result = r.pass(std::chrono::steady_clock::now());
  // Put back before the first check: ASSERT_FALSE leaves the test at once on failure, and the
  // broken sources would then stay in place for later tests.
  random::set_sources_for_testing(nullptr, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "讀不到系統亂數");
  // A hello needs a random salt, so none may go out when the source fails.
  EXPECT_TRUE(r.sent().empty());
}

}  // namespace
}  // namespace vt::pgm
