#pragma once
// The two real-time callbacks of the audio device and the state they own.
//
// The output callback drains the room socket (control datagrams to the control thread, audio
// bundles into one jitter-buffered slot per remote stream), mixes the room with each source's
// level, pan, tone and the room reverb, adds the metronome, the tap click and the backing
// track (and sends those two streams), feeds the recorder, the live push and the engineer's
// ear, converts to the device rate, adds the chimes, limits and writes the device buffer.
// The input callback meters the capture, finds the instrument channel while none is chosen,
// combines the chosen channels, converts to 48000 Hz, feeds the recorder, the live push and
// the ear, and encodes, seals and sends the player's own stream.
//
// Which thread may call what:
// - Audio threads (no lock but try-locks, no allocation or free, no wait, no logging, no
//   system call but the socket's): on_output() on the output device's thread, on_input() on
//   the input device's thread, and everything they call here: push_own_frame(), tone_mix(),
//   record_tap(), live_ring_read(), channel_map(), limit_frame(), and the receive steps.
// - output_shim() and input_shim() run the callback once and then free the state: they are
//   for a stream's last call, never for every buffer.
// - Building and destroying the states (audio_host.h) happens on ordinary threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/mix/jitter.h"
#include "core/mix/live.h"
#include "core/mix/reverb.h"
#include "core/mix/slip.h"
#include "core/codec/opus.h"
#include "core/wire/packet.h"
#include "engine/rt/cells.h"
#include "engine/dsp/chime.h"
#include "engine/dsp/clicker.h"
#include "engine/rt/control_ring.h"
#include "engine/dsp/detect.h"
#include "engine/dsp/resample.h"
#include "engine/rt/stats.h"
#include "engine/dsp/tone.h"

namespace vt::client {

inline constexpr std::size_t kBusSamples = 4096;       // engine frames one call can make
inline constexpr std::size_t kMaxDeviceFrames = 3686;  // device frames per processing chunk
inline constexpr std::size_t kInputChunkFrames = 8192; // device frames per input chunk
inline constexpr std::size_t kPeerSlots = 10;
inline constexpr std::size_t kSourceSlots = 16;
inline constexpr std::size_t kDelayMinima = 30;
// Datagrams of the relay taken from the room socket per chunk: a flood cannot hold the
// callback longer.
inline constexpr std::size_t kDrainCap = 128;
// Datagrams from any other address per chunk, on a count of their own so that they never
// take the relay's place; and however many wait, the drain ends after this long.
inline constexpr std::size_t kForeignCap = 256;
inline constexpr std::uint64_t kDrainBudgetUs = 400;
// Datagrams taken off the room socket in one read.
inline constexpr std::size_t kReceiveBatch = 8;
// A receive stamp older than this against the callback's start is taken for a clock step.
inline constexpr std::uint64_t kStampWaitMaxUs = 1000000;
inline constexpr std::uint64_t kPauseAfterUs = 200000;
inline constexpr std::uint64_t kReleaseAfterUs = 2000000;
inline constexpr std::uint64_t kGlitchDropUs = 25000;

using Bus = std::array<float, kBusSamples>;

struct Latency {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};
// The device layer's form: nanoseconds with all 32 bits set mean none is reported.
[[nodiscard]] std::optional<Latency> device_latency(std::uint64_t seconds, std::uint32_t nanoseconds);

enum class Codec : std::uint8_t { pcm = 0, opus = 1, none = 2 };

struct PeerCounters {
  std::uint64_t lost = 0;       // frame-counter gaps
  std::uint64_t reordered = 0;  // entries behind the counter, dropped
  std::uint64_t pauses = 0;
  std::uint64_t carried_underruns = 0;  // of buffers reset earlier
  std::uint64_t carried_skipped = 0;
};

// One remote stream's receive slot: its counters, two jitter buffers (left, right) and its
// two Opus decoders.
struct PeerSlot {
  PeerSlot(const jitter::JitterParams& params, opus::OpusDecoder mono, opus::OpusDecoder stereo);

  bool active = false;
  std::uint16_t source_id = 0;
  bool has_previous = false;  // released after a silence; `previous_id` may come back
  std::uint16_t previous_id = 0;
  bool echo = false;  // the relay's copy of this client's own stream
  bool paused = false;
  std::uint8_t channels = 0;  // of the last entry; 0 before any
  std::uint64_t last_arrival_us = 0;
  bool counter_valid = false;
  std::uint32_t next_counter = 0;
  PeerCounters counters;

  jitter::JitterBuffer left;
  jitter::JitterBuffer right;
  slip::Tracker slip;  // the sender's lost cycles, taken off the arrivals of both buffers
  std::vector<float> work_left;  // this call's playout, 4096 samples each
  std::vector<float> work_right;

  opus::OpusDecoder mono;
  opus::OpusDecoder stereo;
  bool decoded_valid = false;
  std::uint32_t last_frame = 0;
  std::uint8_t last_channels = 0;
  std::array<float, 2 * opus::kRoomFrame> decoded{};
  Codec last_codec = Codec::none;

