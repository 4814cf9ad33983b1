// The real-time callbacks allocate and free nothing: the global allocator is replaced by one
// that counts every allocation and free made while a callback runs on the calling thread,
// and both callbacks are driven through every path (concealment, reverb, clicks, the backing
// track, every tap, chimes, a full control ring, junk datagrams, link changes, idle peers,
// rate conversion, detection). Built only without sanitizers, which bring their own allocator.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>

#include "engine/rt/record_feed_test_fixture.h"
#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"

extern "C" {
// glibc's own entry points. The replacements below forward to these, since calling malloc or free
// by name from inside them would come straight back and never end.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// One flag per thread, so work done by other threads, or by the test between callbacks, is never
// counted.
thread_local bool inside_callback = false;
std::atomic<long> allocations{0};
std::atomic<long> frees{0};
// Size of the first counted allocation, kept for the failure message.
std::atomic<std::size_t> first_size{0};

// Runs inside the allocator itself, so it must not allocate. fetch_add returns the value before
// the addition, so 0 marks the first allocation since the last reset.
void note_allocation(std::size_t size) {
  if (!inside_callback) return;
  if (allocations.fetch_add(1) == 0) first_size = size;
}
// Freeing null does nothing, so it is not counted.
void note_free(void* p) {
  if (inside_callback && p) frees.fetch_add(1);
}

// A request for 0 bytes becomes 1, because operator new must return a non-null pointer when it
// succeeds. It calls __libc_malloc rather than malloc, so that one new is counted once.
void* allocate(std::size_t n) {
  note_allocation(n);
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* allocate_aligned(std::size_t n, std::align_val_t a) {
  note_allocation(n);
  if (void* p = __libc_memalign(static_cast<std::size_t>(a), n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Serves plain and aligned blocks alike: glibc frees the result of memalign with the same call as
// that of malloc.
void release(void* p) {
  note_free(p);
  __libc_free(p);
}

// Marks the scope whose allocations count. The destructor clears the flag whatever it was before,
// so two of these must not be nested on one thread.
struct InsideCallback {
  InsideCallback() { inside_callback = true; }
  ~InsideCallback() { inside_callback = false; }
};

}  // namespace

extern "C" {
// The C functions are replaced too, so that code which never goes through operator new is also
// counted.
void* malloc(std::size_t n) {
  note_allocation(n);
  return __libc_malloc(n);
}
// The product serves only the count; the real call gets both factors and does its own overflow
// check.
void* calloc(std::size_t count, std::size_t n) {
  note_allocation(count * n);
  return __libc_calloc(count, n);
}
// Counted as one allocation even when the block shrinks or stays in place, and never as a free.
void* realloc(void* p, std::size_t n) {
  note_allocation(n);
  return __libc_realloc(p, n);
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  note_allocation(n);
  return __libc_memalign(a, n);
}
void* memalign(std::size_t a, std::size_t n) {
  note_allocation(n);
  return __libc_memalign(a, n);
}
// Reports failure by its return value and leaves *out untouched then.
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  note_allocation(n);
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
// The nothrow forms hand back null on failure, where allocate would throw.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return __libc_malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return __libc_malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return __libc_memalign(static_cast<std::size_t>(a), n ? n : 1);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  note_allocation(n);
  return __libc_memalign(static_cast<std::size_t>(a), n ? n : 1);
}
// Every delete form ends in release; the size and alignment arguments are not needed to free the
// block.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace vt::client {
namespace {

using namespace testing;
using packet::AudioCodec;

// Proves that the counters see a new and a delete. Without this, the zeros expected by the tests
// below would say nothing.
TEST(CallbackAllocations, CountingWorks) {
  allocations = 0;
  {
    InsideCallback inside;
    std::vector<int>* v = new std::vector<int>(10);
    delete v;
  }
  EXPECT_EQ(allocations, 2);  // the vector and its storage
  EXPECT_EQ(frees, 2);
  // run_every_path does not reset the counters before it runs, so they have to be left at zero
  // here.
  allocations = 0;
  frees = 0;
}

// Opus frames of a tone, made once outside the callbacks.
struct Frames {
  std::vector<Bytes> mono, stereo;
  Frames() {
    auto m = opus::new_encoder(64, 1);
    auto s = opus::new_encoder(64, 2);
    for (int k = 0; k < 64; ++k) {
      std::vector<float> x(128);
      for (int i = 0; i < 64; ++i) {
        // The phase runs on across frames: frame 1 starts at sample 64, where frame 0 stopped, so
        // the encoders see one steady tone.
        const float v = 0.3f * float(std::sin(2 * std::numbers::pi * 220.0 * (k * 64 + i) / 48000.0));
        x[i] = v;
        x[64 + i] = v;
      }
      std::array<std::uint8_t, 64> p{};
      int n = opus::encode(*m, std::span<const float>(x.data(), 64), p);
      // Only the n bytes that encode reported are kept; the rest of the 64-byte buffer is left
      // out.
      mono.emplace_back(p.begin(), p.begin() + n);
      std::vector<float> st(128);
      // Interleaved, with the same sample left and right.
      for (int i = 0; i < 64; ++i) st[2 * i] = st[2 * i + 1] = x[i];
      n = opus::encode(*s, st, p);
      stereo.emplace_back(p.begin(), p.begin() + n);
    }
  }
};

// Plays one script of 2400 callback pairs at the given device rate. Setup, network traffic and the
// other threads' work happen between the pairs on this same thread, and may allocate freely; only
// the two callbacks run with the flag set. The checks at the end first demand zero counts, then
// that the script really reached the paths it is meant to cover.
void run_every_path(std::uint32_t rate) {
  Room room;
  engine_core::EngineCore& core = *room.core;
  auto params = room.params();
  params.output_rate = rate;
  params.input_rate = rate;
  params.input_channels = 4;
  params.jitter.conceal = jitter::ConcealMode::pitch;
  params.jitter.adaptive = true;
  params.glitch_seconds = 0.5;
  auto states = audio_host::build_states(params);
  ASSERT_TRUE(states.has_value()) << states.error();
  OutputState& out = *states->output;
  InputState& in = *states->input;
  const Frames frames;

  // Everything on: reverb, hear-self, a dry member, tone, solo off, metronome with its stream,
  // a shared stereo backing track, recorder, push, ear (live, then via the listener), listen.
  core.mix.space = engine_core::kHearSelf | (40u << 8);
  core.mix.dry[0] = 1u << 3;
  core.mix.channels[2] = cells::pack_channel({.level_db = -3, .pan = -40, .hicut = 50});
  // 90 is the source id given to the backing track below.
  core.mix.channels[90] = cells::pack_channel({.level_db = -6, .pan = 20});
  core.metronome.metronome_id = 70;
  core.metronome.metronome_link.store(child_link(room.key, 0x31));
  core.metronome.metronome_word = clicker::to_word({.tempo = 133, .accents = 5, .on = true, .subdivision = 2, .beats = 3});
  // Two values in one word: 2 in the upper 32 bits, and the room's clock cut to 32 bits in the
  // lower.
  core.metronome.metronome_stamp = (2ull << 32) | (room.now_us & 0xFFFFFFFF);
  {
    // Four seconds of stereo at 48000 Hz: 384000 samples, or 192000 frames.
    std::vector<std::int16_t> track(2 * 48000 * 4);
    for (std::size_t i = 0; i < track.size(); ++i) track[i] = std::int16_t(8000 * std::sin(0.01 * double(i)));
    core.pgm.track = pgm::Track{std::move(track), 2};
    core.pgm.child.store(child_link(room.key, 0x66));
    core.pgm.playing = 1;
    core.pgm.source_id = 90;
  }
  auto rec = record_feed::test_take(record_feed::kAllTracks, 600, 2 * 8192);
  record_feed::route(*rec, 1, 0);
  record_feed::route(*rec, 2, 1);
  record_feed::RecordShared* recorder = rec.get();
  core.taps.recording.store(rec);
  auto push = std::make_unique<live_feed::PushState>(8192, 1 << 16);
  // Source 5 is the one whose packets are sent below with the echo mark, so it stands for the own
  // stream here and in the ear.
  push->own.own_id = 5;
  // Taken before the move: the store takes over the object, but the loop still has to empty its
  // ring.
  live_feed::PushState* pusher = push.get();
  core.taps.live_push.store(std::move(push));
  core.taps.ear.own.own_id = 5;
  core.taps.ear_meter = true;
  live::faders_from_list(core.taps.ear.mixer, -2, 30, std::vector<live::FaderValue>{{.id = 1, .db = -3, .pan = 0.5f}});
  auto listen = std::make_unique<live_feed::ListenState>(1 << 14);
  // Kept for the same reason, as the loop feeds audio and meters through it.
  live_feed::ListenState* listener = listen.get();
  core.taps.listen.store(std::move(listen));
  core.input.input_mask = 0b11;
  core.input.input_stereo = 1;

  udp::Socket stranger = loopback_socket();
  // Sized for the largest call, 256 frames: two channels out, four channels in.
  std::vector<float> device(2 * 256);
  std::vector<float> capture(4 * 256);
  std::vector<float> drain_buffer(1 << 17);
  std::uint32_t counter = 0;
  std::uint64_t played_listen = 0;

  for (int call = 0; call < 2400; ++call) {
    // The block size changes between calls, so the callbacks cannot settle on one: 256, 64, 64
    // frames and again.
    const std::size_t n = call % 3 == 0 ? 256 : 64;
    // The network: three members (Opus mono, Opus stereo, PCM), the own stream's echo, with
    // losses, a reorder, a long jump and a restart now and then.
    if (call < 1200 || call > 1600) {
      // One packet per 64 frames, so a 256-frame call gets four and a 64-frame call one. From call
      // 1200 to 1600 nothing is sent and the peers go idle.
      for (std::size_t k = 0; k < n / 64; ++k) {
        ++counter;
        // The counter has already moved on, which leaves a gap in the numbering. Call 39 is a
        // 256-frame one, so four frames in a row go missing there.
        if (call % 17 == 5) continue;  // lost: concealed on arrival of the next
        // The changes below touch only this copy; the next packet carries on from the counter.
        std::uint32_t f = counter;
        if (call % 101 == 50) f += 30;    // a long jump
        if (call % 211 == 100) f = 3;     // a sender that restarted
        if (call % 13 == 7) f -= 1;       // a reordered duplicate
        // The time stamp lies 0, 5, 10 or 15 ms in the past depending on the call, so the arrival
        // delay varies.
        room.send_audio(std::uint32_t(room.now_us - 5000 * (call % 4)),
                        {{.source = 1, .frame = f, .codec = AudioCodec::opus, .payload = frames.mono[f % 64]},
                         {.source = 2, .frame = f, .codec = AudioCodec::opus, .channels = 2,
                          .payload = frames.stereo[f % 64]},
                         {.source = 3, .frame = f, .payload = pcm_constant(64, 900)},
                         {.source = 5, .frame = f, .codec = AudioCodec::opus, .echo = true,
                          .payload = frames.mono[f % 64]}});
      }
    }
    if (call % 50 == 10)
      for (int i = 0; i < 20; ++i) room.send_control({'{', '}'});  // more than the ring holds
    if (call % 7 == 3) {
      room.send_raw({1, 2, 3, 4, 5}, &stranger);
      room.send_raw({'V', 'T', 6, 1, 0, 0, 0, 0, 0, 0});
      Bytes bad = relay_seal(room.key, room.key_id, room.sequence++, packet::DatagramType::audio, {0, 0, 0, 0, 1});
      // One bit is flipped after sealing, so the datagram no longer matches its seal.
      bad[11] ^= 1;
      room.send_raw(bad);
    }
    if (call % 300 == 20) {
      for (int i = 0; i < 150; ++i) room.send_raw(Bytes(40, 0xEE), &stranger);  // a flood
    }
    if (call % 90 == 1) core.mix.chime_request = std::uint8_t(1 + call % 5);
    if (call % 90 == 2) room.link->chime_request = std::uint8_t(1 + call % 4);
    if (call % 400 == 3) core.mix.time_warning = 1;
    if (call % 40 == 4) core.metronome.tap = 1;
    // The ear goes through its states in order: off, live from call 600, live with the listener
    // running from 900, and off again from 1100.
    if (call == 600) core.taps.ear_live = true;
    if (call == 900) core.taps.listener_running = true;
    if (call == 1100) core.taps.ear_live = core.taps.listener_running = false;
    if (call == 700) room.install_link(2);  // a new room link: the receive state starts over
    if (call == 800) core.metronome.metronome_word = clicker::to_word({.tempo = 90, .on = true, .subdivision = 1, .beats = 4});
    // 100 frames before the end of the 192000-frame track, so that it runs out within a few calls;
    // call 1050 starts it again from the top.
    if (call == 1000) core.pgm.position = 48000 * 4 - 100;  // the track ends
    if (call == 1050) {
      core.pgm.position = 0;
      core.pgm.playing = 1;
    }
    if (call == 1300) room.link->room_pause = 1;
    if (call == 1350) room.link->room_pause = 0;
    if (call == 1400) room.link->master_mute = true;
    if (call == 1450) room.link->master_mute = false;
    // Happens at calls 250, 750, 1250, 1750 and 2250, each time together with the start of the
    // guitar's silence below.
    if (call % 500 == 250) core.input.input_mask = 0;  // detection runs again
    if (call % 500 == 250) core.input.detect_restarts.fetch_add(1);

    // The other threads' ends: the listening feed, the rings the writers drain.
    if (call % 2 == 0) {
      // Feeding 2n frames on every second call keeps pace with playback: over six calls it stages
      // 512 + 128 + 128 = 768 frames, and those calls play 256 + 64 + 64 twice, also 768.
      for (std::size_t i = 0; i < 2 * n; ++i) listener->audio.stage(0.01f, -0.01f);
      listener->audio.commit();
      // No free slot gives null, and this meter entry is then skipped. A claimed one is filled
      // before it is published.
      if (auto* e = listener->meters.claim()) {
        *e = {.start = played_listen, .end = played_listen + 2 * n, .count = 2, .levels = {0.1f, 0.2f}, .ids = {1, 2}};
        listener->meters.publish();
      }
      played_listen += 2 * n;
    }
    if (call % 5 != 4)  // now and then the recorder falls behind: whole calls are dropped
      for (auto& ring : recorder->rings->ring) ring->pop(drain_buffer);
    pusher->ring.pop(drain_buffer);
    while (const auto* slot = states->control->front()) {
      (void)slot;
      // Leaves before pop, so nothing is taken in the very call that sent 20 control messages.
      if (call % 50 == 10) break;  // let the ring fill
      states->control->pop();
    }

    // A guitar on input 3, silent for a while after each restart of the detection.
    const bool loud = !(call % 500 >= 250 && call % 500 < 290);
    for (std::size_t i = 0; i < capture.size(); ++i)
      capture[i] = (i % 4 == 2 && loud ? 0.3f : 0.001f) * float(std::sin(0.03 * double(call * 256 + i)));
    {
      // The scope holds the two callbacks and nothing else, because the sends and drains around
      // them may allocate.
      InsideCallback inside;
      on_input(in, std::span<const float>(capture.data(), 4 * n), std::nullopt);
      on_output(out, std::span<float>(device.data(), 2 * n), Latency{0, 1000000});
    }
    // Time normally moves by the block's length, 5333 or 1333 microseconds. In the stretch without
    // packets each call takes 12 ms, so the 401 calls make about 4.8 seconds of silence.
    room.advance_us(call >= 1200 && call <= 1600 ? 12000 : n * 1000000 / 48000);
    drain(room.relay);
  }

  EXPECT_EQ(allocations, 0) << "first allocation of " << first_size << " bytes at " << rate << " Hz";
  EXPECT_EQ(frees, 0) << rate << " Hz";

  // The paths were taken.
  const stats::EngineStats& st = *room.stats;
  // A zero count proves nothing about code that never ran, so each of these shows that a path was
  // reached.
  EXPECT_GT(st.discarded, 0u);
  EXPECT_GT(st.control_ring_full, 0u);
  EXPECT_GT(st.lost, 0u);
  EXPECT_GT(st.reordered, 0u);
  EXPECT_GT(st.sent, 0u);
  EXPECT_GT(out.peers[0].counters.pauses + out.peers[0].counters.carried_underruns, 0u);
  EXPECT_GT(recorder->frames, 0u);
  EXPECT_GT(recorder->dropped, 0u);
  EXPECT_GT(core.metronome.metronome_counter, 0u);
  EXPECT_GT(core.pgm.send_counter, 0u);
  EXPECT_GT(stats::level_of(core.taps.ear_level), 0.0f);
  EXPECT_GT(listener->played, 0u);
  // The mask was last cleared at call 2250 and the guitar returned at 2290, which leaves 110 calls
  // to decide again.
  EXPECT_NE(core.input.input_mask, 0u);  // detection decided again
}

// Both tests share the counters, so an allocation counted in the first also fails the second when
// they run in one process.
TEST(CallbackAllocations, NoneAt48k) { run_every_path(48000); }
TEST(CallbackAllocations, NoneWithRateConversion) { run_every_path(44100); }

}  // namespace
}  // namespace vt::client
