#pragma once
// The engine's command line as engine creation uses it: the argument records of the `client`
// subcommand, and the step from saved settings to a parsed Client. The parser itself stays in
// cli.cpp and cli_command.h.
//
// Ordinary threads only (parsing allocates); the records are plain values, copied freely.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/mix/conceal.h"
#include "core/wire/packet.h"

namespace vt::app {
struct Settings;
}

namespace vt::cli {

// The numeric defaults of the command line; the help shows them and an absent option reads as them.
inline constexpr std::uint32_t kDefaultBuffer = 64;
inline constexpr double kDefaultInitialMs = 10;
inline constexpr double kDefaultQuantile = 0.999;
inline constexpr double kDefaultMaxMs = 25;
inline constexpr float kDefaultOthersDb = 0;

// "device" or "null" on the command line.
enum class BackendChoice : std::uint8_t { real = 0, null = 1 };
enum class AudioSystem : std::uint8_t { asio = 0, wasapi = 1 };
enum class Codec : std::uint8_t { pcm = 0, opus = 1 };

// No option sets it; the audio supervisor does, in its own copy, when it reopens a device.
struct BufferOverride {
  enum class Kind : std::uint8_t { none = 0, exact = 1, system_default = 2 };
  Kind kind = Kind::none;
  std::uint32_t frames = 0;  // exact only
  bool operator==(const BufferOverride&) const = default;
};

struct AudioArgs {
  std::optional<std::string> device;         // a part of the input device's name
  std::optional<std::string> output_device;
  std::optional<std::size_t> input;          // counted from 1; none = detect the instrument's channel
  std::uint32_t buffer = kDefaultBuffer;     // frames
  std::optional<std::uint32_t> rate;         // Hz forced on the device (tests)
  BackendChoice audio_backend = BackendChoice::real;
  std::optional<AudioSystem> audio_system;   // none = automatic
  // No option for these three: only the audio host thread and its supervisor change them.
  BufferOverride buffer_override;
  bool require_device = false;
  bool output_only = false;
  bool operator==(const AudioArgs&) const = default;
};

struct JitterArgs {
  double initial_ms = kDefaultInitialMs;
  double quantile = kDefaultQuantile;
  double max_ms = kDefaultMaxMs;
  bool fixed = false;
  conceal::ConcealMode conceal = conceal::ConcealMode::decay;
  std::optional<double> test_glitch;  // seconds between forced losses
  Codec codec = Codec::opus;
  bool hear_self = false;
  float others_db = kDefaultOthersDb;
  std::optional<std::filesystem::path> input_file;
  bool operator==(const JitterArgs&) const = default;
};

struct Client {
  AudioArgs audio;
  std::optional<packet::RoomCode> room;
  std::optional<std::string> name;
  std::optional<std::string> look;
  bool loopback = false;
  JitterArgs jitter;
  bool operator==(const Client&) const = default;
};

struct Devices {
  bool operator==(const Devices&) const = default;
};

using CliCommand = std::variant<Devices, Client>;

struct Cli {
  std::optional<CliCommand> command;  // none when the vector named no subcommand
  bool operator==(const Cli&) const = default;
};

// Parses a whole vector, program name first, and accepts only `client`. The error is one text:
// the parser's error followed by the command's usage, or "設定轉不成 client 參數".
[[nodiscard]] std::expected<Client, std::string> parse_client(const std::vector<std::string>& argv);

// "vantrelo-engine", "client", then "--name=" with the saved name and each saved device,
// output_device, audio_system and non-empty look in that order. Values ride in the
// "--option=value" form so that one beginning with "-" cannot be taken for an option.
std::vector<std::string> settings_argv(const app::Settings& settings);

// parse_client of settings_argv, except that a saved device, output_device, audio_system or
// look that the command line refuses is left out, with one line to `log`, so one bad saved
// value does not fail every start. The name is never left out.
[[nodiscard]] std::expected<Client, std::string> client_from_settings(
    const app::Settings& settings, const std::function<void(std::string_view line)>& log);

}  // namespace vt::cli