  tone::ToneFilter tone;
};

struct SourceSlot {  // link statistics per source id
  bool used = false;
  std::uint16_t id = 0;
  std::uint32_t next = 0;
};

struct DelayMinimum {
  bool valid = false;
  std::uint64_t second = 0;
  std::int64_t minimum = 0;
};

struct DelayStats {
  bool have_first = false;
  std::uint32_t first_offset = 0;
  bool have_previous = false;
  std::int64_t previous = 0;
  std::uint64_t previous_us = 0;
  std::array<DelayMinimum, kDelayMinima> minima{};
};

struct MetronomeStream {
  clicker::Clicker clicker;
  Bus clicks{};
  std::array<float, 256> block{};
  std::size_t fill = 0;
  std::optional<opus::OpusEncoder> encoder;  // none: PCM
  std::array<std::uint8_t, packet::kMaxAudioDatagram> datagram{};
};

struct PgmStream {
  Bus left{};
  Bus right{};
  std::array<float, 512> block{};
  std::size_t fill = 0;
  std::uint8_t channels = 1;
  std::optional<opus::OpusEncoder> mono;
  std::optional<opus::OpusEncoder> stereo;
  std::array<std::uint8_t, packet::kMaxAudioDatagram> datagram{};
};

// The output device's own clock: the engine frames its calls have asked for, against the
// engine clock at the first call. A cycle the device loses is a call that never came: this
// clock stands still through it while the engine clock runs on.
struct DeviceClock {
  bool started = false;
  std::uint64_t origin_us = 0;          // engine clock at the first call
  std::uint64_t frames = 0;             // engine frames asked for before this call
  std::uint64_t call_us = 0;            // engine clock at this call's start
  std::int64_t offset_us = 0;           // engine clock − device clock at this call's start
  std::int64_t previous_offset_us = 0;  // the same at the previous call's start
};

struct Rms {
  bool has_tick = false;
  std::uint64_t tick = 0;
  float sum = 0;
  std::uint32_t count = 0;
};

// Everything the output callback owns; built complete at open (audio_host.h).
struct OutputState {
  std::shared_ptr<const cells::Cells> cells;  // keeps the engine core alive
  std::shared_ptr<stats::EngineStats> stats;
  cells::Clock clock;
  std::size_t channels = 2;  // of the device, at least 1

  std::optional<std::uint64_t> previous_us;
  DeviceClock device;
  std::uint64_t link_generation = 0;
  std::uint64_t key_generation = 0;

  std::array<std::array<std::uint8_t, packet::kReceiveBufferBytes>, kReceiveBatch> receive{};
  std::shared_ptr<control_ring::Ring> control;
  DelayStats delay;
  std::array<SourceSlot, kSourceSlots> sources{};
  std::size_t source_rr = 0;
  std::optional<std::uint64_t> glitch_period_us;  // present only when above 0

  std::vector<PeerSlot> peers;

  Bus main_left{}, main_right{}, dry_left{}, dry_right{}, scratch_left{}, scratch_right{};
  reverb::Reverb reverb;

  bool convert = false;  // the device rate is not the engine's
  resample::Resampler to_device_left, to_device_right;
  Bus device_left{}, device_right{};

  chime::ChimeBank chimes;
  MetronomeStream metronome;
  PgmStream pgm;
  std::uint64_t frame_size = opus::kRoomFrame;  // of both generated streams

  live::Limiter meter_limiter;
  live::Limiter output_limiter;
  Rms rms;
  float others_gain = 1.0f;
};

struct TestInput {
  std::vector<std::int16_t> samples;  // interleaved
  std::uint32_t channels = 1;
  std::vector<float> buffer;          // kInputChunkFrames frames of the device's channels
  double position = 0;
  double step = 1;                    // the engine rate / input rate
};

struct LevelAccumulator {
  std::int64_t slot = -1;  // 10 ms slot; −1 = none
  float sum = 0;
  std::uint32_t count = 0;
};

// Everything the input callback owns; built complete at open (audio_host.h).
struct InputState {
  std::shared_ptr<const cells::Cells> cells;  // keeps the engine core alive
  std::shared_ptr<stats::EngineStats> stats;
  cells::Clock clock;
  std::size_t channels = 1;  // of the device, at least 1

  bool has_prev = false;
  std::uint64_t prev_us = 0;

  bool convert = false;  // the device rate is not the engine's
  resample::Resampler from_device_left, from_device_right;

  detect::Detector detector;
  std::optional<TestInput> test;
  std::array<LevelAccumulator, cells::kInputChannels> levels{};

  std::size_t frame_index = 0;
  std::uint8_t frame_channels = 1;
  std::array<float, 512> frame{};
  std::size_t frame_size = opus::kRoomFrame;  // per channel; frame_size × 2 ≤ 512

  std::optional<opus::OpusEncoder> stereo;  // none: PCM
  std::optional<opus::OpusEncoder> mono;

