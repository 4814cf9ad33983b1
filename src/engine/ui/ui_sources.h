#pragma once
// Where the snapshot builder reads the engine state that other parts own, one function per
// source, each named for the lock it takes and holding it only for its copy.
// The room link's parts (room view, roster, audience spots, pong history, look codes, end
// flags, refusal, host, taken-over slot, audience view) and the session's shared ones (stage
// position, blocked set, seat, clock, last API error) are the room session's own state, the
// network samples the net-probe's, the opening slot the room commands'. The account worker's
// errors, the sign-in error and the backing-track, recording and live records are their own
// subsystems' state, each read under its own lock; what is not there reads as absent ("none",
// empty, false), never as an invented value.
//
// Ordinary threads only; never the audio callbacks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/control/control.h"
#include "core/json/json.h"
#include "engine/ui/ui_figures.h"
#include "engine/ui/ui_state.h"
#include "engine/ui/ui_views.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::api_thread {
struct ApiHandle;
}
namespace vt::signin {
class SignInService;
}
namespace vt::session {
struct RelayLink;
}

namespace vt::ui::sources {

// ---- the room session ----------------------------------------------------------------------

// A copy of the link's room view (room-view lock); none before the room admitted us.
[[nodiscard]] std::optional<RoomView> room_view(session::RelayLink& link);

// The stage position this player asked for (stage-position lock); none before any move.
[[nodiscard]] std::optional<Spot> own_spot(engine_core::EngineCore& core);

// The link's complete member list and the audience members' places, read together (roster
// lock, then audience-spots lock, the session's order).
struct MemberList {
  std::vector<control::RosterMember> members;
  std::map<std::uint16_t, Spot> moves;
};
MemberList member_list(session::RelayLink& link);

// The relay's newest and oldest link figures (pong-history lock); none without a pong.
struct History {
  std::optional<NetSample> newest;
  std::optional<NetSample> oldest;  // none when the queue holds one sample
};
History history(session::RelayLink& link);

// The chat view: ui::chat_view over the link's stored lines as they stand and a copy of its
// pending list (its chat lock, held for a pointer's copy).
ChatView chat(session::RelayLink& link, const std::vector<std::string>& blocked, const RoomView* view,
              const std::optional<std::string>& own_account);

// The member-to-look map in the link's map order (look-code lock).
std::vector<std::pair<std::uint16_t, std::string>> looks(session::RelayLink& link);

// The six ways this player's stay can end (kicked, time_up, room_closed, listen_stopped,
// foh_revoked, replaced), copied into `state`, one atomic load each.
void end_flags(session::RelayLink& link, UiState& state);

// Who took over the shared backing track (taken-over lock).
[[nodiscard]] std::optional<std::string> pgm_taken(session::RelayLink& link);
// Why the relay refused us, kept until it admits us (refusal lock).
[[nodiscard]] std::optional<RefuseReason> refused(session::RelayLink& link);
// Whether the relay made us the room's host; none before it said (host lock).
[[nodiscard]] std::optional<bool> host(session::RelayLink& link);
// The game master's view of the room as the audience hears it (atomic).
bool audience_view(const session::RelayLink& link);

// The link's room id (room-id lock).
[[nodiscard]] std::optional<std::int64_t> room_id(session::RelayLink& link);

// The network kind of the net-probe's room-path sample while joined, else of its lobby-path
// sample (that sample's lock); none without the sample.
[[nodiscard]] std::optional<NetKind> net_kind(const engine_core::EngineCore& core, bool joined);

// Local wall clock minus the server's at the last entry ticket (clock lock); none before one.
[[nodiscard]] std::optional<std::int64_t> clock_skew_ms(engine_core::EngineCore& core);

// The blocked account ids, ascending by bytes (blocked-set lock, released before sorting).
std::vector<std::string> blocked_accounts(engine_core::EngineCore& core);

// The seat held in the room `code`, as the last seat ticket chose it (seat lock); none for
// another room. The seat ticket carries no code of its own.
[[nodiscard]] std::optional<SeatClaim> seat_claim_for(engine_core::EngineCore& core, const packet::RoomCode& code);

// ---- the commands ------------------------------------------------------------------------

// The two flags of the page's last "presence.set" (atomics).
struct Presence {
  bool in_room = false;
  bool joined = false;
};
Presence presence(const engine_core::EngineCore& core);

// The last failure of the room paths' API calls, with the page's text for it (last API error
// lock); none while the slot is empty.
[[nodiscard]] std::optional<EntryError> entry_error(engine_core::EngineCore& core);
// The room being opened while the server starts it, with the whole seconds of the wait so far
// (opening lock).
[[nodiscard]] std::optional<OpeningState> opening(const engine_core::EngineCore& core);

// ---- the account -----------------------------------------------------------------------

// The signed-in account's record (account slot lock).
[[nodiscard]] std::optional<AccountView> current_account(const api_thread::ApiHandle& handle);
// Whether the account slot holds an account (account slot lock).
bool account_known(const api_thread::ApiHandle& handle);

// The sign-in service's status, its waiting-for-storage flag and its last error (the error
// slot's lock): none when the last attempt did not fail.
bool signin_status(const signin::SignInService& service);
bool signin_waiting(const signin::SignInService& service);
[[nodiscard]] std::optional<std::string> signin_error(const signin::SignInService& service);

// The account worker's error text, its second slot before its first (account lock); none
// when neither holds one.
[[nodiscard]] std::optional<std::string> account_error(const engine_core::EngineCore& core);

// The engine's own outdated flag: set by the relay's notice of a newer protocol version.
bool engine_outdated(const engine_core::EngineCore& core);

// The other keys the service's long-poll kept, by name (events-map lock).
std::vector<std::pair<std::string, vt::json::Value>> events(const engine_core::EngineCore& core);

// ---- backing track, recording, live ----------------------------------------------------

// The owned track's name, source and frames, read only when its try-lock is free at once.
// Nothing when the lock is busy.
struct TrackSlot {
  std::optional<std::string> music;
  PgmSource source = PgmSource::file;
  std::uint64_t frames = 0;
};
[[nodiscard]] std::optional<TrackSlot> track(pgm_state::PgmState& pgm);

std::uint32_t song_id(const pgm_state::PgmState& pgm);

// The loader's record (its lock): what is loading, the last load error, the pending track.
struct PgmRecord {
  std::optional<std::string> loading;
  std::optional<std::string> error;
  std::optional<PendingPgm> pending;
};
PgmRecord pgm_record(const engine_core::EngineCore& core);

// The running take's view, or the last take's (recording locks); none before the first take.
[[nodiscard]] std::optional<RecordingView> recording(const engine_core::EngineCore& core);

// The live push's mix (live-mix lock); none while the relay has sent none and the page has
// set none.
[[nodiscard]] std::optional<LiveMixChange> live_mix(const engine_core::EngineCore& core);

// The cdn flag of the last "live.ear".
bool ear_cdn(const engine_core::EngineCore& core);

}  // namespace vt::ui::sources
