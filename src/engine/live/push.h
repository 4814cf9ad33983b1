#pragma once
// What the page's live-mix command asks of the live push: the checked mix change and its use.
// Stand-in: the push arrives with the live-streaming work; until then applying a mix is
// refused with a text that says so. The check is the push's own and complete.
//
// Which thread may call what: any ordinary thread.
#include <expected>
#include <optional>
#include <string>

#include "core/control/control.h"
#include "engine/commands/command_args.h"
#include "engine/host/events.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::push {

inline constexpr std::size_t kMaxFaders = 20;
inline constexpr std::string_view kNotYet = "這一版還不能推直播";

// The change with levels clamped to -60..+24 dB and pans to -1..+1; "bad_command"
// "一次改太多軌" for more than 20 faders, "推桿的值不是數字" for a value that is not finite.
[[nodiscard]] std::expected<control::LiveMixChange, events::CommandError> check_live_mix(const commands::LiveMixForm& form);

// Applies the change to the live mix; none, or the refusal text.
[[nodiscard]] std::optional<std::string> set_live_mix(engine_core::EngineCore& core, const control::LiveMixChange& change);

}  // namespace vt::push
