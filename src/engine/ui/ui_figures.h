#pragma once
// The figures the snapshot derives from engine state: link quality from the relay's link
// figures, the headphone mix from the channel words, the chat view, the channel lists, the
// connection state, the link report from the statistics record, the callback sizes, and when
// the metronome's beat one was.
//
// Pure functions over values the caller copied, except mixer_of and beat_one_ago_ms, which
// read engine-core words without a lock. Ordinary threads only; never the audio callbacks.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/control/control.h"
#include "engine/ui/ui_state.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::clicker {
struct Published;
}
namespace vt::session {
struct ChatEntry;
}
namespace vt::stats {
struct StatsSnapshot;
}

namespace vt::ui {

// One sample of the relay's link figures: per member, its round trip and the totals of its
// stream toward the relay (up) and from it (down).
using NetSample = std::vector<control::PongMember>;

// One LinkQuality per entry of `newest`, in its order: each direction from the differences to
// `oldest` (none: one sample only) when that has the member and no total went back, else from
// the newest totals; null when neither a packet nor a loss was counted.
std::vector<LinkQuality> link_quality(const NetSample& newest, const NetSample* oldest);

// Every member's account id in the form account_text gives, and its round trip from
// `newest` (none without a sample or an entry).
void attach_link_figures(RoomView& view, const NetSample* newest);

// The headphone mix of every member of the view, in its order, from the core's channel words.
struct Mixer {
  std::vector<std::pair<std::uint16_t, ChannelSettings>> channels;
  std::vector<std::pair<std::uint16_t, float>> volumes;  // the silence floor for a muted member
};
Mixer mixer_of(const engine_core::EngineCore& core, const RoomView& view);

// The 50 newest visible chat lines, oldest first, and a copy of the pending list.
inline constexpr std::size_t kChatLines = 50;
ChatView chat_view(const std::map<std::uint64_t, session::ChatEntry>& lines, std::vector<PendingChat> pending,
                   std::span<const std::string> blocked, const RoomView* view, const std::optional<std::string>& own_account);

// The channels of the low 32 bits of `mask`, counted from 1.
std::vector<std::uint64_t> channels_from_one(std::uint64_t mask);
// The stereo flag honoured only when the mask holds a whole pair 1-2, 3-4, ... 31-32.
bool stereo_pair(bool flag, std::uint64_t mask);
// The output word (low half: first channel from 0; high half: second channel as stored, 0 for
// none) as channels counted from 1.
std::vector<std::uint64_t> outputs_of(std::uint32_t word);

// "online" or "offline" (nothing accepted for 10 s) while joined, the stay not ended, a send
// key installed and something accepted; otherwise none.
[[nodiscard]] std::optional<ConnectionState> connection_of(bool joined, bool ended, bool has_send_key,
                                             std::optional<std::chrono::steady_clock::time_point> last_receive,
                                             std::chrono::steady_clock::time_point now);

// A clock skew worth a warning: its magnitude at least 30001 ms.
[[nodiscard]] std::optional<std::int64_t> noticeable_skew(std::optional<std::int64_t> skew_ms);

// The link report from the statistics record's published figures.
NetReport net_report(const stats::StatsSnapshot& snapshot);

// Frames per callback: both from a shared block-size record when the backend has one (null at
// 0), else the last input and output callback sizes (null when both are 0), each capped.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> callback_frames(std::optional<std::uint32_t> shared_block,
                                                                       std::uint64_t input_frames,
                                                                       std::uint64_t output_frames);

// Milliseconds since the metronome's beat one, or none while it is off: from the click
// generator's anchor `anchor` when it was published for the current beat one, else from the
// beat-one mark. `now_us` is the engine clock (µs since its origin).
[[nodiscard]] std::optional<double> beat_one_ago_ms(std::uint64_t word, std::uint64_t beat_one_mark, const clicker::Published& anchor,
                                      std::uint64_t now_us);

}  // namespace vt::ui
