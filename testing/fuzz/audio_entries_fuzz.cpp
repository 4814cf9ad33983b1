// The audio entries after the bundle walk on arbitrary bytes: each datagram of the input is
// sealed under the room link's key and sent from the relay's address, so it passes the walk
// and reaches decoding (PCM and Opus, concealment), the peer slots and the mix of the output
// callback. The output stays finite and inside its buffer (the sanitizers watch the rest).
//
// Input: byte 0 bit 0 hears the own stream; then records of
//   byte: bits 0–5 the engine clock's step in 1/3 ms, bit 6 an output call after the datagram,
//         bit 7 a long silence first (the peers pause or are released);
//   two bytes: the bundle's length (little-endian, cut to what is left);
//   the bundle as the relay writes it: its 32-bit clock, then entries (flags, counter,
//   source, clock, payload).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/audio/audio_host.h"
#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"

namespace {

using namespace vt;
using namespace vt::client::testing;

struct Engine {
  Room room;
  std::unique_ptr<client::OutputState> out;
  std::uint64_t generation = 1;

  Engine() {
    auto states = audio_host::build_states(room.params());
    if (!states) __builtin_trap();
    out = std::move(states->output);
  }
  void call() {
    for (float x : run_output(*out, 64))
      if (!std::isfinite(x)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Engine* engine = new Engine;  // one engine for the run: building it costs more than a datagram
  Engine& e = *engine;
  if (size == 0) return 0;
  // A new link for every input: the callback forgets what the previous one received.
  e.room.install_link(++e.generation);
  e.room.core->mix.space.store(data[0] & 1 ? engine_core::kHearSelf : 0);
  e.call();
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    at += 3;
    const Bytes plain(data + at, data + at + std::min<std::size_t>(length, packet::kMaxAudioPayload + 64));
    at += length;
    if (control & 0x80) {
      e.room.advance_us(2'500'000);
      e.call();
    }
    e.room.send_raw(relay_seal(e.room.key, e.room.key_id, e.room.sequence++, packet::DatagramType::audio, plain));
    e.room.advance_us((control & 0x3F) * 333);
    if (control & 0x40) e.call();
  }
  e.call();
  return 0;
}
