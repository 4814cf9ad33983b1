#pragma once
// Test-only helpers of the callback tests: an engine core with a room link on loopback, a
// socket standing in for the relay (it seals bundles and control datagrams the relay's way
// and opens what the client sends), a hand-driven engine clock, and bundle builders.
// Included by *_test.cpp files and the fuzz targets only.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/wire/crypto.h"
#include "core/wire/link.h"
#include "core/wire/packet.h"
#include "engine/audio/audio_host.h"
#include "engine/rt/client.h"
#include "engine/session/engine_core.h"
#include "platform/net/udp.h"

namespace vt::client::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

struct Entry {
  std::uint16_t source = 1;
  std::uint32_t frame = 0;
  packet::AudioCodec codec = packet::AudioCodec::pcm16;
  std::uint8_t channels = 1;
  bool echo = false;
  std::uint32_t clock = 0;
  Bytes payload;
};

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

inline Bytes bundle(std::uint32_t relay_clock, const std::vector<Entry>& entries) {
  Bytes b;
  put32(b, relay_clock);
  for (const Entry& e : entries) {
    std::uint16_t flags = packet::AudioFlags::make(std::uint16_t(e.payload.size()), e.codec, e.channels == 2).word;
    if (e.echo) flags |= 1u << 13;
    put16(b, flags);
    put32(b, e.frame);
    put16(b, e.source);
    put32(b, e.clock);
    b.insert(b.end(), e.payload.begin(), e.payload.end());
  }
  return b;
}

inline Bytes pcm(std::span<const std::int16_t> samples) {
  Bytes b;
  for (std::int16_t s : samples) put16(b, std::uint16_t(s));
  return b;
}
// `count` samples of one value.
inline Bytes pcm_constant(std::size_t count, std::int16_t value) {
  return pcm(std::vector<std::int16_t>(count, value));
}

// A datagram as the relay seals it: relay-to-client nonce, header as associated data.
inline Bytes relay_seal(const std::array<std::uint8_t, 32>& key, std::uint16_t key_id,
                        std::uint32_t sequence, packet::DatagramType type, const Bytes& body) {
  Bytes d(packet::kHeaderBytes + body.size() + packet::kTagBytes);
  std::span<std::uint8_t> all(d);
  packet::write_header(all.first<10>(), type, key_id, sequence);
  std::copy(body.begin(), body.end(), d.begin() + 10);
  crypto::seal(key, packet::relay_nonce(sequence), all.first(10), all.subspan(10, body.size()),
               all.last<16>());
  return d;
}

// What the client sealed (client nonce): the audio body, or none when it does not open.
struct SentAudio {
  std::uint16_t flags = 0;
  std::uint32_t counter = 0;
  std::uint32_t clock = 0;
  Bytes payload;
};
[[nodiscard]] inline std::optional<SentAudio> open_sent(const std::array<std::uint8_t, 32>& key, Bytes d) {
  if (d.size() < packet::kAudioOverhead) return std::nullopt;
  const auto header = packet::read_header(d);
  if (!header) return std::nullopt;
  std::span<std::uint8_t> all(d);
  if (!crypto::open(key, packet::client_nonce(header->sequence), all.first(10),
                    all.subspan(10, d.size() - 26), all.last<16>()))
    return std::nullopt;
  SentAudio a;
  a.flags = packet::detail::le16(d.data() + 10);
  a.counter = packet::detail::le32(d.data() + 12);
  a.clock = packet::detail::le32(d.data() + 16);
  a.payload.assign(d.begin() + 20, d.end() - 16);
  return a;
}

inline udp::Socket loopback_socket() {
  auto s = udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  return std::move(*s);
}

// All datagrams waiting on `socket` (loopback delivers at once).
inline std::vector<Bytes> drain(const udp::Socket& socket) {
  std::vector<Bytes> out;
  std::array<std::uint8_t, 4096> buf{};
  while (auto d = socket.recv_from(buf)) out.emplace_back(buf.begin(), buf.begin() + d->length);
  return out;
}

// A child link (metronome or backing track) whose datagrams go to `relay`.
inline std::unique_ptr<room_link::ChildLink> child_link(const std::array<std::uint8_t, 32>& key,
                                                      std::uint16_t key_id) {
  auto c = std::make_unique<room_link::ChildLink>();
  c->socket = loopback_socket();
  (void)link::install_key(c->crypto, key_id, key);
  return c;
}

struct Room {
  std::atomic<std::uint64_t> now_us{10'000'000};
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<stats::EngineStats> stats = std::make_shared<stats::EngineStats>();
  udp::Socket relay = loopback_socket();
  std::array<std::uint8_t, 32> key = key_bytes(3);
  std::uint16_t key_id = 0x55;
  std::uint32_t sequence = 1;
  session::RelayLink* link = nullptr;

  Room() { install_link(1); }

  // A new room link with its own socket and keys, published in the core.
  void install_link(std::uint64_t generation, bool with_relay = true) {
    auto l = std::make_unique<session::RelayLink>();
    l->link_id = generation;
    l->socket = loopback_socket();
    if (with_relay) l->relay = *relay.local_address();
    (void)link::install_key(l->crypto, key_id, key);
    link = l.get();
    core->link_cell.store(std::move(l));
    core->mix.room_audio.store(true);
  }

  engine_core::Clock clock() const { return {.manual = &now_us}; }
  void advance_us(std::uint64_t us) { now_us += us; }

  audio_host::OpenParams params() const {
    audio_host::OpenParams p;
    p.cells = engine_core::callback_cells(core);
    p.stats = stats;
    p.clock = clock();
    p.input_channels = 2;
    p.output_channels = 2;
    p.buffer_frames = 64;
    p.jitter.initial = 64;
    p.jitter.adaptive = false;
    return p;
  }

  udp::Address link_address() const { return *link->socket.local_address(); }
  void send_raw(const Bytes& d, const udp::Socket* from = nullptr) {
    (from ? *from : relay).send_to(d, link_address());
  }
  void send_audio(std::uint32_t relay_clock, const std::vector<Entry>& entries) {
    send_raw(relay_seal(key, key_id, sequence++, packet::DatagramType::audio, bundle(relay_clock, entries)));
  }
  void send_control(const Bytes& body) {
    send_raw(relay_seal(key, key_id, sequence++, packet::DatagramType::control, body));
  }
  std::vector<SentAudio> sent() {
    std::vector<SentAudio> out;
    for (Bytes& d : drain(relay))
      if (auto a = open_sent(key, std::move(d))) out.push_back(std::move(*a));
    return out;
  }
};

// One output call of `frames` frames.
inline std::vector<float> run_output(OutputState& s, std::size_t frames) {
  std::vector<float> out(frames * s.channels, -7.0f);
  on_output(s, out, std::nullopt);
  return out;
}

}  // namespace vt::client::testing
