// Two clients exchange audio through the relay stand-in, their callbacks driven by test
// clocks in place of devices: a 440 Hz tone played into one is heard (by its spectrum) in the
// other's output, hear-self brings one's own stream back, and the metronome of one arrives
// in the other's output at the right spacing and pitch. The room session is not here yet:
// the test registers the links itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

#include "core/wire/packet.h"
#include "engine/audio/audio_host.h"
#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"
#include "../child_process.h"
#include "../eventually.h"
#include "spectrum.h"

namespace vt::client {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

constexpr std::size_t kFrames = 256;             // per callback
constexpr std::uint64_t kStepUs = 256 * 1000000 / 48000;

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// The next datagram on `socket`, waiting at most `limit`.
std::optional<Bytes> receive(const udp::Socket& socket, std::chrono::milliseconds limit) {
  std::array<std::uint8_t, 2048> buf{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto d = socket.recv_from(buf)) return Bytes(buf.begin(), buf.begin() + d->length);
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// The key id an acknowledgement under `key` carries, reading past anything else.
std::optional<std::uint16_t> wait_ack(const udp::Socket& socket, const crypto::Key& key) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto d = receive(socket, 100ms);
    if (!d) continue;
    if (auto id = packet::read_register_ack(*d, key)) return id;
  }
  return std::nullopt;
}

struct Client {
  std::atomic<std::uint64_t> now_us{1'000'000};
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<stats::EngineStats> stats = std::make_shared<stats::EngineStats>();
  session::RelayLink* link = nullptr;
  crypto::Key link_key;
  audio_host::RealtimeStates states;
  std::vector<float> heard;  // left channel of every output call

  // Registers on the relay with a hand-made ticket; `echo` asks for one's own stream back.
  void join(child_process::Child& relay, const udp::Address& relay_address, std::uint8_t seed,
            bool echo) {
    std::array<std::uint8_t, 24> ticket{};
    for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = std::uint8_t(seed * 31 + i);
    link_key = crypto::Key(testing::key_bytes(seed));
    const std::string line = std::string("{\"cmd\":\"ticket\",\"ticket\":\"") + hex(ticket) +
                             "\",\"key\":\"" + hex(link_key.bytes) + "\",\"room\":\"ABCDEF\",\"account\":\"a" +
                             std::to_string(seed) + "\",\"name\":\"n\"}";
    const auto answer = relay.request(line, 5s);
    ASSERT_TRUE(answer && answer->find("\"ok\":true") != std::string::npos) << answer.value_or("none");

    auto l = std::make_unique<session::RelayLink>();
    l->link_id = 1;
    l->socket = testing::loopback_socket();
    l->relay = relay_address;
    control::Ping ping;
    ping.echo = echo;
    const auto sealed = packet::seal_register(link_key, ticket, control::Control{ping});
    ASSERT_TRUE(sealed);
    const auto datagram = packet::register_datagram(0, ticket, *sealed);
    ASSERT_TRUE(datagram);
    l->socket.send_to(*datagram, relay_address);
    const auto key_id = wait_ack(l->socket, link_key);
    ASSERT_TRUE(key_id) << "no acknowledgement";
    ASSERT_TRUE(link::install_key(l->crypto, *key_id, link_key.bytes).has_value());
    link = l.get();
    core->link_cell.store(std::move(l));
    core->mix.room_audio = true;

    audio_host::OpenParams p;
    p.cells = engine_core::callback_cells(core);
    p.stats = stats;
    p.clock = {.manual = &now_us};
    p.input_channels = 1;
    p.output_channels = 2;
    p.buffer_frames = kFrames;
    auto s = audio_host::build_states(p);
    ASSERT_TRUE(s.has_value()) << s.error();
    states = std::move(*s);
    core->input.input_mask = 1;
  }

  // The metronome's child link, registered on the relay.
  void metronome_link(const udp::Address& relay_address) {
    auto child = std::make_unique<room_link::ChildLink>();
    child->socket = testing::loopback_socket();
    packet::Salt salt{};
    salt[0] = 9;
    const auto parent = link::send_key_id(link->crypto);
    ASSERT_TRUE(parent);
    const crypto::Key child_key = packet::derive_child_key(link_key, salt, packet::ChildIndex::metronome);
    const auto header = packet::child_register_header(*parent, packet::ChildIndex::metronome, salt);
    const auto body = packet::seal_child_register(
        child_key, header, packet::child_ping(packet::ChildIndex::metronome, 0));
    ASSERT_TRUE(body);
    child->socket.send_to(
        packet::child_data_datagram(std::nullopt, *parent, packet::ChildIndex::metronome, salt, *body),
        relay_address);
    const auto key_id = wait_ack(child->socket, child_key);
    ASSERT_TRUE(key_id);
    ASSERT_TRUE(link::install_key(child->crypto, *key_id, child_key.bytes).has_value());
    core->metronome.metronome_link.store(std::move(child));
  }

