#pragma once
// The live stream's timed metadata: per media segment, an ID3v2.4 tag whose one TXXX frame
// (described "vt1") holds a JSON document about the same seconds of audio: who was in the
// room under which name and label, as player or audience, where each member stood tick by
// tick (100 ms) and how loud each was.
//
// Life of the roster history: the segmenter posts each new roster list as `current` and
// records (tick, list) in `history` at tick boundaries and at changes inside a tick; once per
// finished segment timed_metadata() consumes the part of the history the segment covers and
// gives the tag (or nothing, which leaves the event message box out).
//
// Which thread may call what: the segmenter's thread only (a RosterTrack is not shared); the
// lists themselves are immutable and shared freely.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hls/fmp4.h"

namespace vt::hls {

inline constexpr std::size_t kMaxMembers = 64;
inline constexpr std::size_t kMaxTicks = 200;
inline constexpr std::size_t kMaxJson = 524288;
inline constexpr std::size_t kMaxText = 256;  // bytes of a name or label

struct Position {
  std::uint8_t state = 0;  // 0..3
  std::uint16_t value = 0;
  bool operator==(const Position&) const = default;
};

// One member as posted for the timed metadata.
struct RosterEntry {
  std::string name;
  std::optional<std::string> label;
  std::uint16_t id = 0;
  bool audience = false;  // from the additional member views, not the room's roster
  std::optional<Position> pos;
  bool operator==(const RosterEntry&) const = default;
};

using RosterList = std::shared_ptr<const std::vector<RosterEntry>>;

// The segmenter's roster record: the list in effect and the lists met per tick, oldest first.
struct RosterTrack {
  RosterList current;
  std::deque<std::pair<std::uint64_t, RosterList>> history;
};

// The tag of the segment starting at sample `start` with `samples` samples; removes every
// history entry before the segment's end tick. Nothing without a current list (the history is
// then kept), beyond 200 ticks, or for a document over 524,288 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> timed_metadata(RosterTrack& track, std::uint64_t start,
                                                                      std::uint64_t samples,
                                                                      const fmp4::LevelsTable* levels);

// The ID3v2.4 tag around one TXXX frame described "vt1" holding `json`.
[[nodiscard]] std::vector<std::uint8_t> id3_tag(std::string_view json);

// The four 7-bit bytes of an ID3 size, most significant first.
void append_synchsafe(std::vector<std::uint8_t>& out, std::uint32_t value);

}  // namespace vt::hls