  std::uint32_t frame_counter = 0;
  std::array<std::uint8_t, packet::kMaxAudioDatagram> datagram{};
};

// ---- the callbacks -----------------------------------------------------------------------

// One device buffer of interleaved samples at the device rate, written completely. Buffers
// longer than kMaxDeviceFrames are processed in consecutive chunks; a buffer without a whole
// frame only has its samples zeroed.
void on_output(OutputState& state, std::span<float> out, std::optional<Latency> latency);
void output_shim(std::unique_ptr<OutputState> state, std::span<float> out,
                 std::optional<Latency> latency);

// One captured buffer of interleaved samples. A last partial frame is ignored; a buffer
// without a whole frame is refused (nothing happens). Longer buffers are processed in chunks
// of kInputChunkFrames.
void on_input(InputState& state, std::span<const float> samples, std::optional<Latency> latency);
void input_shim(std::unique_ptr<InputState> state, std::span<const float> samples,
                std::optional<Latency> latency);

// One input call's shared parts, for push_own_frame().
struct InputCall {
  InputState& state;
  room_link::LinkMedia* link = nullptr;
  std::uint32_t clock = 0;  // low 32 bits of now, for every frame of the call
  std::uint64_t start_us = 0;  // now, whole
  bool sending = false;
  record_feed::RecordShared* record = nullptr;  // the own-track ring taken for this call
  std::size_t record_pushed = 0;
  own_track::OwnTrack* push = nullptr;
  own_track::OwnTrack* ear = nullptr;
  bool record_refused = false, push_refused = false, ear_refused = false;
};

// One frame of the own signal: into the taken rings (the push and ear rings get silence while
// not sending), then, while sending, into the codec frame, which is sealed and sent when full.
void push_own_frame(InputCall& call, float left, float right);

// ---- shared signal routines ----------------------------------------------------------------

// Adds a source into a bus pair with its gain, pan and high-cut (tone::mix).
void tone_mix(tone::ToneFilter& filter, std::span<float> out_left, std::span<float> out_right,
              std::span<const float> in_left, std::span<const float> in_right, std::size_t frames,
              float gain, float pan, std::uint8_t tone);

// row[2i] += left[i] × left_gain, row[2i+1] += right[i] × right_gain, for i below the
// smallest of frames, the two inputs and half the row.
void record_tap(std::size_t frames, std::span<float> row, std::span<const float> left,
                std::span<const float> right, float left_gain, float right_gain);

// Adds what the listening ring holds (up to the outputs' length) into the outputs and moves
// the listener's meters on. Playing starts once the ring holds the feed's lead and, after a
// buffer that found it short, starts again only then. A busy or poisoned lock adds nothing.
void live_ring_read(live_feed::ListenState& feed, std::span<float> out_left,
                    std::span<float> out_right);

// Where the stereo result goes on a device of `channels` channels for the core's
// output_choice word: a pair, or one channel carrying (L + R) / 2.
struct ChannelMap {
  std::size_t first = 0;
  std::size_t second = 1;
  bool pair = true;
};
ChannelMap channel_map(std::uint32_t output_choice, std::size_t channels);

// The output stage's peak limiter is the live bus mixer's step.
using live::limit_frame;

// ---- steps of on_output, exposed for tests -------------------------------------------------

// Forgets the receive state of the previous link: delay statistics, source slots, the link
// totals, every peer slot (their counts carried, buffers reset, slots inactive).
void link_change_reset(OutputState& state);

// When a datagram arrived, on the engine clock: its system receive stamp against the stamp
// clock's reading at the callback's start (`now_us`). A late callback then does not make what
// waited in the socket look late to the jitter buffers. Without both stamps, or with a stamp
// that a clock step made implausible, it arrived at `now_us`.
std::uint64_t arrival_us(std::uint64_t now_us, std::optional<std::uint64_t> base_ns,
                         std::optional<std::uint64_t> stamp_ns);

// Starts a call of the device clock at engine time `now_us`: the frames asked for so far
// give its reading, and the two last offsets what it read when a datagram arrived.
void device_call(DeviceClock& clock, std::uint64_t now_us);
// A moment of the engine clock on the device's clock, with the offset of the last call that
// started before it: a datagram that arrived before a lost cycle keeps the offset it had.
// The jitter buffers measure lateness on this clock, so that the cycles the device lost,
// which the own stream's sender on the same device lost too, never read as lateness.
[[nodiscard]] std::uint64_t on_device_clock(const DeviceClock& clock, std::uint64_t at_us);

// Drains at most kDrainCap datagrams of the relay from the link's socket into the control
// ring and the peer slots; those from other addresses are counted (at most kForeignCap) and
// dropped unread. Stops after kDrainBudgetUs whatever is left. Each datagram counts from its
// arrival (above); under a hand-driven clock, from `now_us`.
void receive_all(OutputState& state, room_link::LinkMedia& link, std::uint64_t now_us,
                 bool hear_self);

// Pauses peers silent for more than 200 ms and releases those silent for more than 2 s.
void peer_housekeeping(OutputState& state, std::uint64_t now_us);

}  // namespace vt::client
