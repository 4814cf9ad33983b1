/*
 * Checks how a link holds its key, hands out send leases and refuses replayed or damaged
 * datagrams. Incoming traffic is sealed here the way the relay seals it and passed to open(),
 * while take_send() and the counters show the sending side. The fixture installs one key before
 * its tests, which therefore start at generation 1 with the send counter at 1. Steps within a test
 * share one link, so their order matters. Two tests use a second thread to show that replacing or
 * clearing a key waits for a live lease.
 */
#include "core/wire/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/wire/packet.h"

namespace vt::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::steady_clock;

// Byte i is seed + 7 * i, wrapped to 8 bits: seed 1 gives 1, 8, 15 and so on up to 218. The first
// byte is the seed itself, so different seeds give different keys.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

// A datagram as the relay seals it: relay-to-client nonce, header as associated data.
Bytes relay_datagram(const std::array<std::uint8_t, 32>& key, std::uint16_t key_id,
                     std::uint32_t sequence, const Bytes& body, std::uint8_t type = 1) {
  // Header, ciphertext and tag lie back to back, so a 2-byte body gives 10 + 2 + 16 = 28 bytes.
  Bytes d(packet::kHeaderBytes + body.size() + packet::kTagBytes);
  std::span<std::uint8_t> all(d);
  packet::write_header(all.first<10>(), static_cast<packet::DatagramType>(type), key_id, sequence);
  std::copy(body.begin(), body.end(), d.begin() + 10);
  // The header must be final before this call: the tag covers its ten bytes, and changing one
  // afterwards would make open() refuse the datagram. The body is encrypted where it lies.
  crypto::seal(key, packet::relay_nonce(sequence), all.first(10), all.subspan(10, body.size()),
               all.last<16>());
  return d;
}

// Takes the datagram by value because open() decrypts in place. The caller's bytes stay sealed, so
// a test can offer the same datagram again.
bool opens(LinkCrypto& link, Bytes d) { return open(link, d).has_value(); }

struct Keyed : ::testing::Test {
  LinkCrypto link;
  std::array<std::uint8_t, 32> key = key_bytes(1);
  static constexpr std::uint16_t kId = 0x1234;
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can count on the
  // key being installed.
  void SetUp() override { ASSERT_TRUE(install_key(link, kId, key).has_value()); }
  // Seals under the fixture's key and id whatever the link holds at the time. After a reinstall,
  // this is how a test produces traffic for the previous key.
  Bytes from_relay(std::uint32_t seq, const Bytes& body = {0xAA, 0xBB}) {
    return relay_datagram(key, kId, seq, body);
  }
};

TEST(Link, NewLinkHasNothing) {
  LinkCrypto link;
  EXPECT_FALSE(send_key_id(link));
  EXPECT_FALSE(last_receive_instant(link));
  EXPECT_FALSE(take_send(link));
  EXPECT_FALSE(link_key_copy(link));
  EXPECT_EQ(send_counter(link), 1u);
  EXPECT_EQ(highest_received(link), 0u);
  EXPECT_EQ(key_generation(link), 0u);
  // The datagram is well formed with a non-zero key id, so what is left to refuse it is the lack
  // of an installed key.
  EXPECT_FALSE(opens(link, relay_datagram(key_bytes(1), 5, 1, {1})));
}

TEST_F(Keyed, InstallSetsEveryPartOfTheState) {
  EXPECT_EQ(send_key_id(link), kId);
  EXPECT_EQ(key_generation(link), 1u);
  EXPECT_EQ(send_counter(link), 1u);
  auto copy = link_key_copy(link);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->bytes, key);
  auto lease = take_send(link);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->sequence(), 1u);  // 0 belongs to the registration
  EXPECT_EQ(lease->key_id(), kId);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), lease->key().begin()));
  // Taking one lease moved the counter from 1 to 2; it names the next sequence, not the last one
  // used.
  EXPECT_EQ(send_counter(link), 2u);
}

TEST_F(Keyed, OpenDecryptsInPlaceAndReportsTheType) {
  // Type 0 differs from the helper's default of 1, so the type checked below has to come from this
  // header.
  Bytes d = relay_datagram(key, kId, 7, {1, 2, 3}, 0);
  auto opened = open(link, d);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, 0);
  EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()), (Bytes{1, 2, 3}));
  // The payload is a view into the datagram just behind its header, so it lives no longer than
  // that buffer.
  EXPECT_EQ(opened->payload.data(), d.data() + 10);
  EXPECT_EQ(highest_received(link), 7u);
}

