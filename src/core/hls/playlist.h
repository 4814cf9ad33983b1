#pragma once
// The listening side of the live stream: reading the HLS media playlist the API serves,
// choosing which of its segments to play from where the listener stands, and turning a
// segment's URI into an address under the media host. Numbers from the playlist are checked
// before anything is computed with them.
//
// Which thread may call what: any thread; pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::playlist {

// Limits on what a playlist may say (larger values make the playlist unreadable).
inline constexpr double kMaxDuration = 3600;                      // seconds, per entry and target
inline constexpr std::uint64_t kMaxSequence = 1ull << 53;         // the first entry's number
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::size_t kMaxPlaylistBytes = 256u << 10;
inline constexpr std::size_t kMaxSegmentBytes = 2u << 20;
inline constexpr double kLiveEdge = 6.0;  // seconds of audio behind the playlist's end, at least

struct Entry {
  std::string uri;
  std::optional<std::string> map;  // the init segment named before it
  std::uint64_t seq = 0;
  double duration = 0;  // seconds, finite, 0..kMaxDuration
  bool discontinuity = false;
};

struct Playlist {
  std::optional<double> target_duration;  // finite, 0..kMaxDuration
  std::vector<Entry> entries;
};

// None when the text is not a readable media playlist (or breaks a limit above).
[[nodiscard]] std::optional<Playlist> parse(std::string_view text);

// Where to start: entries[first] onwards, dropping `drop_frames` from the first one decoded
// when the choice seeks to the live edge (`lead` seconds of audio before the playlist's end,
// or all of it when it holds less).
struct Choice {
  std::size_t first = 0;
  std::uint64_t drop_frames = 0;
  bool seek = false;
};

// None when nothing new is to be played. `last` is the last sequence played, if known.
[[nodiscard]] std::optional<Choice> choose(const std::vector<Entry>& entries, std::optional<std::int64_t> last,
                                           double lead = kLiveEdge);

// The address of a segment under `base` (no trailing '/'); none for a URI that climbs out
// (a ".." also when percent-encoded), an absolute path, or an address on another host.
[[nodiscard]] std::optional<std::string> segment_address(std::string_view uri, std::string_view base);

}  // namespace vt::playlist
