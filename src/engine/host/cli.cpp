/*
 * Turns saved settings into an argument vector and parses it into a Client with the command line's
 * own parser, so saved values meet the same checks as typed ones. settings_argv only builds the
 * vector. client_from_settings first tries each optional value alone, then hands those that
 * passed, together with the name, to parse_client.
 */
#include "engine/host/cli.h"

#include <utility>

#include <fmt/format.h>

#include "engine/util/app.h"
#include "engine/host/cli_command.h"

namespace vt::cli {
namespace {

// A saved optional value and its option; `key` is the settings field's name.
struct SavedValue {
  std::string_view key;
  std::optional<std::string> value;
};

// This order is the order of the arguments and of the log lines. Each key must match an option id
// in the tables of cli_command.cpp, because option_arg makes the option's name from it.
std::vector<SavedValue> saved_values(const app::Settings& settings) {
  return {{"device", settings.device},
          {"output_device", settings.output_device},
          {"audio_system", settings.audio_system},
          {"look", settings.look}};
}

// "--output-device=value" for the key "output_device".
std::string option_arg(std::string_view key, std::string_view value) {
  std::string arg = "--";
  for (char c : key) arg += c == '_' ? '-' : c;
  arg += '=';
  arg += value;
  return arg;
}

std::vector<std::string> argv_start(const app::Settings& settings) {
  return {std::string(kProgram), "client", option_arg("name", settings.name)};
}

}  // namespace

std::expected<Client, std::string> parse_client(const std::vector<std::string>& argv) {
  // Covers both a vector that names no subcommand and one that chose devices.
  const std::string not_client = "設定轉不成 client 參數";
  auto command = new_command();
  auto matches = parse_matches(*command, argv);
  if (!matches) return std::unexpected(word_error(*command, matches.error()));
  auto cli = cli_from_matches(std::move(*matches));
  if (!cli) return std::unexpected(word_error(*new_command(), cli.error().message));
  if (!cli->command) return std::unexpected(not_client);
  if (auto* client = std::get_if<Client>(&*cli->command)) return std::move(*client);
  return std::unexpected(not_client);
}

std::vector<std::string> settings_argv(const app::Settings& settings) {
  std::vector<std::string> argv = argv_start(settings);
  for (const SavedValue& saved : saved_values(settings)) {
    if (saved.value) argv.push_back(option_arg(saved.key, *saved.value));
  }
  return argv;
}

std::expected<Client, std::string> client_from_settings(
    const app::Settings& settings, const std::function<void(std::string_view line)>& log) {
  std::vector<std::string> argv = argv_start(settings);
  for (const SavedValue& saved : saved_values(settings)) {
    if (!saved.value) continue;
    std::string arg = option_arg(saved.key, *saved.value);
    // Each value on its own, so the log names the one that was refused.
    auto command = new_command();
    auto alone = parse_matches(*command, {std::string(kProgram), "client", arg});
    if (!alone) {
      log(fmt::format("設定裡的 {} 「{}」用不了,改用預設:{}", saved.key, *saved.value, alone.error()));
      continue;
    }
    // A value that passed alone also passes with the others, since each option appears once and is
    // checked by itself.
    argv.push_back(std::move(arg));
  }
  // The name is first checked here, so a bad one comes back as the error and is not logged.
  return parse_client(argv);
}

}  // namespace vt::cli