TEST_F(Keyed, ReplayRulesThroughOpen) {
  EXPECT_FALSE(opens(link, from_relay(0))) << "sequence 0 counts as seen after an install";
  EXPECT_TRUE(opens(link, from_relay(1)));
  EXPECT_FALSE(opens(link, from_relay(1))) << "the same datagram twice";

  const std::uint32_t h = 3000;
  ASSERT_TRUE(opens(link, from_relay(h)));
  struct Case {
    const char* name;
    std::uint32_t seq;
    bool accepted;
  };
  // The cases run in order on one link. The first moves the highest sequence from 3000 to 3001;
  // then 1977 has age 1024 and is taken once, while 1976 has age 1025 and is refused.
  const Case cases[] = {
      {"H + 1", h + 1, true},
      {"H again", h, false},
      {"H + 1 again", h + 1, false},
      {"H - 1023 (age 1024 from H + 1)", h - 1023, true},
      {"H - 1023 again", h - 1023, false},
      {"H - 1024 is now too old", h - 1024, false},
      {"a gap inside the window", h - 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(opens(link, from_relay(c.seq)), c.accepted) << c.name;
  // Late arrivals inside the window are recorded without moving its top, which stays at 3001.
  EXPECT_EQ(highest_received(link), h + 1u);
}

TEST_F(Keyed, OldestAcceptedAgeIs1024) {
  const std::uint32_t h = 5000;
  ASSERT_TRUE(opens(link, from_relay(h)));
  // With 5000 as the highest, 3975 is one too old and 3976 is the last one accepted. The repeat of
  // 3976 shows that the oldest slot is tracked too.
  EXPECT_FALSE(opens(link, from_relay(h - 1025)));
  EXPECT_TRUE(opens(link, from_relay(h - 1024)));
  EXPECT_FALSE(opens(link, from_relay(h - 1024)));
}

TEST_F(Keyed, ABadTagChangesNothing) {
  Bytes genuine = from_relay(9, {5, 6, 7, 8});
  Bytes forged = genuine;
  // Index 12 is the third ciphertext byte, behind the ten header bytes. The header stays intact,
  // so the refusal has to come from the tag check.
  forged[12] ^= 0x01;
  const Bytes forged_before = forged;
  EXPECT_FALSE(open(link, forged));
  EXPECT_EQ(forged, forged_before) << "a refused datagram keeps its bytes";
  EXPECT_EQ(highest_received(link), 0u);
  EXPECT_TRUE(opens(link, genuine)) << "the window did not record the forged sequence";
}

TEST_F(Keyed, RefusesMalformedHeadersAndShortDatagrams) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
  };
  const Case cases[] = {
      {"magic", [](Bytes& d) { d[0] = 'X'; }},
      {"version", [](Bytes& d) { d[2] = 5; }},
      {"type 7", [](Bytes& d) { d[3] = 7; }},
      {"other key id", [](Bytes& d) { d[4] ^= 1; }},
      {"one byte short", [](Bytes& d) { d.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Sequence 50 can serve all cases because a refused datagram is not recorded. A case that was
    // wrongly accepted would show up in its own expectation.
    Bytes d = from_relay(50, {1, 2, 3});
    c.spoil(d);
    EXPECT_FALSE(opens(link, d)) << c.name;
  }
  // Covers lengths 0 to 25. The full datagram with an empty body has 26 bytes, and the block after
  // the loop shows that exactly this length opens.
  for (std::size_t len = 0; len < packet::kMinSealedBytes; ++len) {
    Bytes d = from_relay(60, {});
    d.resize(len);
    EXPECT_FALSE(opens(link, d)) << len << " bytes";
  }
  Bytes empty = from_relay(61, {});
  ASSERT_EQ(empty.size(), 26u);
  auto opened = open(link, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->payload.empty());
}

TEST_F(Keyed, OpenGivesUpWhileTheReceiveStateIsHeld) {
  TryLock& lock = receive_lock_for_testing(link);
  // The lock is held by this same thread, so an open() that waited for it would hang here instead
  // of returning a refusal.
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(opens(link, from_relay(2)));
  lock.unlock();
  // The same sequence is accepted now, which it would not be if the refused attempt had been
  // entered in the window.
  EXPECT_TRUE(opens(link, from_relay(2))) << "the refused copy left no trace";
}

TEST_F(Keyed, ReinstallAndClearRefuseTheOldKey) {
  ASSERT_TRUE(opens(link, from_relay(1)));
  const auto other = key_bytes(2);
  ASSERT_TRUE(install_key(link, 0x99, other).has_value());
  EXPECT_FALSE(opens(link, from_relay(2))) << "previous key id";
  EXPECT_FALSE(opens(link, relay_datagram(other, kId, 3, {1}))) << "previous key id, new key";
  // Sequence 1 was already received under the first key. It is accepted again because an install
  // starts the replay window afresh.
  EXPECT_TRUE(opens(link, relay_datagram(other, 0x99, 1, {1})));
  EXPECT_EQ(highest_received(link), 1u);

  // Each lease is a temporary that ends with its statement, so clear_key() below has none to wait
  // for. Four of them take the counter from 1 to 5.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(take_send(link));
  EXPECT_EQ(send_counter(link), 5u);
  clear_key(link);
  EXPECT_EQ(send_counter(link), 5u) << "kept through a clear";
  EXPECT_FALSE(take_send(link));
  EXPECT_EQ(send_counter(link), 5u);
  EXPECT_FALSE(send_key_id(link));
  EXPECT_FALSE(link_key_copy(link));
  EXPECT_FALSE(opens(link, relay_datagram(other, 0x99, 2, {1})));
  EXPECT_EQ(highest_received(link), 1u);
  // Two installs happened, the fixture's and the one above. Neither the clear nor the refused
  // datagrams count.
  EXPECT_EQ(key_generation(link), 2u);
}

TEST_F(Keyed, GenerationAndReceiveTimeFollowInstalls) {
  clear_key(link);
  EXPECT_EQ(key_generation(link), 1u) << "a clear never lowers it";
  const auto before = steady_clock::now();
  ASSERT_TRUE(install_key(link, 3, key_bytes(3)).has_value());
  const auto after = steady_clock::now();
  EXPECT_EQ(key_generation(link), 2u);
  // No datagram has arrived since the install, so the install itself must have set the receive
  // time.
  auto t = last_receive_instant(link);
  ASSERT_TRUE(t);
  // The microsecond of slack admits a stored instant that is coarser than the clock and so lies
  // just before the first reading.
  EXPECT_GE(*t, before - std::chrono::microseconds(1));
  EXPECT_LE(*t, after);

  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_TRUE(opens(link, relay_datagram(key_bytes(3), 3, 1, {})));
  auto t2 = last_receive_instant(link);
  ASSERT_TRUE(t2);
  EXPECT_GE(*t2 - *t, std::chrono::milliseconds(3));
}

TEST_F(Keyed, SpentSequenceSpace) {
  set_send_counter_for_testing(link, 0xFFFFFFFEu);
  auto last = take_send(link);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->sequence(), 0xFFFFFFFEu);
  // Gives the lease back before the install further down, which would otherwise wait for it
  // without end on this thread.
  last.reset();
  EXPECT_FALSE(take_send(link)) << "0xFFFFFFFF is never sent";
  // The counter is wider than the 32-bit sequence: handing out 0xFFFFFFFE left it at 0xFFFFFFFF,
  // and the refused take moved it to 0x100000000 instead of wrapping to 0.
  EXPECT_EQ(send_counter(link), 0x100000000u) << "the counter still advances";
  EXPECT_FALSE(take_send(link));
  ASSERT_TRUE(install_key(link, 8, key_bytes(8)).has_value());
  auto fresh = take_send(link);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sequence(), 1u);
}

