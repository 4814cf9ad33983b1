#pragma once
// What a host sees of the plug-in before any instance runs: its identity, the CLAP
// descriptor and the three audio port layouts. Constant data; safe on any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "daw-plugin/clap.h"

namespace vt::descriptor {

inline constexpr clap_version_t kClapVersion{1, 2, 2};
inline constexpr char kId[] = "com.tolvane.vantrelo.daw-plugin";
inline constexpr char kName[] = "Vantrelo";
inline constexpr char kVendor[] = "Vantrelo";
inline constexpr char kUrl[] = "https://vantrelo.app";
inline constexpr char kVersion[] = "0.1.0";
inline constexpr char kDescription[] = "把 DAW 的聲音送進 Vantrelo 合奏";

// The factory's descriptor: built on first use, the same address for the life of the module.
const clap_plugin_descriptor_t* plugin_descriptor();

// One audio port layout: one main input and one main output.
struct Layout {
  const char* name;  // "Stereo" or "Mono", after the output
  std::uint32_t input_channels;
  std::uint32_t output_channels;
};
inline constexpr std::array<Layout, 3> kLayouts{{
    {"Stereo", 2, 2},  // 0: stereo -> stereo, the default
    {"Stereo", 1, 2},  // 1: mono -> stereo
    {"Mono", 1, 1},    // 2: mono -> mono
}};

inline const char* port_type(std::uint32_t channels) { return channels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO; }

// The "clap.audio-ports" record of port `index` in `layout`; false for any index but 0.
bool port_info(const Layout& layout, std::uint32_t index, bool is_input, clap_audio_port_info_t& info);
// The "clap.audio-ports-config" record of layout `index`; false for an index above 2.
bool config_info(std::uint32_t index, clap_audio_ports_config_t& config);

// The layout that a host's port configuration requests ask for (only the last request of
// each direction counts); nothing when the requests fit no layout or name a port other than 0.
[[nodiscard]] std::optional<std::uint32_t> layout_for(std::span<const clap_audio_port_configuration_request_t> requests);

// Whether a NUL-terminated id equals `want` as a whole; a null id equals nothing.
bool same_id(const char* id, std::string_view want);

}  // namespace vt::descriptor
