#pragma once
// The engine's command line as engine creation uses it: the `client` subcommand (its argument
// records are util/cli_args.h), and the step from saved settings to a parsed Client. The
// parser itself stays in cli.cpp and cli_command.h.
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

#include "engine/util/cli_args.h"

namespace vt::app {
struct Settings;
}

namespace vt::cli {

// The argument records (util/cli_args.h) under the parser's names.
using cli_args::AudioArgs;
using cli_args::AudioSystem;
using cli_args::BackendChoice;
using cli_args::BufferOverride;
using cli_args::Client;
using cli_args::Codec;
using cli_args::JitterArgs;
using cli_args::kDefaultBuffer;
using cli_args::kDefaultInitialMs;
using cli_args::kDefaultMaxMs;
using cli_args::kDefaultOthersDb;
using cli_args::kDefaultQuantile;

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
