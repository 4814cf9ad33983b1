/*
 * Picks the device an audio direction will use: the named one if it can serve, otherwise one found
 * by rules. choose_device searches the host's full device list by name, then falls back to
 * automatic_input or automatic_output, which accept a device only after pick_rate has found 48 or
 * 44.1 kHz for that side. The rules mostly walk the list from usable_devices, so list order
 * settles ties, while the host's default device is asked for directly and skips the name filters.
 * No state is kept between calls: the helpers pass DeviceIds and ask the host again for names and
 * rates.
 */
#include "engine/audio/audio_choice.h"

#include <algorithm>

#include "platform/unicode.h"

namespace vt::audio {
namespace {

using audio_device::Direction;

// An empty entry in a table would match every name, because find on an empty string succeeds at
// position 0.
bool contains_any(std::string_view name, std::span<const std::string_view> table) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view t) { return name.find(t) != std::string_view::npos; });
}

// Duplex passes for both sides. Whether that side really has a usable rate is left to pick_rate.
bool fits(Direction d, Side side) {
  return side == Side::Input ? (d == Direction::Input || d == Direction::Duplex)
                             : (d == Direction::Output || d == Direction::Duplex);
}

// Both ends count, so a 44100 to 48000 range holds 44100. An empty list holds nothing.
bool in_range(const std::vector<audio_device::SupportedConfig>& configs, std::uint32_t rate) {
  return std::any_of(configs.begin(), configs.end(),
                     [&](const auto& c) { return c.min_rate <= rate && rate <= c.max_rate; });
}

std::optional<std::string> name_of(Host& host, const DeviceId& d) {
  auto desc = host.describe(d);
  if (!desc) return std::nullopt;
  return desc->name;
}

// The gate for a host's default device. It tests direction and rate but not the name, so a virtual
// device set as the default is accepted.
bool serves_with_rate(Host& host, const DeviceId& d, Side side) {
  auto desc = host.describe(d);
  return desc && fits(desc->direction, side) && pick_rate(host, d, side, std::nullopt).found;
}

// Skips virtual devices but does not test for generic drivers: the callers pass a list from
// usable_devices, which has already dropped them.
std::optional<DeviceId> first_plain(Host& host, const std::vector<DeviceId>& usable, Side side) {
  for (const auto& d : usable) {
    auto desc = host.describe(d);
    if (!desc || !fits(desc->direction, side) || is_virtual_device(desc->name)) continue;
    if (pick_rate(host, d, side, std::nullopt).found) return d;
  }
  return std::nullopt;
}

// The rules run in a fixed order and the first hit wins: the interface matching the system
// default, the first interface, the input paired with an output, the host's default input, the
// first plain input. If the device list cannot be read, only the default input is tried.
std::optional<DeviceId> automatic_input(audio_device::System& system, Host& host, const Log& log) {
  const auto usable = usable_devices(host);
  // Several interfaces: follow the system's default recording device.
  if (usable) {
    std::vector<DeviceId> interfaces;
    for (const auto& d : *usable)
      if (is_interface(host, d)) interfaces.push_back(d);
    if (interfaces.size() >= 2) {
      // The default recording device is read from the WASAPI host even when choosing on another
      // host, so the two sides can only be linked by words in their names.
      Host& endpoints = system.host(HostRole::Wasapi);
      const auto def = endpoints.default_input();
      const auto def_name = def ? name_of(endpoints, *def) : std::nullopt;
      if (def_name) {
        // "Microphone (Studio Box Pro)" gives studio, box and pro, and the first interface whose
        // lower-cased name contains one of them wins. With no keywords left nothing can match, and
        // the first interface is taken further down.
        const auto keywords = device_keywords(adapter_name(*def_name));
        for (const auto& d : interfaces) {
          const std::string lower = unicode::lower_case(name_of(host, d).value_or(""));
          const bool hit = std::any_of(keywords.begin(), keywords.end(),
                                       [&](const std::string& k) { return lower.find(k) != std::string::npos; });
          if (hit) {
            log("好幾台錄音介面:Windows 預設錄音裝置是「" + *def_name + "」,對到「" + name_of(host, d).value_or("") + "」");
            return d;
          }
        }
        log("好幾台錄音介面:Windows 預設錄音裝置是「" + *def_name + "」,對不到任何一台，照原本的規則挑");
      }
    }
    for (const auto& d : *usable)
      if (is_interface(host, d)) return d;
    // An input that shares its hardware with an output, most channels first.
    std::vector<std::string> outputs;
    // Only outputs that could actually play count as partners, so an output without a usable rate
    // cannot pull its input forward.
    for (const auto& d : *usable) {
      auto desc = host.describe(d);
      if (desc && fits(desc->direction, Side::Output) && pick_rate(host, d, Side::Output, std::nullopt).found)
        outputs.push_back(desc->name);
    }
    const InputCandidate* best = nullptr;
    const auto candidates = input_candidates(host, *usable);
    // The strict comparison keeps the earlier candidate on equal channel counts. best points into
    // candidates, so that vector must stay unchanged until the return.
    for (const auto& c : candidates)
      if (adapter_matches_output(outputs, c.name) && (!best || c.channels > best->channels)) best = &c;
    if (best) return best->device;
  }
  if (const auto def = host.default_input(); def && serves_with_rate(host, *def, Side::Input)) return def;
  if (usable) return first_plain(host, *usable, Side::Input);
  return std::nullopt;
}

