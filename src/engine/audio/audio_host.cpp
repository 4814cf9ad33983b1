/*
 * Checks, packs and looks up output channel choices, and builds the complete state that both
 * real-time callbacks run on. build_states drives the second part: it decodes the optional test
 * file, fills the input state, makes the peer slots and then the output state, and joins the
 * output state to the returned control end through one control ring. Each step that can fail
 * passes its error text straight up, and whatever was built before it is freed by its owner on
 * return. Channel lists arrive 1-based and leave check_output_channels 0-based, the form
 * pack_output_choice expects.
 */
#include "engine/audio/audio_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/mix/reverb.h"
#include "core/codec/opus.h"
#include "engine/util/app.h"
#include "engine/dsp/chime.h"
#include "engine/track/pgm.h"
#include "platform/path_text.h"
#include "core/mix/engine_rate.h"

namespace vt::audio_host {

std::expected<OutputMapping, std::string> check_output_channels(std::span<const std::uint64_t> channels,
                                                                std::uint64_t device_channels) {
  // The range test covers the whole list before its shape is looked at, so {5, 6} on a 4-channel
  // device reports the range, while {2, 3} fits and reports the shape. An empty list passes this
  // loop and ends in the shape error.
  for (const std::uint64_t v : channels)
    if (v == 0 || v - 1 >= device_channels)
      return std::unexpected("輸出要在 1–" + std::to_string(device_channels) + " 之間");
  if (channels.size() == 1) return OutputMapping{.first = channels[0] - 1};
  // With {3, 4} the first number is odd and the second follows it, giving first 2 and second 3.
  // {4, 3} and {3, 3} are refused: order matters and duplicates are not merged.
  if (channels.size() == 2 && channels[0] % 2 == 1 && channels[1] == channels[0] + 1)
    return OutputMapping{.first = channels[0] - 1, .pair = true, .second = channels[1] - 1};
  return std::unexpected(std::string("輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道"));
}

std::uint32_t pack_output_choice(const OutputMapping& m) {
  // Channels 3/4 (first 2, second 3) give 2 + 4 × 65536 = 262146. Storing second + 1 keeps a high
  // half of 0 free to mean a single channel. First must stay below 65536 or it would spill into
  // the high half.
  return static_cast<std::uint32_t>(m.first) +
         (m.pair ? static_cast<std::uint32_t>(m.second + 1) * 65536u : 0u);
}

std::optional<std::vector<std::uint64_t>> saved_output_channels(std::string_view device) {
  auto settings = app::load_settings();
  // The name must match exactly, since channel numbers saved for one device mean nothing on
  // another.
  if (!settings || !settings->output || settings->output->device != device) return std::nullopt;
  return std::move(settings->output->channels);
}

jitter::JitterParams jitter_params_at_open(jitter::JitterParams host,
                                           std::optional<std::uint32_t> buffer_frames) {
  // The margin and the frame size are overwritten whatever the caller had set; the remaining
  // jitter settings pass through from the host.
  host.margin = buffer_frames && *buffer_frames > 0 ? *buffer_frames : kDefaultMargin;
  host.frame_samples = opus::kRoomFrame;
  return host;
}

std::optional<std::uint64_t> glitch_period_us(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  // Truncation makes anything under one microsecond 0, which the next check turns into no test;
  // 0.5 seconds gives 500000.
  const std::uint64_t us = stats::saturate_u64(std::trunc(*seconds * 1000000.0));
  if (us == 0) return std::nullopt;  // a period of 0 would drop nothing sensible: no test
  return us;
}

std::expected<client::TestInput, std::string> load_test_input(const std::filesystem::path& path,
                                                              std::uint32_t rate, std::size_t channels) {
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(path, size_error);
  std::ifstream in(path, std::ios::binary);
  if (size_error || !in)
    return std::unexpected("讀不到 " + path_text::to_text(path) + ": " +
                           (size_error ? size_error.message() : std::string("無法開啟")));
  // The size is checked before the read because the whole file is loaded into memory at once.
  if (size > kTestInputMaxBytes) return std::unexpected(std::string("檔案太大(最多 400 MB)"));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = pgm::decode_file(bytes, path_text::to_text(path));
  if (!decoded) return std::unexpected(decoded.error());
  std::fprintf(stderr, "測試輸入:用 %s(%u 聲道)取代收音,一直重播\n", path_text::to_text(path).c_str(),
               decoded->channels);
  client::TestInput t;
  t.samples = std::move(decoded->samples);
  t.channels = decoded->channels;
  // Sized here for one full chunk of interleaved device channels, at least one, so the buffer
  // already has room when the callback starts.
  t.buffer.assign(client::kInputChunkFrames * std::max<std::size_t>(channels, 1), 0.0f);
  // Engine-rate samples to advance per device frame: a device running at twice the engine rate
  // gets 0.5.
  t.step = double(engine_rate::kEngineRate) / double(rate);
  return t;
}

// A slot carries a mono and a stereo decoder from the start, so neither has to be created once
// audio runs. Failure of either one fails the slot.
std::expected<client::PeerSlot, std::string> make_peer_slot(const jitter::JitterParams& params) {
  auto mono = opus::new_decoder(opus::kRoomFrame, 1);
  if (!mono) return std::unexpected(mono.error());
  auto stereo = opus::new_decoder(opus::kRoomFrame, 2);
  if (!stereo) return std::unexpected(stereo.error());
  return client::PeerSlot(params, std::move(*mono), std::move(*stereo));
}

std::expected<std::vector<client::PeerSlot>, std::string> make_peer_slots(const jitter::JitterParams& params,
                                                                          std::size_t count) {
  std::vector<client::PeerSlot> slots;
  slots.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = make_peer_slot(params);
    if (!slot) return std::unexpected(slot.error());
    slots.push_back(std::move(*slot));
  }
  return slots;
}

