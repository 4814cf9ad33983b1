#pragma once
// The page's view of the engine: ui::snapshot builds one UiState from the engine's live state
// for a named reader, and the record leaves the engine in two forms, a JSON value with its keys
// sorted at every depth and compact JSON text in table order (the shell's vt_snapshot). The
// "state" events and the command thread's "state.get" replies write the value's text straight
// from the record (state_value_text); state_to_value builds the value for in-process callers,
// such as the dispatcher's "state.get". Also the JSON field writers and the small reply objects
// that several commands share.
//
// Lock order of the builder, the one order in which every engine part that takes two of these
// locks must take them. Each is taken for its copy and let go before the next, except the
// link's roster and audience-spots locks, which are held together (the session's order):
//   the link's room-view lock; the stage-position lock; the link's roster lock, then its
//   audience-spots lock; the link's pong-history lock; the blocked-set lock; the account slot's
//   lock; the link's chat lock; the ReaderTable lock; the sign-in service's error lock; the
//   audio-info lock; the seat lock; the device lock; the statistics record's lock; the look
//   lock; the character lock; the link's look-code lock; the events-map lock; the backing
//   track's track lock (only tried, never waited for), then its backing-track lock; the
//   link's backing-track, refusal and room-id locks; the last API error lock; the opening
//   lock; the clock lock; the network-sample lock; the switching lock; the audio-error lock;
//   the callback-size lock; the log-file record's lock; the account worker's lock; the
//   recording lock (then the take writer's or the last take's); the live-mix lock.
// Every copy is made under its lock and every conversion after it: no lock is held while a
// record is written out, and none while the page's texts and figures are computed.
//
// Which thread may call what: every function here runs on ordinary threads (they allocate and
// lock); never the audio callbacks. Callers may build snapshots at the same time.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/ui/ui_state.h"
#include "engine/ui/ui_views.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::ui {

// ---- building --------------------------------------------------------------------------

// The state as the reader named `reader_name` sees it now: every key filled, only the level
// keys differing between readers. Never fails.
UiState snapshot(engine_core::EngineCore& core, std::string_view reader_name);

// ---- the value form --------------------------------------------------------------------

// The state as a JSON object of all 73 members, keys sorted at every depth, single-precision
// numbers widened to double. Fails with "path contains invalid UTF-8 characters" when the log
// file's path is not valid UTF-8.
[[nodiscard]] std::expected<nlohmann::json, std::string> state_to_value(const UiState& state);

// The value form's compact text, as its dump writes it with invalid UTF-8 as U+FFFD, written
// straight from the record without building the value: `rest` holds every member but the
// top-level ones named in `apart`, `apart` those, as an object of their own ("{}" when none).
// Fails as state_to_value does.
struct ValueText {
  std::string rest;
  std::string apart;
};
[[nodiscard]] std::expected<ValueText, std::string> state_value_text(const UiState& state, std::span<const std::string_view> apart = {});

// ---- the text form ---------------------------------------------------------------------

// The state as compact JSON text in table order; "{}" when the log file's path is not valid
// UTF-8. Never empty.
std::string snapshot_text(const UiState& state);

// The text of the snapshot for the reader "snapshot" ("{}" without a core); the caller keeps
// the core alive.
std::string snapshot_json(engine_core::EngineCore* core);

// ---- field writers and shared reply objects ----------------------------------------------
// Each puts one member into the object under construction; a member already there is
// replaced. They never fail.

void put_str_field(nlohmann::json& object, std::string_view key, std::string_view value);
void put_opt_str_field(nlohmann::json& object, std::string_view key, const std::optional<std::string>& value);
void put_bool_field(nlohmann::json& object, std::string_view key, bool value);
void put_u16_field(nlohmann::json& object, std::string_view key, std::uint16_t value);
void put_u64_field(nlohmann::json& object, std::string_view key, std::uint64_t value);
// "retry_after": the seconds, or null.
void put_retry_after_field(nlohmann::json& object, std::optional<std::uint64_t> seconds);
// "seat": "player", "audience" or "foh".
void put_seat_field(nlohmann::json& object, SeatKind seat);

// {"account_id", "character", "display_name", "gm", "skin"}.
nlohmann::json account_to_value(const AccountView& account);

// {"<id>": {"d", "x", "y"}} for every entry. No input fails; the result type lets a caller
// treat it like any serialisation.
[[nodiscard]] std::expected<nlohmann::json, std::string> moves_to_value(const std::map<std::uint16_t, Spot>& moves);

// The refusal's word as a JSON string.
nlohmann::json refused_reason_text(RefuseReason reason);

}  // namespace vt::ui
