#pragma once
// Where the snapshot builder reads the engine state that other parts own, one function per
// source, each named for the lock it takes.
// Stand-in: the room session's parts of the link (room view, member list, history, chat,
// looks, end flags, refusal, host, taken-over slot, audience view, network samples, clock
// skew, stage spot, blocked set, seat claim), the commands' parts (presence flags, last API
// error, opening slot), the account's (account record, account-worker errors, sign-in error)
// and those of the backing-track, recording and live work (track name, song id, the loading
// record, the take's view, the live mix, the cdn listening flag) do not exist yet: those
// functions report absence ("none", empty, false), never an invented value. Each is filled in
// place by the work that adds its state; the ones reading state that exists today say so.
//
// Ordinary threads only; never the audio callbacks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/control.h"
#include "core/json.h"
#include "engine/ui_figures.h"
#include "engine/ui_state.h"
#include "engine/ui_views.h"

namespace vt::engine_core {
struct EngineCore;
}
namespace vt::api_thread {
struct ApiHandle;
}
namespace vt::signin {
struct SignInService;
}
namespace vt::pgm {
struct PgmState;
}
namespace vt::session {
struct RelayLink;
}

namespace vt::ui::sources {

// ---- the room session ----------------------------------------------------------------------

// The link's room view (roster lock): none.
std::optional<RoomView> room_view(session::RelayLink& link);

// This player's own stage spot (stage-spot lock): none.
std::optional<Spot> own_spot(const engine_core::EngineCore& core);

// The link's member list and its moves map, read together (moves lock, then member-list
// lock). The moves come from the link's member places, which exist today; the member records
// are empty.
struct MemberList {
  std::vector<control::RosterMember> members;
  std::map<std::uint16_t, Spot> moves;
};
MemberList member_list(session::RelayLink& link);

// The newest and the oldest history sample (history lock): none.
struct History {
  std::optional<NetSample> newest;
  std::optional<NetSample> oldest;  // none when the queue holds one sample
};
History history(session::RelayLink& link);

// The chat view: ui::chat_view over copies of the link's lines and pending list (its chat lock).
ChatView chat(session::RelayLink& link, const std::vector<std::string>& blocked, const RoomView* view,
              const std::optional<std::string>& own_account);

// The member-to-look map (the link's looks lock): empty.
std::vector<std::pair<std::uint16_t, std::string>> looks(session::RelayLink& link);

// The six ways this player's stay can end (kicked, time_up, room_closed, listen_stopped,
// foh_revoked, replaced), set in `state`: none set.
void end_flags(session::RelayLink& link, UiState& state);

std::optional<std::string> pgm_taken(session::RelayLink& link);    // taken-over lock: none
std::optional<RefuseReason> refused(session::RelayLink& link);     // refusal lock: none
std::optional<bool> host(session::RelayLink& link);                // host lock: none
bool audience_view(session::RelayLink& link);                      // false

// The link's room id (room-id lock); exists today.
std::optional<std::int64_t> room_id(session::RelayLink& link);

// The network kind of the net-probe's room-path sample while joined, else of its lobby-path
// sample (network-sample locks): none.
std::optional<NetKind> net_kind(const engine_core::EngineCore& core, bool joined);

// The clock skew noticed at the last entry ticket (clock-skew lock): none.
std::optional<std::int64_t> clock_skew_ms(const engine_core::EngineCore& core);

// The blocked account ids, ascending by bytes (blocked-set lock): empty.
std::vector<std::string> blocked_accounts(const engine_core::EngineCore& core);

// The seat claim for the room `code` (seat-claim lock): none.
std::optional<SeatClaim> seat_claim_for(const engine_core::EngineCore& core, const packet::RoomCode& code);

// ---- the commands ------------------------------------------------------------------------

// The page's presence flags. "In a room" is the core's presence flag, which exists today (set
// while the page shows a room or has joined one); "joined" is not kept apart yet: false.
struct Presence {
  bool in_room = false;
  bool joined = false;
};
Presence presence(const engine_core::EngineCore& core);

std::optional<EntryError> entry_error(const engine_core::EngineCore& core);  // last API error lock: none
std::optional<OpeningState> opening(const engine_core::EngineCore& core);    // opening lock: none

// ---- the account -----------------------------------------------------------------------

// The signed-in account's record (account slot lock).
std::optional<AccountView> current_account(const api_thread::ApiHandle& handle);
// Whether the account slot holds an account (account slot lock); exists today.
bool account_known(const api_thread::ApiHandle& handle);

// The sign-in service's status, its waiting-for-storage flag and its last error: the flags the
// service keeps today; no error slot yet (none).
bool signin_status(const signin::SignInService& service);
bool signin_waiting(const signin::SignInService& service);
std::optional<std::string> signin_error(const signin::SignInService& service);

// The account worker's error text, its second slot before its first (account lock): none.
std::optional<std::string> account_error(const engine_core::EngineCore& core);

// The engine's own outdated flag: false.
bool engine_outdated(const engine_core::EngineCore& core);

// The events kept from the service's long-poll (events-map lock): empty.
std::vector<std::pair<std::string, json::Value>> events(const engine_core::EngineCore& core);

// ---- backing track, recording, live ----------------------------------------------------

// The loaded track, read only when its try-lock is free at once: the frames of the track that
// exists today; no name or source kind yet (none, file). Nothing when the lock is busy.
struct TrackSlot {
  std::optional<std::string> music;
  PgmSource source = PgmSource::file;
  std::uint64_t frames = 0;
};
std::optional<TrackSlot> track(pgm::PgmState& pgm);

std::uint32_t song_id(const pgm::PgmState& pgm);  // 0

// The backing-track record (backing-track lock): nothing loading, no error, nothing pending.
struct PgmRecord {
  std::optional<std::string> loading;
  std::optional<std::string> error;
  std::optional<PendingPgm> pending;
};
PgmRecord pgm_record(const engine_core::EngineCore& core);

// The running take's view, or the last take's (recording locks): none.
std::optional<RecordingView> recording(const engine_core::EngineCore& core);

// The live push's mix (live-mix lock): none.
std::optional<LiveMixChange> live_mix(const engine_core::EngineCore& core);

// The cdn flag of the last "live.ear": false.
bool ear_cdn(const engine_core::EngineCore& core);

}  // namespace vt::ui::sources
