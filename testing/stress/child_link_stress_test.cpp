// A child link under load: the session thread runs its passes while the room link re-keys, an
// audio thread seals the child's stream on the duplicate socket, and a command thread drops
// the child's keys as a room switch does. A relay thread acknowledges every hello. Every
// audio datagram the relay gets must open under the child key its key id names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wire/link.h"
#include "core/wire/packet.h"
#include "engine/track/pgm.h"
#include "testing/stress/stress_budget.h"

namespace vt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kMinRegistrations = 20;  // reached however slow the machine is, within the limit
using stress::kBudget;
using stress::kHardLimit;

crypto::Key parent_key(std::uint16_t id) {
  crypto::Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = std::uint8_t(id * 13 + i);
  return k;
}

using packet::detail::le16;

// The relay's side: answers hellos, and checks the audio against the keys it handed out.
struct FakeRelay {
  udp::Socket socket = std::move(*udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0)));
  std::map<std::uint16_t, crypto::Key> child_keys;  // relay thread only
  std::uint16_t next_id = 1000;
  std::atomic<int> acks{0};
  std::atomic<int> audio_opened{0};
  std::atomic<int> audio_refused{0};

  void serve(const std::atomic<bool>& stop) {
    std::array<std::uint8_t, 2048> buf{};
    while (!stop.load()) {
      const auto d = socket.recv_from(buf);
      if (!d) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const std::span<std::uint8_t> bytes(buf.data(), d->length);
      if (d->length < packet::kHeaderBytes || !d->from) continue;
      if (bytes[3] == 6 && d->length > packet::kChildBodyOffset + packet::kTagBytes) answer_hello(bytes, *d->from);
      if (bytes[3] == 0) check_audio(bytes);
    }
  }

  void answer_hello(std::span<std::uint8_t> d, const udp::Address& from) {
    packet::Salt salt;
    std::copy(d.begin() + 21, d.begin() + 37, salt.begin());
    const crypto::Key key = packet::derive_child_key(parent_key(le16(d.data() + 18)), salt, packet::ChildIndex(d[20]));
    const std::uint16_t id = next_id == 0xFFFF ? 1000 : next_id++;
    child_keys[id] = key;
    std::array<std::uint8_t, packet::kRegisterAckBytes> ack{};
    packet::write_header(std::span(ack).first<packet::kHeaderBytes>(), packet::DatagramType::register_ack, id, 0);
    ack[10] = std::uint8_t(id);
    ack[11] = std::uint8_t(id >> 8);
    crypto::seal(key.view(), packet::relay_nonce(0), std::span(ack).first(packet::kHeaderBytes),
                 std::span(ack).subspan(10, 2), std::span(ack).last<packet::kTagBytes>());
    socket.send_to(ack, from);
    acks.fetch_add(1);
  }

  void check_audio(std::span<std::uint8_t> d) {
    const auto key = child_keys.find(le16(d.data() + 4));
    if (key == child_keys.end() || d.size() < packet::kMinSealedBytes) return;
    const std::uint32_t seq = std::uint32_t(d[6] | d[7] << 8 | d[8] << 16) | std::uint32_t(d[9]) << 24;
    const bool ok = crypto::open(key->second.view(), packet::client_nonce(seq), d.first(packet::kHeaderBytes),
                                 d.subspan(10, d.size() - packet::kMinSealedBytes), d.last<packet::kTagBytes>());
    (ok ? audio_opened : audio_refused).fetch_add(1);
  }
};

TEST(ChildLinkStress, PassesReKeysResetsAndTheStreamTogether) {
  FakeRelay relay;
  const udp::Address relay_address = *relay.socket.local_address();
  room_link::ChildLink child;
  child.index = packet::ChildIndex::metronome;
  auto sockets = pgm::open_child_sockets(relay_address);
  ASSERT_TRUE(sockets) << sockets.error();
  child.socket = std::move(sockets->audio);
  const udp::Socket session_socket = std::move(sockets->session);
  link::LinkCrypto parent;
  ASSERT_TRUE(link::install_key(parent, 1, parent_key(1).view()));

  std::atomic<bool> stop{false};
  std::atomic<int> registrations{0};
  std::atomic<int> resets{0};
  std::thread relay_thread([&] { relay.serve(stop); });
  std::thread audio([&] {
    std::array<std::uint8_t, packet::kMaxAudioDatagram> out{};
    const std::array<std::uint8_t, 64> payload{};
    std::uint32_t frame = 0;
    while (!stop.load()) {
      const std::size_t n = packet::seal_audio(child.crypto, frame++, 0, packet::AudioCodec::pcm16, 1, payload, out);
      if (n) child.socket.send_to(std::span(out).first(n), relay_address);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread command([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
      pgm::reset_for_link(child);
      resets.fetch_add(1);
    }
  });

  const auto start = Clock::now();
  std::uint16_t parent_id = 1;
  bool was_keyed = false;
  for (int pass = 0;; ++pass) {
    const auto now = Clock::now();
    if ((now - start >= kBudget && registrations.load() >= kMinRegistrations) || now - start >= kHardLimit) break;
    if (pass % 400 == 399) {  // the room link re-registers now and then
      parent_id = parent_id == 60000 ? 1 : std::uint16_t(parent_id + 1);
      // EXPECT and break, not ASSERT: returning with the threads still running would abort the binary
      const bool installed = link::install_key(parent, parent_id, parent_key(parent_id).view()).has_value();
      EXPECT_TRUE(installed);
      if (!installed) break;
    }
    const bool active = pass % 1000 < 950;
    const auto looped = pgm::child_link_loop(child, session_socket, parent, relay_address, 7, active, now);
    EXPECT_TRUE(looped) << looped.error();
    if (!looped) break;
    const bool keyed = link::send_key_id(child.crypto).has_value();
    if (keyed && !was_keyed) registrations.fetch_add(1);
    was_keyed = keyed;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  stop.store(true);
  audio.join();
  command.join();
  relay_thread.join();

  EXPECT_GE(registrations.load(), kMinRegistrations);
  EXPECT_GT(resets.load(), 0);
  EXPECT_GT(relay.audio_opened.load(), 0);
  EXPECT_EQ(relay.audio_refused.load(), 0);
}

}  // namespace
}  // namespace vt
