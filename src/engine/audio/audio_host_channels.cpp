/*
 * Decides which inputs an open captures and which outputs it plays to, by trying sources in a
 * fixed order and falling back to detection or to outputs 1/2. Choices are held as a 0-based mask
 * or mapping, while saved lists and log lines use 1-based numbers. The output choice travels as
 * one packed word, so apply_output_choice can replace it with a single atomic store.
 */
#include "engine/audio/audio_host_channels.h"

namespace vt::audio_host {
namespace {

constexpr OutputMapping kDefaultPair{0, true, 1};

bool fits(const OutputMapping& m, std::uint64_t channels) {
  return m.first < channels && (!m.pair || m.second < channels);
}

}  // namespace

InputChoice input_channel_mask(const audio::OpenedAudio& opened, bool library_mode,
                               const std::optional<SavedInputChoice>& saved, const audio::Log& log) {
  if (opened.input_channels == 0) return {};
  // The mask is only ever given bits 0 to 31, so a fixed channel from 32 up yields 0, which means
  // detection.
  if (opened.input_channel) return {*opened.input_channel < 32 ? 1ull << *opened.input_channel : 0, false};
  if (opened.daw) return {0b11, true};
  if (!library_mode || !saved || saved->device != opened.device) return {};
  std::vector<std::uint64_t> kept;
  // Saved {0, 3, 4} on a 4-input device keeps 2 and 3, giving mask 0b1100.
  for (const std::uint64_t c : saved->channels)
    if (c != 0 && c - 1 < opened.input_channels) kept.push_back(c - 1);
  // The saved stereo flag survives even when no saved channel fits and the mask stays 0.
  InputChoice out{0, saved->stereo};
  if (kept.empty()) return out;
  std::string list;
  for (const std::uint64_t c : kept) {
    if (!list.empty()) list += " + ";
    list += std::to_string(c + 1);
    // A kept channel from 32 up is named in the log but sets no bit.
    if (c < 32) out.mask |= 1ull << c;
  }
  log("沿用上次的輸入軌:" + list + (saved->stereo ? "(立體聲)" : ""));
  return out;
}

OutputMapping unpack_output_choice(std::uint32_t word) {
  // 262146 is 0x40002: low half 2, high half 4, so first 2 and second 3.
  const std::uint32_t high = word >> 16;
  return OutputMapping{word & 0xFFFF, high != 0, high != 0 ? high - 1 : 0};
}

OutputMapping output_choice_at_open(const std::optional<std::string>& kept_device, std::uint32_t current_choice,
                                    std::string_view output_device, std::uint64_t output_channels,
                                    const std::optional<std::vector<std::uint64_t>>& saved, const audio::Log& log) {
  // On the same device the live choice wins over the saved one; if it no longer fits, the default
  // is taken without consulting the saved list.
  if (kept_device && *kept_device == output_device) {
    const OutputMapping current = unpack_output_choice(current_choice);
    return fits(current, output_channels) ? current : kDefaultPair;
  }
  if (saved) {
    if (auto m = check_output_channels(*saved, output_channels)) {
      // The default pair is restored without a log line.
      if (!(*m == kDefaultPair)) {
        std::string text = std::to_string(m->first + 1);
        if (m->pair) text += "/" + std::to_string(m->second + 1);
        log("沿用上次的輸出聲道:" + text);
      }
      return *m;
    }
  }
  return kDefaultPair;
}

std::expected<void, std::string> apply_output_choice(std::span<const std::uint64_t> channels,
                                                     std::uint64_t device_channels,
                                                     std::atomic<std::uint32_t>& destination) {
  auto m = check_output_channels(channels, device_channels);
  // Returning before the store keeps the previous choice in force on bad input.
  if (!m) return std::unexpected(m.error());
  destination.store(pack_output_choice(*m));
  return {};
}

std::string channel_list_text(std::span<const std::uint64_t> channels) {
  std::string out;
  for (const std::uint64_t c : channels) {
    if (!out.empty()) out += "、";
    out += std::to_string(c + 1);
  }
  return out;
}

}  // namespace vt::audio_host