// Unlike the input side, the host's default comes before any rule about the hardware, and the list
// is read only if that default cannot serve.
std::optional<DeviceId> automatic_output(Host& host) {
  if (const auto def = host.default_output(); def && serves_with_rate(host, *def, Side::Output)) return def;
  const auto usable = usable_devices(host);
  if (usable) return first_plain(host, *usable, Side::Output);
  return std::nullopt;
}

}  // namespace

RatePick pick_rate(Host& host, const DeviceId& device, Side side, std::optional<std::uint32_t> requested) {
  std::vector<audio_device::SupportedConfig> configs;
  // A failed query leaves configs empty, so every range test below fails and the result is (false,
  // 44100).
  if (auto supported = host.supported_configs(device, side)) configs = std::move(*supported);
  const auto def = host.default_config(device, side);
  if (requested && in_range(configs, *requested)) return {true, *requested};
  // A default of 96000 or 88200 is passed over here and ends at 48000 when that is supported. A
  // default of 44100 stays, even if 48000 is available.
  if (def && (def->rate == 48000 || def->rate == 44100) && in_range(configs, def->rate)) return {true, def->rate};
  if (in_range(configs, 48000)) return {true, 48000};
  if (in_range(configs, 44100)) return {true, 44100};
  return {false, 44100};
}

bool is_interface(Host& host, const DeviceId& device) {
  if (!pick_rate(host, device, Side::Input, std::nullopt).found) return false;
  if (!pick_rate(host, device, Side::Output, std::nullopt).found) return false;
  const auto desc = host.describe(device);
  return desc && desc->direction == Direction::Duplex && !is_virtual_device(desc->name);
}

bool is_virtual_device(std::string_view name) { return contains_any(name, kVirtualDevices); }
bool is_generic_driver(std::string_view name) { return contains_any(name, kGenericDrivers); }

std::string adapter_name(std::string_view name) {
  if (name.empty() || name.back() != ')') return std::string(name);
  int depth = 0;
  // Scans backwards and counts nesting. In "Line (A (B))" the depth goes 1, 2, 1 and reaches 0 at
  // index 5, so the result is 5 characters from index 6: "A (B)". The length leaves out the
  // opening bracket with all before it, and the closing one.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    else if (name[i] == '(' && --depth == 0) return std::string(name.substr(i + 1, name.size() - 2 - i));
  }
  return std::string(name);
}

std::expected<std::vector<DeviceId>, audio_device::Error> usable_devices(Host& host) {
  auto all = host.devices();
  if (!all) return std::unexpected(all.error());
  std::vector<DeviceId> out;
  for (const auto& d : *all) {
    auto desc = host.describe(d);
    if (desc && !is_generic_driver(desc->name)) out.push_back(d);
  }
  return out;
}