// Reusing key bytes on a link would repeat (key, nonce) pairs; every route back is refused.
TEST(Link, SameKeyBytesAreNeverInstalledTwiceOnOneLink) {
  LinkCrypto link;
  const auto k1 = key_bytes(10), k2 = key_bytes(20), k3 = key_bytes(30);
  ASSERT_TRUE(install_key(link, 1, k1).has_value());
  // Moves the counter to 4, so a refused install that wrongly reset it to 1 would be noticed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(take_send(link));

  struct Step {
    const char* name;
    bool clear_first;
    const std::array<std::uint8_t, 32>* key;
    std::uint16_t id;
    bool installed;
  };
  // Each step builds on the state left by the one before. The clear in the fifth step still holds
  // in the sixth, since the install between them was refused; that one therefore runs on a link
  // without a key.
  const Step steps[] = {
      {"same key while installed", false, &k1, 1, false},
      {"same key under another id", false, &k1, 2, false},
      {"a different key replaces it", false, &k2, 3, true},
      {"the first key again", false, &k1, 4, false},
      {"the first key after a clear", true, &k1, 5, false},
      {"the second key after a clear", false, &k2, 6, false},
      {"a third key", false, &k3, 7, true},
  };
  for (const auto& s : steps) {
    if (s.clear_first) clear_key(link);
    // Read after the optional clear, so the comparison below sees what the refused install did and
    // not what the clear did.
    const auto id_before = send_key_id(link);
    const auto counter_before = send_counter(link);
    const auto generation_before = key_generation(link);
    auto r = install_key(link, s.id, *s.key);
    EXPECT_EQ(r.has_value(), s.installed) << s.name;
    if (s.installed) {
      EXPECT_EQ(send_key_id(link), s.id) << s.name;
      EXPECT_EQ(send_counter(link), 1u) << s.name;
    } else {
      EXPECT_EQ(r.error(), InstallError::key_reused) << s.name;
      EXPECT_EQ(send_key_id(link), id_before) << s.name;
      EXPECT_EQ(send_counter(link), counter_before) << s.name;
      EXPECT_EQ(key_generation(link), generation_before) << s.name;
    }
  }
  // Another link knows nothing of this one's keys.
  LinkCrypto other;
  EXPECT_TRUE(install_key(other, 1, k1).has_value());
}