// An rvalue reference alone frees nothing. Moving the slot into a local makes its destructor run
// here, on the calling thread.
void drop_peer_slot(client::PeerSlot&& slot) { client::PeerSlot released(std::move(slot)); }

namespace {

std::expected<std::optional<opus::OpusEncoder>, std::string> encoder(bool make, unsigned channels) {
  // An empty optional is a success that means no encoder is needed; only a failed creation becomes
  // an error.
  if (!make) return std::optional<opus::OpusEncoder>();
  auto e = opus::new_encoder(opus::kRoomFrame, channels);
  if (!e) return std::unexpected(e.error());
  return std::optional<opus::OpusEncoder>(std::move(*e));
}

live::Limiter output_limiter(std::uint32_t rate) {
  // One-pole release coefficient with a time constant of 0.1 s: at 48000 Hz it is 1 −
  // exp(−1/4800).
  const float release = 1.0f - std::exp(-1.0f / (0.1f * float(rate)));
  // Hold time of 25 ms in samples, 1200 at 48000 Hz. It is clamped below before the cast because
  // converting an out-of-range double to an integer is undefined.
  const double hold = double(rate) * 0.025;
  return {.gain = 1.0f,
          .release = release,
          .hold = hold <= 0 ? 0u : hold >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(hold)};
}

}  // namespace

