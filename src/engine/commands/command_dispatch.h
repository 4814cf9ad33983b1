#pragma once
// The dispatcher of the page's commands: one name and its arguments in, one outcome out. It
// never replies; its callers do.
//
// Which thread may call what: dispatch on "commands" and on "commands-net" (the five
// room-changing commands), blocking as long as the handler does; the rest anywhere.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/commands/command_result.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::commands {

inline constexpr std::size_t kCommandCount = 51;

// Every command name the dispatcher knows, shortest first.
std::span<const std::string_view> command_names();

// True when `name`, byte for byte, is one of command_names().
bool known_command(std::string_view name);

// Runs the command. An unknown name is "bad_command" "沒有這個命令:{name}"; unreadable
// arguments are "bad_command" "參數不對:…" before anything changes.
[[nodiscard]] CommandResult dispatch(engine_core::EngineCore& core, std::string_view name, json::Value args);

}  // namespace vt::commands