  void step(std::span<const float> capture) {
    on_input(*states.input, capture, std::nullopt);
    std::vector<float> out(2 * kFrames);
    on_output(*states.output, out, std::nullopt);
    for (std::size_t i = 0; i < kFrames; ++i) heard.push_back(out[2 * i]);
    while (states.control->front()) states.control->pop();
    now_us += kStepUs;
  }
};

struct Relay {
  child_process::Child child;
  udp::Address address;
  Relay() {
    child = child_process::Child::start(
        child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "relay_standin.py", {"--idle", "60"}));
    EXPECT_TRUE(child.ok()) << child.error();
    const auto port = child_process::int_field(child.ready_line(), "port");
    EXPECT_TRUE(port);
    address = *udp::Address::parse("127.0.0.1", std::uint16_t(port.value_or(0)));
  }
  // Waits until the relay has taken the `sent` audio datagrams the clients sent so far: it
  // passes each on at once, so they wait in the sockets for the clients' next calls.
  bool taken(std::uint64_t sent) {
    return ::vt::testing::eventually([&] {
      const auto status = child.request(R"({"cmd":"status"})", 10s);
      const auto in = status ? child_process::int_field(*status, "audio_in") : std::nullopt;
      return in && std::uint64_t(*in) >= sent;
    });
  }
};

// Plays both clients for `steps` buffers, A capturing `tone_hz` (0: silence), B silence. The
// clients' clocks are the test's: each call comes once the relay has passed on what the last
// ones sent, however late a busy machine lets the relay run.
void play(Relay& relay, Client& a, Client& b, int steps, double tone_hz, std::uint64_t& sample) {
  std::vector<float> tone(kFrames), silence(kFrames, 0.0f);
  for (int s = 0; s < steps; ++s) {
    for (std::size_t i = 0; i < kFrames; ++i)
      tone[i] = tone_hz > 0 ? 0.5f * float(std::sin(2 * std::numbers::pi * tone_hz * double(sample + i) / 48000.0)) : 0;
    sample += kFrames;
    a.step(tone);
    b.step(silence);
    ASSERT_TRUE(relay.taken(a.stats->sent + b.stats->sent + b.core->metronome.metronome_counter.load()))
        << "the relay did not take what was sent";
  }
}

using spectrum::peak_hz;
using spectrum::rms;

TEST(AudioEndToEnd, ToneHearSelfAndMetronome) {
  Relay relay;
  ASSERT_TRUE(relay.child.ok());
  Client a, b;
  a.join(relay.child, relay.address, 1, true);  // A hears itself
  b.join(relay.child, relay.address, 2, false);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  a.core->mix.space = engine_core::kHearSelf;

  std::uint64_t sample = 0;
  play(relay, a, b, 250, 440.0, sample);  // 1.3 s
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // B hears A's tone; A hears its own stream through the relay.
  const std::span<const float> b_tail(b.heard.data() + b.heard.size() - 8192, 8192);
  EXPECT_GT(rms(b_tail), 0.1);
  EXPECT_NEAR(peak_hz(b_tail), 440.0, 12.0);
  const std::span<const float> a_tail(a.heard.data() + a.heard.size() - 8192, 8192);
  EXPECT_GT(rms(a_tail), 0.1);
  EXPECT_NEAR(peak_hz(a_tail), 440.0, 12.0);
  bool own = false;
  for (const PeerSlot& p : a.states.output->peers) own = own || (p.active && p.echo);
  EXPECT_TRUE(own);
  EXPECT_GT(b.stats->received, 200u * 4);
  EXPECT_EQ(b.stats->discarded, 0u);

  // B runs the metronome; its clicks reach A as a stream of their own.
  b.metronome_link(relay.address);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  b.core->metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4});
  b.core->metronome.metronome_stamp = (1ull << 32) | (b.now_us & 0xFFFFFFFF);
  const std::size_t from = a.heard.size();
  play(relay, a, b, 600, 0.0, sample);  // 3.2 s of silence but the clicks
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::vector<std::size_t> onsets;
  std::size_t quiet = 1000;
  for (std::size_t i = from; i < a.heard.size(); ++i) {
    const bool loud = std::fabs(a.heard[i]) > 0.01f;
    if (loud && quiet > 4000) onsets.push_back(i);
    quiet = loud ? 0 : quiet + 1;
  }
  ASSERT_GE(onsets.size(), 4u);
  for (std::size_t k = 2; k < onsets.size(); ++k)  // the first ones may fall in the pre-roll
    EXPECT_NEAR(double(onsets[k] - onsets[k - 1]), 24000.0, 200.0) << k;
  // Pitch: the click's sign changes over its first 20 ms (1500 Hz accented, 1000 Hz others).
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    int crossings = 0;
    for (std::size_t i = onsets[k] + 1; i < onsets[k] + 960; ++i)
      if ((a.heard[i - 1] < 0) != (a.heard[i] < 0)) ++crossings;
    EXPECT_TRUE(std::abs(crossings - 60) <= 4 || std::abs(crossings - 40) <= 4) << crossings;
  }
}

}  // namespace
}  // namespace vt::client
