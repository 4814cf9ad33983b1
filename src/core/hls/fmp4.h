#pragma once
// The live broadcast's container: fragmented MP4 in the CMAF manner with one Opus track
// (timescale 48000, 960-sample packets). Writes the constant init segment and the media
// segments (an optional levels box and event message box ahead of the movie fragment), names
// the stored objects, and reads a media segment back under the listener's acceptance rules.
//
// Life of a segment: the segmenter encodes L packets, asks for the timed-metadata tag, and
// calls media_segment() with the sizes, the packets back to back, the levels and the tag; the
// uploader stores the bytes under segment_name(); a listener hands the bytes it fetched to
// read_media_segment() and decodes the samples it returns, dropping `pre_skip` samples first.
//
// Every box integer is big-endian; sizes are 32-bit. Limits are met by leaving optional
// boxes out, never by failing.
//
// Which thread may call what: any thread except the audio callbacks (everything allocates).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/mix/engine_rate.h"

namespace vt::fmp4 {

inline constexpr std::uint32_t kTimescale = engine_rate::kEngineRate;  // a tick is a sample
inline constexpr std::uint32_t kFrameSamples = 960;
inline constexpr std::uint32_t kTickSamples = 4800;
inline constexpr std::size_t kMaxPacket = 320;
inline constexpr std::uint16_t kPreSkip = 120;
inline constexpr std::size_t kInitSize = 576;
inline constexpr std::size_t kMaxLevelMembers = 64;
inline constexpr std::size_t kMaxLevelTicks = 200;
inline constexpr std::size_t kMaxSamples = 1024;  // a reader refuses a longer track run
inline constexpr std::array<std::uint8_t, 16> kLevelsType = {0xdd, 0x61, 0x4e, 0xe2, 0x74, 0xc0, 0x49, 0x36,
                                                             0xbe, 0x81, 0x50, 0xb9, 0x8c, 0x09, 0xfc, 0xd5};
inline constexpr std::string_view kId3Scheme = "https://aomedia.org/emsg/ID3";

// One member's level bytes, one per 100 ms tick, first tick first: whole decibels below full
// scale (0 = 0 dB or louder, 254 = -254 dB or quieter), 255 = not heard.
struct LevelsEntry {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> levels;
  bool operator==(const LevelsEntry&) const = default;
};
// Ordered by member id.
using LevelsTable = std::vector<LevelsEntry>;

// The 576-byte init segment, the same for every epoch.
[[nodiscard]] std::vector<std::uint8_t> init_segment();

// One media segment: `sizes` lists the packets of `payload` in frame order (a size 0 is a
// frame whose encoding failed). The levels box is written only for a table of at most 64
// entries of one common length of at most 200; the event message box only with a tag.
[[nodiscard]] std::vector<std::uint8_t> media_segment(std::uint32_t seq, std::uint64_t base_time,
                                                      std::span<const std::uint32_t> sizes,
                                                      std::span<const std::uint8_t> payload,
                                                      const LevelsTable* levels,
                                                      std::optional<std::span<const std::uint8_t>> tag);

// Appends the 36-byte unity matrix.
void write_matrix(std::vector<std::uint8_t>& out);

// "s/{epoch}-init.mp4" without a sequence number, else "s/{epoch}-{seq}.m4s".
[[nodiscard]] std::string segment_name(std::uint32_t epoch, std::optional<std::uint32_t> seq);

// ---- reading ------------------------------------------------------------------------------

enum class Reject : std::uint8_t { no_moof, no_mfhd, no_traf, no_tfdt, no_trun, bad_tfdt, bad_trun };

struct MediaSegment {
  std::uint32_t seq = 0;
  std::uint64_t base_time = 0;
  std::uint32_t pre_skip = 0;  // decoded samples to drop: 120 at base time 0, else 0
  std::vector<std::span<const std::uint8_t>> samples;  // views into the bytes read
  std::optional<LevelsTable> levels;
};

// Reads one media segment; the samples stop at the first one that overruns the data.
[[nodiscard]] std::expected<MediaSegment, Reject> read_media_segment(std::span<const std::uint8_t> bytes);

}  // namespace vt::fmp4
