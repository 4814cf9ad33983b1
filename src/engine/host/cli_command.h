#pragma once
// The engine command line's definition on CLI11, its parse result and the reading of that
// result into the records of cli.h. Only cli.cpp and the tests include this (CLI11 is heavy).
//
// Ordinary threads only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/host/cli.h"

namespace vt::cli {

// Takes the bare top command (its name set by the caller) and completes it: the group Cli,
// the subcommands of augment_audio_args, the about text. No help option: nothing passes one.
CLI::App& build_command(CLI::App& command);

// Adds `devices` and then `client` with its groups Client and AudioArgs, its options and
// those of augment_jitter_args, and its about text.
CLI::App& augment_audio_args(CLI::App& command);

// Adds the group JitterArgs and its options; no about text.
CLI::App& augment_jitter_args(CLI::App& command);

// The name the engine's command line goes by.
inline constexpr std::string_view kProgram = "vantrelo-engine";

// A fresh "vantrelo-engine" through build_command.
std::unique_ptr<CLI::App> new_command();

// One parsed value, of the type its option's value parser makes.
using Value = std::variant<std::string, std::size_t, std::uint32_t, BackendChoice, AudioSystem,
                           packet::RoomCode, bool, double, conceal::ConcealMode, Codec, float,
                           std::filesystem::path>;

// The values of one command keyed by argument id. A flag is always there (false when absent);
// an option with a default is there as its default.
using ArgValues = std::map<std::string, Value, std::less<>>;

struct Subcommand {
  std::string name;
  ArgValues values;
};

// What a parse leaves: the top command's values and the chosen subcommand, if any.
struct Matches {
  ArgValues values;
  std::optional<Subcommand> subcommand;
};

// Parses `argv` (program name first) with `command`, which must be fresh. The error is the
// parser's own message.
[[nodiscard]] std::expected<Matches, std::string> parse_matches(CLI::App& command,
                                                  const std::vector<std::string>& argv);

// Text for a parse or reading error: the message, a blank line, the command's usage.
std::string word_error(const CLI::App& command, std::string_view message);

enum class ReadFailure : std::uint8_t { missing_subcommand, unrecognized_subcommand, missing_argument };

struct ReadError {
  ReadFailure kind;
  std::string message;
  bool operator==(const ReadError&) const = default;
};

// An absent or unknown subcommand gives an absent command; `devices` and `client` are read
// with audio_from_matches.
[[nodiscard]] std::expected<Cli, ReadError> cli_from_matches(Matches matches);

// The subcommand as a CliCommand. Each id is taken out once; the first missing value ends the
// reading with "the following required argument was not provided: {id}".
[[nodiscard]] std::expected<CliCommand, ReadError> audio_from_matches(Matches matches);

// The JitterArgs ids of `client`'s values.
[[nodiscard]] std::expected<JitterArgs, ReadError> jitter_from_matches(ArgValues values);

}  // namespace vt::cli
