#pragma once
// What audio opening builds for the two real-time callbacks (the control ring, the optional
// test input, the input state, ten peer slots and the output state, every buffer at its final
// size), and the output channel choice: its check and the saved choice of a device.
//
// Ordinary threads only (audio opening's thread): everything here allocates. The states are
// handed to the callbacks complete and released after the streams stop.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mix/jitter.h"
#include "engine/rt/cells.h"
#include "engine/rt/client.h"
#include "engine/rt/control_ring.h"
#include "engine/rt/stats.h"
#include "core/mix/engine_rate.h"

namespace vt::audio_host {

inline constexpr std::size_t kPeerSlotCount = 10;
inline constexpr std::uint64_t kTestInputMaxBytes = 400ull * 1048576;
inline constexpr std::uint64_t kDefaultMargin = 480;  // when the device reports no buffer size

// ---- output channel choice ---------------------------------------------------------------

struct OutputMapping {
  std::size_t first = 0;   // 0-based
  bool pair = false;
  std::size_t second = 0;  // 0-based, for a pair
  bool operator==(const OutputMapping&) const = default;
};

// A list of 1-based channel numbers: one channel, or an adjacent pair starting on an odd
// number. Errors: "輸出要在 1–{} 之間" (a number beyond the device), "輸出要選一對相鄰的聲道
// (1/2、3/4…)或單一聲道" (anything else).
[[nodiscard]] std::expected<OutputMapping, std::string> check_output_channels(std::span<const std::uint64_t> channels,
                                                                std::uint64_t device_channels);

// The core's output_choice word: first, plus (second + 1) × 65536 for a pair.
std::uint32_t pack_output_choice(const OutputMapping& mapping);

// The channel list saved for exactly this device name in the settings file; none without a
// data folder, a readable file, an `output` entry or for another device.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> saved_output_channels(std::string_view device);

// ---- real-time state at open ---------------------------------------------------------------

// What opening knows when it builds the states.
struct OpenParams {
  std::shared_ptr<const cells::Cells> cells;  // the callbacks' cells, keeping their owner alive
  std::shared_ptr<stats::EngineStats> stats;
  cells::Clock clock;              // the engine clock origin (and a test's hand clock)
  std::uint64_t input_channels = 0;      // 0: output only
  std::uint64_t output_channels = 2;
  std::uint32_t input_rate = engine_rate::kEngineRate;
  std::uint32_t output_rate = engine_rate::kEngineRate;
  std::optional<std::uint32_t> buffer_frames;  // as the device reports it
  bool opus = true;                      // the codec; false: 16-bit PCM
  std::uint64_t codec_frame = 64;        // samples per codec frame
  double others_db = 0;
  std::optional<std::filesystem::path> test_input;
  jitter::JitterParams jitter;
  std::optional<double> glitch_seconds;  // the glitch test's period
};

struct RealtimeStates {
  std::unique_ptr<client::InputState> input;
  std::unique_ptr<client::OutputState> output;
  std::shared_ptr<control_ring::Ring> control;  // the control thread's end
};

// The jitter parameters every peer buffer of this open copies: the margin is the device's
// buffer (480 samples when unknown or 0) and the frame size the room stream's 64 samples,
// whatever the device buffer.
jitter::JitterParams jitter_params_at_open(jitter::JitterParams host, std::optional<std::uint32_t> buffer_frames);

// The glitch test's period in whole microseconds; none when absent, 0, negative or not a
// number (the largest value beyond the range).
[[nodiscard]] std::optional<std::uint64_t> glitch_period_us(std::optional<double> seconds);

// Reads and decodes the test-input file for a device of `channels` input channels at `rate`.
// Errors: "讀不到 {}: <cause>", "檔案太大(最多 400 MB)", the decoder's own text.
[[nodiscard]] std::expected<client::TestInput, std::string> load_test_input(const std::filesystem::path& path,
                                                              std::uint32_t rate, std::size_t channels);

[[nodiscard]] std::expected<client::PeerSlot, std::string> make_peer_slot(const jitter::JitterParams& params);
// `count` slots in order, or the first decoder error (the slots made so far are released).
[[nodiscard]] std::expected<std::vector<client::PeerSlot>, std::string> make_peer_slots(const jitter::JitterParams& params,
                                                                          std::size_t count);
void drop_peer_slot(client::PeerSlot&& slot);

// Everything the callbacks own, or the first error (codec creation, test input).
[[nodiscard]] std::expected<RealtimeStates, std::string> build_states(const OpenParams& params);

}  // namespace vt::audio_host