// The record of installed keys is a bounded window of the latest ones: a link that rekeys for
// days holds no more than that, and still refuses any key of the window.
TEST(LinkCrypto, TheRecordOfInstalledKeysKeepsOnlyTheLatest) {
  LinkCrypto link;
  // Writes n into the first eight bytes, low byte first, so different values of n give different
  // keys.
  const auto key_n = [](std::size_t n) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < 8; ++i) k[i] = std::uint8_t(n >> (8 * i));
    k[31] = 0xA5;
    return k;
  };
  // Three full windows and five more, so old entries have been displaced many times. With K keys
  // kept, the window ends up holding numbers 2K + 5 to 3K + 4, and 2K + 4 is the newest one
  // forgotten.
  const std::size_t installs = 3 * kInstalledKeysKept + 5;
  for (std::size_t n = 0; n < installs; ++n)
    ASSERT_TRUE(install_key(link, std::uint16_t(n), key_n(n)).has_value()) << n;
  // Every key of the window is still refused, the newest and the oldest kept alike.
  for (std::size_t n = installs - kInstalledKeysKept; n < installs; ++n) {
    // A refusal must not add an entry: going from oldest to newest, added duplicates would push
    // out keys this loop has yet to check.
    auto again = install_key(link, 1, key_n(n));
    ASSERT_FALSE(again.has_value()) << n;
    EXPECT_EQ(again.error(), InstallError::key_reused) << n;
  }
  // The one just before the window has been forgotten.
  EXPECT_TRUE(install_key(link, 2, key_n(installs - kInstalledKeysKept - 1)).has_value());
}

// An install waits for a seal still holding the previous key, then frees that key.
TEST_F(Keyed, InstallWaitsForALeaseOfThePreviousKey) {
  auto lease = take_send(link);
  ASSERT_TRUE(lease);
  std::atomic<bool> done{false};
  std::thread installer([&] {
    ASSERT_TRUE(install_key(link, 77, key_bytes(77)).has_value());
    done = true;
  });
  // Gives the installer time to reach its wait. A thread that starts late cannot fail the check
  // below, only make it weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()) << "the key was released under a running seal";
  EXPECT_EQ(lease->key_id(), kId);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), lease->key().begin()));
  // Must come before the join: the installer cannot finish while the lease lives, so the other
  // order would deadlock.
  lease.reset();
  installer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(send_key_id(link), 77);
}

TEST(Link, LeaseMovesKeepOneReaderCount) {
  LinkCrypto link;
  ASSERT_TRUE(install_key(link, 4, key_bytes(4)).has_value());
  {
    auto a = take_send(link);
    ASSERT_TRUE(a);
    // Moving hands the reader count to b. If both leases owned it, the reset of a would drop it to
    // zero, and the clear could finish while b is still in use.
    std::optional<SendLease> b(std::move(*a));
    a.reset();  // the moved-from lease must not release the count
    std::atomic<bool> done{false};
    std::thread clearer([&] {
      clear_key(link);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    b.reset();
    clearer.join();
  }
  EXPECT_FALSE(send_key_id(link));
}

TEST(Link, WipingHelpers) {
  std::array<std::uint8_t, 32> k = key_bytes(9);
  zeroize_key(k);
  EXPECT_EQ(k, (std::array<std::uint8_t, 32>{}));

  std::optional<ReceiveKey> record;
  wipe_key_record(record);  // nothing held: nothing to do
  EXPECT_FALSE(record);
  // The helper must empty the optional as well as wipe it. Only the emptying is checked, since the
  // key bytes cannot be read through an empty optional.
  record.emplace(ReceiveKey{crypto::Key(key_bytes(9)), {}, 3});
  wipe_key_record(record);
  EXPECT_FALSE(record);
}

}  // namespace
}  // namespace vt::link
