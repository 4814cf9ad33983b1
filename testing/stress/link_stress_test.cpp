// Key swaps under load: two audio threads seal on one link while the session thread clears and
// installs fresh keys and seals control messages, and a receive thread opens the relay's
// datagrams. Every datagram must open under the key its key id names, and no (key id,
// sequence) pair may ever be sealed twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "core/control/control.h"
#include "core/wire/link.h"
#include "core/wire/packet.h"
#include "testing/stress/stress_budget.h"

namespace vt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kMaxInstalls = 3000;
constexpr int kMinInstalls = 60;  // reached however slow the machine is, within the hard limit
using stress::kBudget;
using stress::kHardLimit;

std::array<std::uint8_t, 32> key_for(std::uint16_t key_id) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(key_id * 31 + i * 7 + 1);
  k[0] = static_cast<std::uint8_t>(key_id);
  k[1] = static_cast<std::uint8_t>(key_id >> 8);
  return k;
}

using packet::detail::le16;
using packet::detail::le32;

struct Sealed {
  std::uint16_t key_id;
  std::uint32_t sequence;
  bool operator<(const Sealed& o) const {
    return key_id != o.key_id ? key_id < o.key_id : sequence < o.sequence;
  }
  bool operator==(const Sealed&) const = default;
};

// Opens a client datagram as the relay would, under the key its key id names.
bool opens_under_named_key(std::span<const std::uint8_t> datagram, Bytes& scratch) {
  scratch.assign(datagram.begin(), datagram.end());
  const std::uint16_t key_id = le16(scratch.data() + 4);
  const std::uint32_t seq = le32(scratch.data() + 6);
  const auto key = key_for(key_id);
  std::span<std::uint8_t> all(scratch);
  return crypto::open(key, packet::client_nonce(seq), all.first(10),
                      all.subspan(10, scratch.size() - 26), all.last<16>());
}

TEST(LinkStress, KeySwapsNeverRepeatOrMispairASequence) {
  link::LinkCrypto link;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad_opens{0};
  std::atomic<std::uint64_t> received{0};

  auto sealer = [&](std::uint32_t stream, std::vector<Sealed>& out) {
    std::array<std::uint8_t, packet::kMaxAudioDatagram> buffer{};
    std::array<std::uint8_t, 26> payload{};
    Bytes scratch;
    for (std::uint32_t frame = 0; !stop.load(std::memory_order_relaxed); ++frame) {
      payload[0] = static_cast<std::uint8_t>(stream);
      const std::size_t n = packet::seal_audio(link, frame, frame * 1000, packet::AudioCodec::opus,
                                               1, payload, buffer);
      if (n == 0) continue;
      const std::span<const std::uint8_t> d(buffer.data(), n);
      if (!opens_under_named_key(d, scratch) || scratch[20] != stream) ++bad_opens;
      out.push_back({le16(buffer.data() + 4), le32(buffer.data() + 6)});
    }
  };

  // The relay's side: seals towards the client under whatever key id is current.
  auto receiver = [&] {
    Bytes d(10 + 8 + 16);
    for (std::uint32_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
      const auto id = link::send_key_id(link);
      if (!id) continue;
      const auto key = key_for(*id);
      std::span<std::uint8_t> all(d);
      packet::write_header(all.first<10>(), packet::DatagramType::audio, *id, seq);
      std::fill(d.begin() + 10, d.end() - 16, static_cast<std::uint8_t>(seq));
      crypto::seal(key, packet::relay_nonce(seq), all.first(10), all.subspan(10, 8), all.last<16>());
      if (auto opened = link::open(link, d)) {
        ++received;
        if (opened->payload.size() != 8 || opened->payload[7] != static_cast<std::uint8_t>(seq))
          ++bad_opens;
      }
    }
  };

  std::vector<Sealed> audio_a, audio_b, control_sealed;
  std::thread a(sealer, 1, std::ref(audio_a));
  std::thread b(sealer, 2, std::ref(audio_b));
  std::thread r(receiver);

  // The session thread: clear, install a fresh key under a fresh id, send a few control messages.
  const control::Control leave{control::Leave{}};
  Bytes scratch;
  int installs = 0;
  const auto start = Clock::now();
  auto more = [&] {
    const auto spent = Clock::now() - start;
    if (spent >= kHardLimit) return false;
    return installs < kMinInstalls || (installs < kMaxInstalls && spent < kBudget);
  };
  for (std::uint16_t id = 1; more(); ++id) {
    link::clear_key(link);
    ASSERT_TRUE(link::install_key(link, id, key_for(id)).has_value());
    ++installs;
    for (int i = 0; i < 3; ++i) {
      auto d = packet::seal_control(link, leave);
      ASSERT_TRUE(d);
      if (!opens_under_named_key(*d, scratch)) ++bad_opens;
      control_sealed.push_back({le16(d->data() + 4), le32(d->data() + 6)});
    }
    std::this_thread::yield();
  }
  stop = true;
  a.join();
  b.join();
  r.join();

  EXPECT_EQ(bad_opens.load(), 0u);
  EXPECT_GE(installs, kMinInstalls);
  EXPECT_GT(audio_a.size() + audio_b.size(), 1000u);
  EXPECT_GT(received.load(), 0u);

  std::vector<Sealed> all;
  all.insert(all.end(), audio_a.begin(), audio_a.end());
  all.insert(all.end(), audio_b.begin(), audio_b.end());
  all.insert(all.end(), control_sealed.begin(), control_sealed.end());
  std::sort(all.begin(), all.end());
  const auto repeated = std::adjacent_find(all.begin(), all.end());
  if (repeated != all.end())
    ADD_FAILURE() << "key id " << repeated->key_id << " sequence " << repeated->sequence
                  << " sealed twice";

  // Every successful seal used up exactly one number of its own key: per key id the numbers
  // are 1, 2, 3, ... without a gap.
  std::map<std::uint16_t, std::uint32_t> expected_next;
  for (const auto& s : all) {
    auto [it, fresh] = expected_next.emplace(s.key_id, 1);
    ASSERT_EQ(s.sequence, it->second) << "key id " << s.key_id;
    ++it->second;
  }
}

}  // namespace
}  // namespace vt
