#pragma once
// The page's "live.mix" request as the live push checks it: the broadcast's master level, its
// faders and its reverb. Plain values; the commands read them (commands/command_args.h).
#include <cstdint>
#include <optional>
#include <vector>

namespace vt::live_mix {

// One element of LiveMixForm::faders: id required, the rest may end.
struct LiveFaderForm {
  std::uint16_t id = 0;
  std::optional<float> db;
  std::optional<float> pan;
  std::optional<bool> mute;
  bool operator==(const LiveFaderForm&) const = default;
};

// "live.mix"; every field may end. "faders" is a list: null is refused.
struct LiveMixForm {
  std::optional<float> master_db;
  std::vector<LiveFaderForm> faders;
  std::optional<std::uint8_t> reverb;
  bool operator==(const LiveMixForm&) const = default;
};

}  // namespace vt::live_mix
