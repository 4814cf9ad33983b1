#pragma once
// The page's account, look, settings, state, log and analytics commands.
//
// Which thread may call what: the dispatcher's thread; "account.rename" runs on
// "commands-net" and waits for the API, "account.sign_in" for the sign-in to start; the
// others do not wait beyond the settings file.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/util/app.h"
#include "engine/commands/command_parts.h"
#include "engine/commands/command_result.h"

namespace vt::commands {

[[nodiscard]] CommandResult account_get(const host_part::HostPart& host_part);
[[nodiscard]] CommandResult account_sign_in(engine_core::EngineCore& core);
// The sign-in as the command thread starts it: the listener keeps the core until it ends, to
// start the account worker after a success.
[[nodiscard]] CommandResult account_sign_in(const std::shared_ptr<engine_core::EngineCore>& core);
[[nodiscard]] CommandResult account_sign_out(engine_core::EngineCore& core);
[[nodiscard]] CommandResult account_rename(const host_part::HostPart& host_part, const session::SessionShared& session,
                                           json::Value args);
[[nodiscard]] CommandResult look_set(const session::StateParts& parts, json::Value args);
[[nodiscard]] CommandResult look_instrument(const session::StateParts& parts, json::Value args);
[[nodiscard]] CommandResult character_set(const session::StateParts& parts, json::Value args);
[[nodiscard]] CommandResult settings_get(engine_core::EngineCore& core);
[[nodiscard]] CommandResult settings_save(engine_core::EngineCore& core, json::Value args);
// "state.get" as a value, for callers in the process; the command thread replies with the
// same snapshot already written as text (state_get_text), never building the value.
[[nodiscard]] CommandResult state_get(engine_core::EngineCore& core, json::Value args);
[[nodiscard]] std::expected<std::string, events::CommandError> state_get_text(engine_core::EngineCore& core, json::Value args);
[[nodiscard]] CommandResult page_log(const session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult boot_failed(json::Value args);
[[nodiscard]] CommandResult analytics_event(json::Value args);

// What "settings.get" answers: the link's relay address, the room code, the display name and,
// when the settings file was read and holds them, the recording choices.
struct SettingsView {
  std::string server;
  std::string room;
  std::string name;
  std::optional<std::string> record_folder;
  std::optional<app::RecordTracks> record_tracks;
  bool operator==(const SettingsView&) const = default;
};
SettingsView settings_view(engine_core::EngineCore& core);
// {server, room, name[, record_folder][, record_tracks]}: absent parts leave their keys out.
nlohmann::json settings_view_value(const SettingsView& view);

// The page's event parameters made sendable: texts cut to 100 characters, numbers and flags
// as they are; any other value refuses the whole object with "{key} 只能是字串、數字或真假值".
[[nodiscard]] std::expected<nlohmann::json, std::string> analytics_params(const nlohmann::json& params);

// Sends the event when the analytics sender is set up; "lobby_enter" and "lobby_leave" keep
// the time of the lobby visit (a second enter is dropped, a leave without an enter sends
// nothing).
void lobby_event(const std::string& name, nlohmann::json params);

}  // namespace vt::commands
