// The output callback's receive side: classification into the control ring, link
// statistics, decoding into peer slots, idle handling and the link-change reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"

namespace vt::client {
namespace {

using namespace testing;
using packet::AudioCodec;
using packet::DatagramType;

struct Receive : ::testing::Test {
  Room room;
  std::unique_ptr<OutputState> out;
  std::shared_ptr<control_ring::Ring> control;

  void SetUp() override { build(room.params()); }
  void build(audio_host::OpenParams p) {
    auto states = audio_host::build_states(p);
    ASSERT_TRUE(states.has_value()) << states.error();
    out = std::move(states->output);
    control = states->control;
  }
  void call(std::size_t frames = 64) { run_output(*out, frames); }

  std::vector<control_ring::ControlSlot> ring_slots() {
    std::vector<control_ring::ControlSlot> v;
    while (const auto* s = control->front()) {
      v.push_back(*s);
      control->pop();
    }
    return v;
  }

  // An Opus frame of a 440 Hz tone, encoded as a sender does.
  Bytes opus_frame(std::uint32_t counter, unsigned channels = 1) {
    static auto encoder_mono = opus::new_encoder(64, 1);
    static auto encoder_stereo = opus::new_encoder(64, 2);
    std::vector<float> x(64 * channels);
    for (std::size_t i = 0; i < 64; ++i)
      for (unsigned c = 0; c < channels; ++c)
        x[i * channels + c] = 0.3f * float(std::sin(2 * std::numbers::pi * 440.0 * double(counter * 64 + i) / 48000.0));
    std::array<std::uint8_t, 64> packet{};
    const int n = opus::encode(channels == 2 ? *encoder_stereo : *encoder_mono, x, packet);
    return Bytes(packet.begin(), packet.begin() + std::max(n, 0));
  }
  PeerSlot* peer_of(std::uint16_t id) {
    for (PeerSlot& p : out->peers)
      if (p.active && p.source_id == id) return &p;
    return nullptr;
  }
};

TEST_F(Receive, ControlDatagramGoesToTheRingWithGenerationAndTime) {
  room.now_us = 0x1'2345'6789;
  const Bytes body = {'{', '}', 'x'};
  room.send_control(body);
  call();
  const auto slots = ring_slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].generation, 1u);
  EXPECT_EQ(slots[0].length, 3u);
  EXPECT_EQ(slots[0].received_us, 0x2345'6789u);  // engine clock, low 32 bits
  EXPECT_EQ(slots[0].opened, 1);
  EXPECT_EQ(std::memcmp(slots[0].data, body.data(), 3), 0);
  EXPECT_EQ(slots[0].data[3], 0);
}

TEST(ReceiveArrival, StampAgainstTheCallbacksStartTable) {
  constexpr std::uint64_t kNow = 5'000'000;      // µs, engine clock
  constexpr std::uint64_t kBase = 900'000'000'000;  // ns, stamp clock at the callback's start
  const struct {
    const char* what;
    std::optional<std::uint64_t> base, stamp;
    std::uint64_t want;
  } cases[] = {
      {"waited 20 ms in the queue", kBase, kBase - 20'000'000, kNow - 20'000},
      {"came in during the drain", kBase, kBase + 150'000, kNow + 150},
      {"no stamp from the system", kBase, std::nullopt, kNow},
      {"hand-driven clock", std::nullopt, kBase - 20'000'000, kNow},
      {"a clock step back: stamp from the future", kBase, kBase + 3'000'000'000ull, kNow},
      {"a clock step forward: stamp older than a second", kBase, kBase - 2'000'000'000ull, kNow},
      {"older than the engine clock itself", kBase, kBase - 900'000'000, kNow - 900'000},
  };
  for (const auto& c : cases) EXPECT_EQ(arrival_us(kNow, c.base, c.stamp), c.want) << c.what;
  EXPECT_EQ(arrival_us(300, kBase, kBase - 900'000), 0u) << "never before the clock's origin";
}

TEST_F(Receive, ADatagramCountsFromItsArrivalNotFromALateCallback) {
  audio_host::OpenParams p = room.params();
  p.clock = {};  // the real clock: the system's receive stamps are on real time
  build(p);
  room.send_control({'{', '}'});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the callback comes late
  const auto called = static_cast<std::uint32_t>(out->clock.now_us());
  call();
  const auto slots = ring_slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_GE(called - slots[0].received_us, 25'000u) << "stamped when it arrived, not when read";
  EXPECT_LT(called - slots[0].received_us, 10'000'000u);
}

TEST_F(Receive, ControlPayloadSizesTable) {
  struct Case {
    const char* name;
    std::size_t length;
    bool sealed;
    bool kept;
  };
  const Case cases[] = {
      {"sealed 1226 fills the slot", 1226, true, true},
      {"unopened 1226", 1226, false, true},
      {"unopened 1227 dropped", 1227, false, false},
      {"unopened 9 bytes", 9, false, true},
  };
  for (const Case& c : cases) {
    Bytes body(c.length, 'a');
    if (c.sealed)
      room.send_control(body);
    else
      room.send_raw(body);
    call();
    const auto slots = ring_slots();
    ASSERT_EQ(slots.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(slots[0].length, c.length) << c.name;
    EXPECT_EQ(slots[0].opened, c.sealed ? 1 : 0) << c.name;
    EXPECT_EQ(slots[0].data[c.length - 1], 'a') << c.name;
  }
}

TEST_F(Receive, DatagramsOnlyFromTheRelayAddress) {
  udp::Socket stranger = loopback_socket();
  room.send_raw({1, 2, 3, 4}, &stranger);
  room.send_raw({5, 6, 7, 8});
  call();
  const auto slots = ring_slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].data[0], 5);

  // Sealed ones neither, even under the link's key: only the relay speaks on the room socket.
  room.send_raw(relay_seal(room.key, room.key_id, room.sequence++, packet::DatagramType::control, {'{', '}'}), &stranger);
  call();
  EXPECT_TRUE(ring_slots().empty());
  room.send_control({'{', '}'});
  call();
  EXPECT_EQ(ring_slots().size(), 1u);

  // A link whose relay address is not known yet passes nothing unopened on.
  room.install_link(2, false);
  call();
  room.send_raw({5, 6, 7, 8});
  call();
  EXPECT_TRUE(ring_slots().empty());
}

// A flood from another address is counted apart and bounded on its own: the relay's own
// datagram behind it is still read in the same buffer.
TEST_F(Receive, AFloodFromElsewhereIsCountedApartAndDoesNotDelayTheRelay) {
  udp::Socket stranger = loopback_socket();
  for (std::size_t i = 0; i < kDrainCap + 20; ++i) room.send_raw({1, 2, 3, 4}, &stranger);
  room.send_control({'{', '}'});
  call();
  EXPECT_EQ(ring_slots().size(), 1u);
  EXPECT_EQ(room.stats->foreign, kDrainCap + 20);
  EXPECT_EQ(room.stats->discarded, 0u);
}

// Datagrams from another address are bounded per buffer on their own count; the rest wait
// for the next buffer.
TEST_F(Receive, ForeignDatagramsStopAtTheirCapPerBuffer) {
  ASSERT_TRUE(room.link->socket.set_receive_buffer(1u << 20));  // the default holds about the cap
  udp::Socket stranger = loopback_socket();
  for (std::size_t i = 0; i < kForeignCap + 44; ++i) room.send_raw({1, 2, 3, 4}, &stranger);
  call();
  EXPECT_EQ(room.stats->foreign, kForeignCap);
  call();
  EXPECT_EQ(room.stats->foreign, kForeignCap + 44);
}

// However many datagrams wait, the drain ends once its time is up (the clock is read before
// each batch after the first): with each reading a quarter of the budget later, the fourth
// check after the start ends it, four batches in; the rest waits for the next buffers.
TEST_F(Receive, TheDrainEndsWhenItsTimeIsUp) {
  audio_host::OpenParams p = room.params();
  p.clock.stepping = &room.now_us;
  p.clock.step_us = kDrainBudgetUs / 4;
  build(p);
  for (int i = 0; i < 100; ++i) {
    Bytes d = relay_seal(room.key, room.key_id, room.sequence++, DatagramType::audio, {0, 0, 0, 0});
    d.back() ^= 1;  // read and discarded: counted
    room.send_raw(d);
  }
  for (std::uint64_t k = 1; k <= 4; ++k) {
    call();
    EXPECT_EQ(room.stats->discarded, std::min<std::uint64_t>(100, 4 * kReceiveBatch * k)) << "buffer " << k;
  }
}

TEST_F(Receive, FullRingDropsAreCounted) {
  for (int i = 0; i < 18; ++i) room.send_control({'{', '}'});
  call();
  EXPECT_EQ(ring_slots().size(), 16u);
  EXPECT_EQ(room.stats->control_ring_full, 2u);
}

TEST_F(Receive, DrainStopsAtTheCapPerBuffer) {
  // Sealed junk under the link's key id: every one that is read counts as discarded.
  for (int i = 0; i < 200; ++i) {
    Bytes d = relay_seal(room.key, room.key_id, room.sequence++, DatagramType::audio, {0, 0, 0, 0});
    d.back() ^= 1;
    room.send_raw(d);
  }
  call();
  EXPECT_EQ(room.stats->discarded, kDrainCap);
  call();
  EXPECT_EQ(room.stats->discarded, 200u);
}

TEST_F(Receive, DiscardedTable) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint64_t discarded;
  };
  Bytes bad_tag = relay_seal(room.key, room.key_id, 900, DatagramType::control, {'x'});
  bad_tag[12] ^= 0x40;
  const Case cases[] = {
      {"bad tag", bad_tag, 1},
      {"other key id", relay_seal(room.key, 0x77, 901, DatagramType::control, {'x'}), 1},
      {"audio body under 4 bytes", relay_seal(room.key, room.key_id, 902, DatagramType::audio, {1, 2, 3}), 1},
      {"empty bundle", relay_seal(room.key, room.key_id, 903, DatagramType::audio, {1, 2, 3, 4}), 0},
  };
  for (const Case& c : cases) {
    room.stats->discarded = 0;
    room.send_raw(c.datagram);
    call();
    EXPECT_EQ(room.stats->discarded, c.discarded) << c.name;
  }
}

TEST_F(Receive, EntryRunningPastTheEndEndsTheBundle) {
  Bytes b = bundle(0, {{.source = 4, .frame = 1, .payload = pcm_constant(8, 100)}});
  b[4] = 600 & 0xFF;  // the first entry declares 600 bytes with 16 left
  b[5] = 600 >> 8;
  room.send_raw(relay_seal(room.key, room.key_id, room.sequence++, DatagramType::audio, b));
  call();
  EXPECT_EQ(room.stats->rx_pkts, 0u);
  EXPECT_EQ(room.stats->received, 0u);
  EXPECT_EQ(peer_of(4), nullptr);
}

TEST_F(Receive, PcmEntryLengthsTable) {
  struct Case {
    const char* name;
    std::uint8_t channels;
    std::size_t bytes;
    std::uint64_t written;  // samples per buffer; 0 = skipped
  };
  const Case cases[] = {
      {"mono 130 bytes is 65 samples", 1, 130, 65},
      {"stereo 6 bytes is not whole frames", 2, 6, 0},
      {"stereo 8 bytes is 2 frames", 2, 8, 2},
  };
  std::uint16_t id = 20;
  for (const Case& c : cases) {
    room.send_audio(0, {{.source = ++id, .frame = 1, .channels = c.channels, .payload = pcm_constant(c.bytes / 2, 1000)}});
    call();
    PeerSlot* p = peer_of(id);
    if (c.written == 0) {
      EXPECT_EQ(p, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->left.write_pos, c.written) << c.name;
    EXPECT_EQ(p->right.write_pos, c.written) << c.name;
    EXPECT_EQ(p->channels, c.channels) << c.name;
  }
}

TEST_F(Receive, StereoPcmSplitsEvenAndOddSamples) {
  const std::int16_t samples[] = {1000, -2000, 3000, -4000};
  room.send_audio(0, {{.source = 9, .frame = 1, .channels = 2, .payload = pcm(samples)}});
  call();
  PeerSlot* p = peer_of(9);
  ASSERT_NE(p, nullptr);
  EXPECT_FLOAT_EQ((*p->left.ring)[0], 1000 / 32767.0f);
  EXPECT_FLOAT_EQ((*p->left.ring)[1], 3000 / 32767.0f);
  EXPECT_FLOAT_EQ((*p->right.ring)[0], -2000 / 32767.0f);
  EXPECT_FLOAT_EQ((*p->right.ring)[1], -4000 / 32767.0f);
}

TEST_F(Receive, LossReorderAndConcealment) {
  for (std::uint32_t f : {10u, 11u, 14u})
    room.send_audio(0, {{.source = 5, .frame = f, .codec = AudioCodec::opus, .payload = opus_frame(f)}});
  call();
  PeerSlot* p = peer_of(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->counters.lost, 2u);
  EXPECT_EQ(room.stats->lost, 2u);
  EXPECT_EQ(room.stats->rx_lost, 2u);
  EXPECT_EQ(room.stats->received, 3u);
  // 12 and 13 are concealed before 14 is decoded: five frames in each buffer.
  EXPECT_EQ(p->left.write_pos, 5u * 64);
  EXPECT_EQ(p->right.write_pos, 5u * 64);
  EXPECT_EQ(p->last_codec, Codec::opus);

  room.send_audio(0, {{.source = 5, .frame = 13, .codec = AudioCodec::opus, .payload = opus_frame(13)}});
  call();
  EXPECT_EQ(p->counters.reordered, 1u);
  EXPECT_EQ(room.stats->reordered, 1u);
  EXPECT_EQ(room.stats->received, 3u);
  EXPECT_EQ(p->left.write_pos, 5u * 64);
  EXPECT_EQ(room.stats->rx_lost, 2u);  // an older counter changes nothing in the link totals
}

TEST_F(Receive, LongJumpResetsTheDecoderInsteadOfConcealing) {
  room.send_audio(0, {{.source = 5, .frame = 100, .codec = AudioCodec::opus, .payload = opus_frame(100)}});
  room.send_audio(0, {{.source = 5, .frame = 110, .codec = AudioCodec::opus, .payload = opus_frame(110)}});
  call();
  PeerSlot* p = peer_of(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->counters.lost, 9u);
  EXPECT_EQ(p->left.write_pos, 2u * 64);
}

TEST_F(Receive, BackwardRestartResyncsInsteadOfDroppingTheStream) {
  for (std::uint32_t f : {50000u, 50001u, 3u, 4u})
    room.send_audio(0, {{.source = 6, .frame = f, .codec = AudioCodec::opus, .payload = opus_frame(f)}});
  call();
  PeerSlot* p = peer_of(6);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->counters.reordered, 0u);
  EXPECT_EQ(p->counters.lost, 0u);
  EXPECT_EQ(room.stats->received, 4u);
  EXPECT_EQ(room.stats->rx_lost, 0u);
  EXPECT_EQ(p->left.write_pos, 4u * 64);
  // A small step back is still a reordered packet.
  room.send_audio(0, {{.source = 6, .frame = 2, .codec = AudioCodec::opus, .payload = opus_frame(2)}});
  call();
  EXPECT_EQ(p->counters.reordered, 1u);
  room.send_audio(0, {{.source = 6, .frame = 7, .codec = AudioCodec::opus, .payload = opus_frame(7)}});
  call();
  EXPECT_EQ(room.stats->rx_lost, 2u);  // the link totals count on from the new base
}

TEST_F(Receive, StereoOpusFillsBothBuffersFromItsChannels) {
  room.send_audio(0, {{.source = 8, .frame = 1, .codec = AudioCodec::opus, .channels = 2, .payload = opus_frame(1, 2)}});
  call();
  PeerSlot* p = peer_of(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->left.write_pos, 64u);
  EXPECT_EQ(p->right.write_pos, 64u);
  EXPECT_EQ(p->last_channels, 2);
}

TEST_F(Receive, SeventeenthSourceReplacesASourceSlotRoundRobin) {
  std::vector<Entry> entries;
  for (std::uint16_t id = 1; id <= 17; ++id) entries.push_back({.source = id, .frame = 1, .payload = pcm_constant(4, 1)});
  room.send_audio(0, entries);
  call();
  EXPECT_EQ(out->sources[1].id, 17);  // the index moved from 0 to 1
  EXPECT_EQ(out->sources[0].id, 1);
  EXPECT_EQ(out->source_rr, 1u);
}

TEST_F(Receive, EleventhSourceIsCountedButNotDecoded) {
  std::vector<Entry> entries;
  for (std::uint16_t id = 1; id <= 11; ++id) entries.push_back({.source = id, .frame = 1, .payload = pcm_constant(4, 1)});
  room.send_audio(0, entries);
  call();
  EXPECT_EQ(room.stats->rx_pkts, 11u);
  EXPECT_EQ(room.stats->received, 10u);
  EXPECT_EQ(peer_of(11), nullptr);
}

TEST_F(Receive, IdlePeerIsPausedOnceThenReleasedAndComesBackToItsSlot) {
  room.send_audio(0, {{.source = 3, .frame = 1, .payload = pcm_constant(64, 1)}});
  room.send_audio(0, {{.source = 4, .frame = 1, .payload = pcm_constant(64, 1)}});
  call();
  PeerSlot* p = peer_of(4);
  ASSERT_EQ(p, &out->peers[1]);
  room.send_audio(0, {{.source = 4, .frame = 5, .payload = pcm_constant(64, 1)}});
  call();
  EXPECT_EQ(p->counters.lost, 3u);

  room.advance_us(300000);
  call();
  call();
  EXPECT_TRUE(p->paused);
  EXPECT_EQ(p->counters.pauses, 1u);
  EXPECT_EQ(room.stats->peers[1].paused, 1u);

  room.advance_us(3000000);
  call();
  EXPECT_FALSE(p->active);
  EXPECT_EQ(room.stats->peers[1].in_use, 0u);

  // Slot 0 is free too, but the source that comes back finds the slot it had.
  room.send_audio(0, {{.source = 4, .frame = 9, .payload = pcm_constant(64, 1)}});
  call();
  ASSERT_EQ(peer_of(4), &out->peers[1]);
  EXPECT_FALSE(out->peers[0].active);
  EXPECT_EQ(p->counters.lost, 3u);  // kept: the same source came back
  EXPECT_EQ(p->counters.pauses, 1u);
}

TEST_F(Receive, SlotTakenByAnotherSourceStartsWithClearCounters) {
  room.send_audio(0, {{.source = 3, .frame = 1, .payload = pcm_constant(4, 1)},
                      {.source = 3, .frame = 4, .payload = pcm_constant(4, 1)}});
  call();
  PeerSlot& first = out->peers[0];
  EXPECT_EQ(first.counters.lost, 2u);
  room.advance_us(3000000);
  call();
  room.send_audio(0, {{.source = 40, .frame = 1, .payload = pcm_constant(4, 1)}});
  call();
  EXPECT_EQ(peer_of(40), &out->peers[0]);
  EXPECT_EQ(first.counters.lost, 0u);
  EXPECT_EQ(first.counters.pauses, 0u);
}

TEST_F(Receive, HearSelfDecidesAboutTheEchoEntries) {
  room.send_audio(0, {{.source = 2, .frame = 1, .echo = true, .payload = pcm_constant(4, 1)}});
  call();
  EXPECT_EQ(peer_of(2), nullptr);
  EXPECT_EQ(room.stats->rx_pkts, 0u);
  EXPECT_EQ(room.stats->received, 0u);

  room.core->mix.space = engine_core::kHearSelf;
  room.send_audio(0, {{.source = 2, .frame = 2, .echo = true, .payload = pcm_constant(4, 1)}});
  call();
  PeerSlot* p = peer_of(2);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->echo);
  EXPECT_EQ(room.stats->rx_pkts, 0u);  // the link totals never count one's own copy
  EXPECT_EQ(room.stats->received, 1u);
  EXPECT_EQ(room.stats->peers[std::size_t(p - out->peers.data())].own, 1u);
}

TEST_F(Receive, GlitchTestDropsAudioInsideTheWindow) {
  auto p = room.params();
  p.glitch_seconds = 0.1;
  build(p);
  room.now_us = 10'000'000;  // 0 mod 100 ms: inside the 25 ms window
  room.send_audio(0, {{.source = 3, .frame = 1, .payload = pcm_constant(4, 1)}});
  call();
  ASSERT_NE(peer_of(3), nullptr);
  EXPECT_EQ(peer_of(3)->left.write_pos, 0u);
  EXPECT_EQ(room.stats->received, 1u);
  room.now_us = 10'030'000;
  room.send_audio(0, {{.source = 3, .frame = 2, .payload = pcm_constant(4, 1)}});
  call();
  EXPECT_EQ(peer_of(3)->left.write_pos, 4u);
}

TEST_F(Receive, LinkChangeForgetsTheReceiveState) {
  room.send_audio(0, {{.source = 3, .frame = 1, .payload = pcm_constant(64, 1)},
                      {.source = 3, .frame = 3, .payload = pcm_constant(64, 1)}});
  call();
  ASSERT_NE(peer_of(3), nullptr);
  EXPECT_EQ(room.stats->rx_lost, 1u);
  room.install_link(2);
  call();
  EXPECT_EQ(peer_of(3), nullptr);
  EXPECT_EQ(room.stats->rx_lost, 0u);
  EXPECT_EQ(room.stats->rx_pkts, 0u);
  EXPECT_FALSE(out->sources[0].used);
  EXPECT_EQ(out->link_generation, 2u);
  // A new key on the same link resets as well.
  room.send_audio(0, {{.source = 3, .frame = 7, .payload = pcm_constant(64, 1)}});
  call();
  ASSERT_NE(peer_of(3), nullptr);
  const auto k = key_bytes(9);
  ASSERT_TRUE(link::install_key(room.link->crypto, room.key_id, k).has_value());
  call();
  EXPECT_EQ(peer_of(3), nullptr);
}

TEST_F(Receive, LinkDelayStatistics) {
  // Bundles 10 ms apart; the relay clock says the third took 40 ms longer than the first.
  room.send_audio(1000, {{.source = 3, .frame = 1, .payload = pcm_constant(4, 1)}});
  call();
  room.advance_us(10000);
  room.send_audio(11000, {{.source = 3, .frame = 2, .payload = pcm_constant(4, 1)}});
  call();
  room.advance_us(10000);
  room.send_audio(21000 - 40000, {{.source = 3, .frame = 3, .payload = pcm_constant(4, 1)},
                                  {.source = 4, .frame = 1, .payload = pcm_constant(4, 1)}});
  call();
  EXPECT_EQ(room.stats->rx_pkts, 4u);
  EXPECT_EQ(room.stats->rx_jitter_count, 2u);
  EXPECT_EQ(room.stats->rx_jitter_sum_us, 40000u);
  EXPECT_EQ(room.stats->rx_late, 2u);  // both entries of the late bundle
}

// Hostile bundles from the relay's own address, sealed under the link key, so that they pass
// the bundle walk: entries of every codec and channel count with random flags, lengths,
// sources, counters and payloads, some cut short. Decoding, concealment and the peer slots
// stay inside their buffers (the sanitizers watch), the output stays finite, and a sound
// stream afterwards is still heard.
TEST_F(Receive, HostileEntriesStayInsideTheirBuffers) {
  std::mt19937 rng(20);
  const auto byte = [&] { return std::uint8_t(rng()); };
  for (int d = 0; d < 3000; ++d) {
    Bytes plain;
    put32(plain, rng());
    const int entries = 1 + int(rng() % 4);
    for (int e = 0; e < entries; ++e) {
      const std::uint16_t length = std::uint16_t(rng() % 3 == 0 ? rng() % 1024 : rng() % 160);
      std::uint16_t flags = std::uint16_t(length | (rng() % 4) << 10 | (rng() % 2) << 12 | (rng() % 8 == 0 ? 1u << 13 : 0u));
      put16(plain, flags);
      put32(plain, rng() % 4 == 0 ? std::uint32_t(rng()) : std::uint32_t(d + e));
      put16(plain, std::uint16_t(1 + rng() % 24));
      put32(plain, rng());
      for (std::uint16_t i = 0; i < length; ++i) plain.push_back(byte());
    }
    if (rng() % 5 == 0) plain.resize(rng() % (plain.size() + 1));
    room.send_raw(relay_seal(room.key, room.key_id, room.sequence++, DatagramType::audio, plain));
    if (d % 3 == 0) {
      room.advance_us(1333);
      for (float x : run_output(*out, 64)) ASSERT_TRUE(std::isfinite(x)) << "datagram " << d;
    }
  }
  // A well-formed stream from a new source still gets a slot and is decoded.
  room.advance_us(3'000'000);
  call();
  for (std::uint32_t f = 0; f < 40; ++f) {
    room.send_audio(f * 1333, {{.source = 30, .frame = f, .codec = AudioCodec::opus, .payload = opus_frame(f)}});
    room.advance_us(1333);
    call();
  }
  EXPECT_NE(peer_of(30), nullptr);
}

// A sender whose device loses cycles: each cycle it made brings one frame, stamped with its
// clock; each it lost brings none. On one device clock with this client (the own stream
// through the relay) the lost cycles bring no call either; on a device of its own they do. A
// stall holds a frame and those behind it back for some cycles, then they come together.
struct LostCyclesCase {
  const char* name;
  bool one_device;                 // the receiving device loses the same cycles
  std::uint32_t lost_per_hundred;  // cycles the device loses, of every hundred
  std::uint32_t stall_every;       // frames between stalls (0: none)
  std::uint32_t stall_cycles;
  double lowest_target, highest_target;  // samples, after 3000 cycles
};

TEST_F(Receive, CyclesASendersDeviceLostAreNoLateness) {
  const LostCyclesCase cases[] = {
      {"no cycle lost", true, 0, 0, 0, 64, 64},
      {"one device, one cycle in a hundred lost (7.5 a second)", true, 1, 0, 0, 64, 64},
      {"one device, one in ten lost", true, 10, 0, 0, 64, 64},
      {"the sender's device alone, one in a hundred lost", false, 1, 0, 0, 64, 64},
      {"the sender's device alone, one in ten lost", false, 10, 0, 0, 64, 64},
      {"one device, a stall of 10.7 ms every hundred frames, cycles lost", true, 1, 100, 8, 64 + 7 * 64 - 24,
       64 + 8 * 64 + 24},
      {"the sender's alone, the same stalls and losses", false, 1, 100, 8, 64 + 7 * 64 - 24, 64 + 8 * 64 + 24},
  };
  constexpr std::uint64_t kCycleUs = 1333;  // 64 frames
  for (const LostCyclesCase& c : cases) {
    SCOPED_TRACE(c.name);
    audio_host::OpenParams p = room.params();
    p.jitter = {.frame_samples = 64, .margin = 64, .initial = 64, .quantile = 0.999, .max = 1200,
                .max_rate_dev = 0.0005, .conceal = jitter::ConcealMode::decay, .adaptive = true};
    build(p);
    const auto send = [&](std::uint32_t f, std::uint32_t clock) {
      room.send_audio(0, {{.source = 4, .frame = f, .clock = clock, .payload = pcm_constant(64, 1000)}});
    };
    std::uint32_t frame = 0, stall_left = 0, lost_cycles = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held;  // frame, its sender clock
    for (std::uint32_t cycle = 1; cycle <= 3000; ++cycle) {
      room.advance_us(kCycleUs);
      const bool lost = cycle % 100 < c.lost_per_hundred;
      lost_cycles += lost ? 1 : 0;
      if (!lost) {
        const auto clock = static_cast<std::uint32_t>(room.now_us.load());
        if (stall_left == 0 && c.stall_every && frame % c.stall_every == c.stall_every - 1) stall_left = c.stall_cycles;
        if (stall_left > 0) {
          held.emplace_back(frame, clock);
          if (--stall_left == 0) {
            for (const auto& [f, at] : held) send(f, at);
            held.clear();
          }
        } else {
          send(frame, clock);
        }
        ++frame;
      }
      if (!lost || !c.one_device) call();
    }
    const PeerSlot* peer = peer_of(4);
    ASSERT_NE(peer, nullptr);
    EXPECT_GE(peer->left.target, c.lowest_target);
    EXPECT_LE(peer->left.target, c.highest_target);
    // Both buffers are told the sender's lost time: within 5 %, as the sender's clock steps
    // 1333 µs where its counter's frames are 1333.3, and the last loss may wait for its verdict.
    const double lost_us = double(lost_cycles) * kCycleUs;
    EXPECT_NEAR(peer->left.sender_slip_us, lost_us, 0.05 * lost_us);
    EXPECT_EQ(peer->right.sender_slip_us, peer->left.sender_slip_us);
  }
}

// The own signal's way: the input call sends its frames, the relay's copies come back a while
// later and the output call takes them; the own path holds each step's sum.
TEST_F(Receive, TheOwnPathFollowsEachFrameFromItsSendToItsQueue) {
  auto states = audio_host::build_states(room.params());
  ASSERT_TRUE(states.has_value()) << states.error();
  InputState& in = *states->input;
  out = std::move(states->output);
  room.core->mix.space = engine_core::kHearSelf;
  room.core->input.input_mask = 0b01;
  const stats::OwnPath& path = room.stats->own_path;

  std::vector<float> capture(2 * 128, 0.1f);
  on_input(in, capture, std::nullopt);  // frames 0 and 1, sent at 10 s
  const std::vector<SentAudio> sent = room.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(path.sends, 2u);
  EXPECT_EQ(path.encode_us_sum, 0u);  // the hand-driven clock stood still during the call
  room.advance_us(700);
  for (const SentAudio& a : sent)
    room.send_audio(0, {{.source = 2, .frame = a.counter, .codec = AudioCodec::opus, .echo = true, .payload = a.payload}});
  room.send_audio(0, {{.source = 2, .frame = 4, .codec = AudioCodec::opus, .echo = true, .payload = sent[0].payload}});
  call();
  EXPECT_EQ(path.transits, 2u);  // frame 4 was never sent: its copy has no send to go by
  EXPECT_EQ(path.transit_us_sum, 2 * 700u);
  EXPECT_EQ(path.arrivals, 3u);
  EXPECT_EQ(path.wait_us_sum, 0u);  // a hand-driven clock stamps arrivals with the call's start
  // Queued ahead of each once written: 0, then 64, then 128 and frames 2 and 3, which the
  // codec made up.
  EXPECT_EQ(path.ahead_samples_sum, 0u + 64u + 256u);
  EXPECT_EQ(path.target_samples_sum, 3 * 64u);
  EXPECT_EQ(path.output_calls, 1u);
}

}  // namespace
}  // namespace vt::client
