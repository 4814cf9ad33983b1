#pragma once
// The argument records of the engine's `client` command line: what the audio host opens, how
// the jitter buffer and the codec run, and the room and name to start with. Plain values,
// copied freely; the parser is host/cli.h, and every folder that runs on them reads them here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/mix/conceal.h"
#include "core/wire/packet.h"

namespace vt::cli_args {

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

}  // namespace vt::cli_args