std::vector<std::string> device_keywords(std::string_view text) {
  std::vector<std::string> out;
  const std::u32string chars = unicode::decode(text);
  for (std::size_t i = 0; i < chars.size();) {
    if (!unicode::is_alphanumeric(chars[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && unicode::is_alphanumeric(chars[j])) ++j;
    // The view points into chars, and its length counts code points rather than UTF-8 bytes, so
    // the three-character minimum treats accented and Chinese letters like ASCII ones.
    const std::u32string_view run(chars.data() + i, j - i);
    i = j;
    if (run.size() < 3) continue;
    if (std::all_of(run.begin(), run.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; })) continue;
    std::string word = unicode::lower_case(unicode::encode(run));
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    out.push_back(std::move(word));
  }
  return out;
}

std::vector<InputCandidate> input_candidates(Host& host, const std::vector<DeviceId>& devices) {
  std::vector<InputCandidate> out;
  for (const auto& d : devices) {
    auto desc = host.describe(d);
    if (!desc || !fits(desc->direction, Side::Input)) continue;
    if (!pick_rate(host, d, Side::Input, std::nullopt).found) continue;
    auto cfg = host.default_config(d, Side::Input);
    // Without a default configuration there is no channel count to rank by, so the device is left
    // out here. It can still be chosen by the later rules.
    if (!cfg) continue;
    out.push_back({desc->name, d, cfg->channels});
  }
  return out;
}

bool adapter_matches_output(const std::vector<std::string>& output_names, std::string_view candidate) {
  const std::string a = adapter_name(candidate);
  // A name equal to its own adapter part has no bracketed group. Without this test, an input and
  // an output both called "Mic" would count as shared hardware.
  if (a == candidate || is_virtual_device(a) || contains_any(a, kBuiltInAdapters)) return false;
  return std::any_of(output_names.begin(), output_names.end(),
                     [&](const std::string& o) { return adapter_name(o) == a; });
}

std::string driver_load_text(std::string_view name) {
  return "ASIO 驅動「" + std::string(name) +
         "」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試";
}

std::expected<Choice, AudioError> choose_device(audio_device::System& system, HostRole role,
                                                const std::optional<std::string>& name, Side side,
                                                bool require_named_device, const Log& log) {
  Host& host = system.host(role);
  const std::string label = side == Side::Input ? "輸入" : "輸出";
  bool matched = false;
  if (name) {
    std::optional<DeviceId> match;
    // The search covers the unfiltered list, so a generic driver can be used when it is named. If
    // the list cannot be read, nothing is logged here and the automatic rules go on.
    if (auto all = host.devices()) {
      for (const auto& d : *all) {
        auto desc = host.describe(d);
        if (!desc || !fits(desc->direction, side)) continue;
        if (desc->name.find(*name) != std::string::npos) {
          match = d;
          break;
        }
      }
      if (!match) {
        log("找不到裝置「" + *name + "」(沒插上?),改用自動挑的");
        if (role == HostRole::Asio && require_named_device) return std::unexpected(AudioError{driver_load_text(*name), {}});
      }
    }
    // Remembered before the rate test may clear match, so that a driver which was found but has no
    // usable rate is not reported below as failing to load.
    matched = match.has_value();
    if (match && !pick_rate(host, *match, side, std::nullopt).found) {
      log("裝置「" + *name + "」不支援 48 kHz 也不支援 44.1 kHz,改用自動挑的");
      match.reset();
    }
    if (match) return Choice{match, {}};  // it contains the name: no log line
  }
  const auto found = side == Side::Input ? automatic_input(system, host, log) : automatic_output(host);
  if (found) {
    const std::string got = name_of(host, *found).value_or("");
    // Stays silent when the automatic pick happens to contain the requested name.
    if (!name || got.find(*name) == std::string::npos) log(label + "裝置:自動挑了「" + got + "」");
    return Choice{found, {}};
  }
  if (role == HostRole::Asio && name && !matched) return Choice{std::nullopt, driver_load_text(*name)};
  if (side == Side::Output)
    return Choice{std::nullopt, "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)"};
  return Choice{std::nullopt, "找不到可用的" + label + "裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請用錄音介面或有線耳機)"};
}

}  // namespace vt::audio
