#pragma once
// Choosing the one device a direction of the device backend uses on a host, and the small
// tests the device backend and the device lists share: the sample-rate rule, the generic
// driver, virtual device and recording-interface tests, the adapter part of an endpoint name
// and the list of usable devices. Every automatic decision is logged.
//
// Which thread may call what: everything here runs on the calling engine thread and takes
// no lock of its own; the hosts are enumerated afresh on every call.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/audio.h"
#include "platform/audio/audio_device.h"

namespace vt::audio {

using audio_device::DeviceId;
using audio_device::Host;
using audio_device::HostRole;
using audio_device::Side;

// Substring tests, byte for byte and case-sensitive.
inline constexpr std::array<std::string_view, 5> kGenericDrivers = {
    "ASIO4ALL", "FlexASIO", "Generic Low Latency ASIO", "Realtek ASIO", "Steinberg built-in"};
inline constexpr std::array<std::string_view, 6> kVirtualDevices = {
    "Zoom", "BlackHole", "Microsoft Teams", "Loopback", "Soundflower", "Aggregate"};
inline constexpr std::array<std::string_view, 4> kBuiltInAdapters = {
    "Realtek", "High Definition Audio", "Intel", "Microphone Array"};
// Whole words, after lower-casing.
inline constexpr std::array<std::string_view, 12> kStopWords = {
    "usb",    "the",    "asio",     "line",     "audio",     "input",
    "driver", "device", "output",   "speakers", "interface", "microphone"};

struct RatePick {
  bool found = false;
  std::uint32_t rate = 44100;
  bool operator==(const RatePick&) const = default;
};

// The requested rate when a supported range holds it; else the default rate when it is 48000
// or 44100 and supported; else 48000, else 44100 when supported; else (false, 44100).
RatePick pick_rate(Host& host, const DeviceId& device, Side side, std::optional<std::uint32_t> requested);

// Both directions have a 48/44.1 kHz rate, the device is duplex, and it is not virtual.
bool is_interface(Host& host, const DeviceId& device);
bool is_virtual_device(std::string_view name);
bool is_generic_driver(std::string_view name);

// The text inside the last balanced parentheses that end the name ("Mic (Studio Box)" gives
// "Studio Box"); the whole name when it does not end in such a group.
std::string adapter_name(std::string_view name);

// Every device of the host in order, without unreadable descriptions and generic drivers.
[[nodiscard]] std::expected<std::vector<DeviceId>, audio_device::Error> usable_devices(Host& host);

// The lower-case words of a name that can identify hardware: runs of letters and digits of
// at least three characters, not only digits, not stop words.
std::vector<std::string> device_keywords(std::string_view text);

struct InputCandidate {
  std::string name;
  DeviceId device;
  std::uint16_t channels = 0;
};
// The input-capable devices with a 48/44.1 kHz input rate, a readable name and a readable
// default input configuration (whose channel count is kept).
std::vector<InputCandidate> input_candidates(Host& host, const std::vector<DeviceId>& devices);

// Whether the candidate's adapter part (not virtual, not built-in audio) is the adapter part
// of one of the output names.
bool adapter_matches_output(const std::vector<std::string>& output_names, std::string_view candidate);

// A device, or none with the message to log or report.
struct Choice {
  std::optional<DeviceId> device;
  std::string message;
};

// Chooses the device of one direction: the named one when it exists, fits the direction and
// runs at 48 or 44.1 kHz, else the automatic rules. The only error is the driver-load text
// (ASIO host, named driver missing, `require_named_device`).
[[nodiscard]] std::expected<Choice, AudioError> choose_device(audio_device::System& system, HostRole host,
                                                const std::optional<std::string>& name, Side side,
                                                bool require_named_device, const Log& log);

// The driver-load text for a named ASIO driver.
std::string driver_load_text(std::string_view name);

}  // namespace vt::audio
