/*
 * Fills the CLAP records that describe the plug-in and its ports, and maps a host's channel
 * requests to an index into kLayouts. That index serves as the configuration id too, so the order
 * of the table is part of what hosts see.
 */
#include "daw-plugin/descriptor.h"

#include <algorithm>
#include <cstring>

namespace vt::descriptor {
namespace {

// Clearing the whole array first guarantees the terminator, as at most size minus one bytes are
// copied; a longer name is cut.
void copy_name(char (&to)[CLAP_NAME_SIZE], std::string_view from) {
  std::memset(to, 0, sizeof to);
  std::memcpy(to, from.data(), std::min(from.size(), sizeof to - 1));
}

}  // namespace

const clap_plugin_descriptor_t* plugin_descriptor() {
  // A function-local static is built once, also under concurrent first calls.
  static const char* const features[] = {"audio-effect", "stereo", "utility", nullptr};
  static const clap_plugin_descriptor_t d{
      .clap_version = kClapVersion,
      .id = kId,
      .name = kName,
      .vendor = kVendor,
      .url = kUrl,
      .manual_url = nullptr,
      .support_url = nullptr,
      .version = kVersion,
      .description = kDescription,
      .features = features,
  };
  return &d;
}

bool port_info(const Layout& layout, std::uint32_t index, bool is_input, clap_audio_port_info_t& info) {
  if (index != 0) return false;
  const std::uint32_t channels = is_input ? layout.input_channels : layout.output_channels;
  info.id = is_input ? 0 : 1;
  copy_name(info.name, is_input ? "Input" : "Output");
  info.flags = CLAP_AUDIO_PORT_IS_MAIN;
  info.channel_count = channels;
  info.port_type = port_type(channels);
  // Names the opposite port's id (input 0, output 1), which tells the host that both may share one
  // buffer.
  info.in_place_pair = is_input ? 1 : 0;
  return true;
}

bool config_info(std::uint32_t index, clap_audio_ports_config_t& config) {
  if (index >= kLayouts.size()) return false;
  const Layout& l = kLayouts[index];
  config.id = index;
  copy_name(config.name, l.name);
  config.input_port_count = 1;
  config.output_port_count = 1;
  config.has_main_input = true;
  config.main_input_channel_count = l.input_channels;
  config.main_input_port_type = port_type(l.input_channels);
  config.has_main_output = true;
  config.main_output_channel_count = l.output_channels;
  config.main_output_port_type = port_type(l.output_channels);
  return true;
}

std::optional<std::uint32_t> layout_for(std::span<const clap_audio_port_configuration_request_t> requests) {
  std::optional<std::uint32_t> in, out;
  for (const auto& r : requests) {
    if (r.port_index != 0) return std::nullopt;
    (r.is_input ? in : out) = r.channel_count;
  }
  const auto one_or_two = [](std::optional<std::uint32_t> c) { return !c || *c == 1 || *c == 2; };
  if (!one_or_two(in) || !one_or_two(out)) return std::nullopt;
  // An unasked side fits either count. Output 1 alone gives i = 0, o = 1 and layout 2; input 1
  // alone gives layout 1; input 2 with output 1 gives nothing.
  const std::uint32_t i = in.value_or(0), o = out.value_or(0);  // 0: not asked for
  if (i != 1 && o != 1) return 0;  // stereo or unasked on both sides
  if (i == 1 && o != 1) return 1;
  if (o == 1 && i != 2) return 2;
  return std::nullopt;  // stereo in, mono out
}

// The null test must come first, since building a string_view from a null pointer is undefined.
bool same_id(const char* id, std::string_view want) { return id != nullptr && std::string_view(id) == want; }

}  // namespace vt::descriptor
