#pragma once
// The channel choices of an open: which device inputs are captured (the input mask and
// stereo flag), which outputs carry the headphone mix (the packed output choice), the page's
// "output.set", and the channel lists of the supervisor's messages. Channels users see are
// 1-based; inside the engine they are 0-based.
//
// Ordinary threads only (audio opening, the commands thread): these allocate and log.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/audio/audio_host.h"

namespace vt::audio_host {

// The input choice saved in the settings (`input`: the open label it was made for, 1-based
// channels, stereo), as the settings code reads it.
struct SavedInputChoice {
  std::string device;
  std::vector<std::uint64_t> channels;
  bool stereo = false;
};

struct InputChoice {
  std::uint64_t mask = 0;  // bit n = device input n (0-based); 0 = detect the instrument
  bool stereo = false;
  bool operator==(const InputChoice&) const = default;
};

// The input channels to capture for an open: none without input; the one channel the open
// fixes; channels 1 and 2 in stereo for the DAW device; in library mode the saved choice
// made for this very label (logged when some of it fits the device); else detection.
// `saved` is none outside library mode or when the settings cannot be read.
InputChoice input_channel_mask(const audio::OpenedAudio& opened, bool library_mode,
                               const std::optional<SavedInputChoice>& saved, const audio::Log& log);

// The output pair or channel of an open: the current choice when the same output device is
// reopened and it fits; else the saved channels of this device (`saved`, library mode only)
// when they are valid; else 1/2.
OutputMapping output_choice_at_open(const std::optional<std::string>& kept_device, std::uint32_t current_choice,
                                    std::string_view output_device, std::uint64_t output_channels,
                                    const std::optional<std::vector<std::uint64_t>>& saved, const audio::Log& log);

// The packed word unpacked: low 16 bits the first channel, high 16 bits the second plus 1
// (0 for a single channel).
OutputMapping unpack_output_choice(std::uint32_t word);

// The page's output choice ("output.set"): checked against the device's output count and
// stored packed into `destination`; on failure the text and `destination` is unchanged.
[[nodiscard]] std::expected<void, std::string> apply_output_choice(std::span<const std::uint64_t> channels,
                                                     std::uint64_t device_channels,
                                                     std::atomic<std::uint32_t>& destination);

// 0-based channels as the supervisor names them: each plus 1, joined by "、".
std::string channel_list_text(std::span<const std::uint64_t> channels);

}  // namespace vt::audio_host