std::expected<RealtimeStates, std::string> build_states(const OpenParams& p) {
  // Encoders are made only when Opus is on and the codec frame equals the room frame; with any
  // other frame size every encoder stays empty. The peer decoders do not depend on this flag.
  const bool codec = p.opus && p.codec_frame == opus::kRoomFrame;
  // The producer end goes to the output state and the consumer end is returned for the control
  // thread.
  control_ring::ControlRing ring = control_ring::make_control_ring();

  std::optional<client::TestInput> test;
  if (p.test_input && p.input_channels > 0) {
    auto t = load_test_input(*p.test_input, p.input_rate, p.input_channels);
    if (!t) return std::unexpected(t.error());
    test = std::move(*t);
  }

  auto in = std::make_unique<client::InputState>();
  in->cells = p.cells;
  in->stats = p.stats;
  in->clock = p.clock;
  // Output-only opens report 0 inputs, yet the input state is still built; a count of at least 1
  // keeps it usable as a divisor or stride.
  in->channels = std::max<std::uint64_t>(p.input_channels, 1);
  in->convert = p.input_rate != engine_rate::kEngineRate;
  // Device samples consumed per engine sample. The output state uses the inverse ratio, as it
  // converts the other way.
  in->from_device_left.step = in->from_device_right.step = double(p.input_rate) / double(engine_rate::kEngineRate);
  detect::begin(in->detector, 0, in->channels, 0);  // reset state; restart_seen 0
  in->test = std::move(test);
  // PCM frames carry at most 256 mono samples: the frame size is bounded to fit the buffer.
  in->frame_size = std::clamp<std::uint64_t>(p.codec_frame, 1, in->frame.size() / 2);
  // Continues from the counter kept in the cells instead of 0, so frame numbering carries on
  // across a reopen.
  in->frame_counter = p.cells->input.send_counter.load(std::memory_order_relaxed);
  auto in_stereo = encoder(codec, 2);
  if (!in_stereo) return std::unexpected(in_stereo.error());
  auto in_mono = encoder(codec, 1);
  if (!in_mono) return std::unexpected(in_mono.error());
  in->stereo = std::move(*in_stereo);
  in->mono = std::move(*in_mono);

  const jitter::JitterParams jp = jitter_params_at_open(p.jitter, p.buffer_frames);
  auto peers = make_peer_slots(jp, kPeerSlotCount);
  if (!peers) return std::unexpected(peers.error());

  auto out = std::make_unique<client::OutputState>();
  out->cells = p.cells;
  out->stats = p.stats;
  out->clock = p.clock;
  out->channels = std::max<std::uint64_t>(p.output_channels, 1);
  out->convert = p.output_rate != engine_rate::kEngineRate;
  out->to_device_left.step = out->to_device_right.step = double(engine_rate::kEngineRate) / double(std::max<std::uint32_t>(p.output_rate, 1));
  out->control = ring.producer;
  out->peers = std::move(*peers);
  // With a link already present its id is taken as the starting generation; without one the field
  // keeps its default.
  if (const auto link = p.cells->link_cell.load()) out->link_generation = link->link_id;
  out->key_generation = 0;
  out->reverb = reverb::new_stereo();
  out->chimes = chime::render(p.output_rate);
  auto pgm_mono = encoder(codec, 1);
  if (!pgm_mono) return std::unexpected(pgm_mono.error());
  auto pgm_stereo = encoder(codec, 2);
  if (!pgm_stereo) return std::unexpected(pgm_stereo.error());
  auto metronome = encoder(codec, 1);
  if (!metronome) return std::unexpected(metronome.error());
  out->pgm.mono = std::move(*pgm_mono);
  out->pgm.stereo = std::move(*pgm_stereo);
  out->metronome.encoder = std::move(*metronome);
  // Fixed to the room frame, unlike the input side, whose frame size follows the codec_frame
  // parameter.
  out->frame_size = opus::kRoomFrame;
  out->others_gain = live::db_gain(static_cast<float>(p.others_db));
  out->output_limiter = output_limiter(p.output_rate);
  // These are the values output_limiter yields at 48000 Hz, written as constants so that they do
  // not follow the device rate.
  out->meter_limiter = {.gain = 1.0f, .release = 1.0f - std::exp(-1.0f / 4800.0f), .hold = 1200};
  out->glitch_period_us = glitch_period_us(p.glitch_seconds);

  return RealtimeStates{std::move(in), std::move(out), ring.consumer};
}

}  // namespace vt::audio_host
