/*
 * Turns live engine state into detached values for the interface. Every function stands alone and
 * nothing is kept here between calls, so two calls can see two different moments; only what one
 * call returns under one lock belongs together. The usual path is to lock or load, copy, let go,
 * then do the slower shaping on the copy, as with sorting, error texts and elapsed seconds. The
 * chat function also needs a blocked list and a room view from its caller, in the shapes that two
 * of its neighbours return.
 */
#include "engine/ui/ui_sources.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "engine/session/profile.h"
#include "engine/api/api.h"
#include "engine/api/api_text.h"
#include "engine/api/api_thread.h"
#include "engine/session/engine_core.h"
#include "engine/track/pgm.h"
#include "engine/session/session.h"
#include "engine/session/session_events.h"
#include "engine/account/signin.h"
#include "engine/ui/ui_figures.h"

namespace vt::ui::sources {

std::optional<RoomView> room_view(session::RelayLink& link) {
  std::lock_guard hold(link.view_lock);
  if (!link.room_view) return std::nullopt;
  // The clone is finished before hold is released, because a return value is built before the
  // locals are destroyed.
  return clone_room_view(*link.room_view);
}

std::optional<Spot> own_spot(engine_core::EngineCore& core) {
  session::Position requested;
  {
    std::lock_guard hold(core.session.position_lock);
    requested = core.session.requested;
  }
  // A byte above Facing::right counts as no position, and x and y are dropped with it. The test
  // has to precede the cast, so that no such byte becomes a Facing.
  if (requested.d > static_cast<std::uint8_t>(Facing::right)) return std::nullopt;
  return Spot{.x = requested.x, .y = requested.y, .d = static_cast<Facing>(requested.d)};
}

MemberList member_list(session::RelayLink& link) {
  MemberList out;
  std::lock_guard roster(link.roster_lock);
  // Holding both locks at once keeps members and places from the same moment. Taking them in the
  // opposite order elsewhere could deadlock.
  std::lock_guard spots(link.spots_lock);
  out.members = link.roster.members;
  out.moves.insert(link.audience_spots.begin(), link.audience_spots.end());
  return out;
}

History history(session::RelayLink& link) {
  History out;
  std::lock_guard hold(link.pong_lock);
  if (link.pong_history.empty()) return out;
  out.newest = link.pong_history.back().members;
  // With one pong, front and back are the same element, and comparing a sample with itself would
  // show no change. With three pongs, newest is the third and oldest the first.
  if (link.pong_history.size() > 1) out.oldest = link.pong_history.front().members;
  return out;
}

ChatView chat(session::RelayLink& link, const std::vector<std::string>& blocked, const RoomView* view,
              const std::optional<std::string>& own_account) {
  // The lock is held for a pointer's copy; the lines are converted after it.
  session::ChatReading reading(link.chat);
  std::vector<PendingChat> pending;
  pending.reserve(reading.pending().size());
  // The texts are moved out of the reading's own pending list, so that list must not be read again
  // after this loop.
  for (session::PendingChatLine& p : reading.pending()) pending.push_back({p.nonce, std::move(p.text), p.failed});
  return chat_view(reading.lines(), std::move(pending), blocked, view, own_account);
}

std::vector<std::pair<std::uint16_t, std::string>> looks(session::RelayLink& link) {
  std::lock_guard hold(link.look_lock);
  // The braces select the iterator-range constructor, since an iterator does not convert to a
  // pair.
  return {link.look_codes.begin(), link.look_codes.end()};
}

void end_flags(session::RelayLink& link, UiState& state) {
  // Relaxed loads suffice because each flag is read for itself. No order between the six, or with
  // other link data, may be inferred from them.
  state.kicked = link.kicked.load(std::memory_order_relaxed);
  state.time_up = link.time_up.load(std::memory_order_relaxed);
  state.room_closed = link.closed_by_host.load(std::memory_order_relaxed);
  state.listen_stopped = link.listen_stopped.load(std::memory_order_relaxed);
  state.foh_revoked = link.foh_revoked.load(std::memory_order_relaxed);
  state.replaced = link.replaced.load(std::memory_order_relaxed);
}

std::optional<std::string> pgm_taken(session::RelayLink& link) {
  std::lock_guard hold(link.pgm_lock);
  return link.pgm_taken_by;
}

std::optional<RefuseReason> refused(session::RelayLink& link) {
  std::lock_guard hold(link.refused_lock);
  return link.refused;
}

std::optional<bool> host(session::RelayLink& link) {
  // This is the lock room_id takes too, but each function takes it separately, so a change can
  // fall between the two calls.
  std::lock_guard hold(link.room_id_lock);
  return link.host;
}

bool audience_view(const session::RelayLink& link) { return link.audience_view.load(std::memory_order_relaxed); }

std::optional<std::int64_t> room_id(session::RelayLink& link) {
  std::lock_guard hold(link.room_id_lock);
  return link.room_id;
}

std::optional<NetKind> net_kind(const engine_core::EngineCore& core, bool joined) {
  // There is no fallback: when joined without a relay sample the result is none, even if a lobby
  // sample exists.
  const std::optional<control::Net> sample = joined ? core.probe.relay_net.get() : core.probe.lobby_net.get();
  if (!sample) return std::nullopt;
  return sample->kind;
}

std::optional<std::int64_t> clock_skew_ms(engine_core::EngineCore& core) {
  std::lock_guard hold(core.session.clock_lock);
  return core.session.server_offset_ms;
}

std::vector<std::string> blocked_accounts(engine_core::EngineCore& core) {
  std::vector<std::string> out;
  {
    std::lock_guard hold(core.session.blocked_lock);
    out.assign(core.session.blocked_accounts.begin(), core.session.blocked_accounts.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<SeatClaim> seat_claim_for(engine_core::EngineCore& core, const packet::RoomCode& code) {
  std::lock_guard hold(core.session.seat_lock);
  // A reference into the session's slot, valid only while hold lives; the result therefore copies
  // every part it needs.
  const auto& claim = core.session.seat_room;
  if (!claim || claim->code != code) return std::nullopt;
  SeatClaim out{.room_id = claim->room_id, .code = claim->code, .seat = claim->seat, .seat_code = std::nullopt};
  // emplace first creates the value that push_room_code fills. Without an invite seat_code stays
  // absent, which differs from an empty code.
  if (claim->invite) packet::push_room_code(*claim->invite, out.seat_code.emplace());
  return out;
}

Presence presence(const engine_core::EngineCore& core) {
  return {.in_room = core.session.in_room.load(std::memory_order_relaxed),
          .joined = core.session.joined.load(std::memory_order_relaxed)};
}

std::optional<EntryError> entry_error(engine_core::EngineCore& core) {
  std::optional<api::ApiError> error;
  {
    std::lock_guard hold(core.session.api_error_lock);
    error = core.session.last_api_error;
  }
  if (!error) return std::nullopt;
  return EntryError{.code = error->code, .message = api::error_text(*error), .retry_after = error->retry_after};
}
std::optional<OpeningState> opening(const engine_core::EngineCore& core) {
  std::optional<engine_core::OpeningRoom> room;
  {
    std::lock_guard hold(core.room_commands.opening_lock);
    room = core.room_commands.opening;
  }
  if (!room) return std::nullopt;
  const std::uint64_t now = core.host_part.clock.now_us();
  // The comparison guards the unsigned subtraction, which would wrap if the start lay after now.
  // Started at 2'000'000 and read at 4'700'000, the wait is 2'700'000 us, so 2 seconds.
  return OpeningState{.code = std::move(room->code), .seconds = now > room->started_us ? (now - room->started_us) / 1'000'000 : 0};
}

std::optional<AccountView> current_account(const api_thread::ApiHandle& handle) {
  if (!handle.shared) return std::nullopt;
  std::lock_guard hold(handle.shared->account_lock);
  const auto& a = handle.shared->account;
  if (!a) return std::nullopt;
  return AccountView{.account_id = a->account_id, .display_name = a->display_name, .skin = a->skin,
                     .character = a->character, .gm = a->gm};
}

bool account_known(const api_thread::ApiHandle& handle) {
  if (!handle.shared) return false;
  std::lock_guard hold(handle.shared->account_lock);
  return handle.shared->account.has_value();
}

bool signin_status(const signin::SignInService& service) { return signin::status(service); }
// storage_state here and login_error below are dereferenced directly, so the service must already
// hold both.
bool signin_waiting(const signin::SignInService& service) { return service.storage_state->reading.load(); }
std::optional<std::string> signin_error(const signin::SignInService& service) { return service.login_error->get(); }

std::optional<std::string> account_error(const engine_core::EngineCore& core) { return profile::account_error(core); }

bool engine_outdated(const engine_core::EngineCore& core) { return core.session.relay_outdated.load(); }

std::vector<std::pair<std::string, json::Value>> events(const engine_core::EngineCore& core) {
  const std::shared_ptr<session::EventsState>& kept = core.session.events;
  // A missing events state gives the same empty list as one that kept no keys.
  if (!kept) return {};
  std::lock_guard hold(kept->lock);
  return {kept->extra.begin(), kept->extra.end()};
}

std::optional<TrackSlot> track(pgm::PgmState& pgm) {
  // try_lock has no guard object, so every path after this line must reach the unlock below; an
  // early return added in between would leave the lock taken.
  if (pgm.lock.try_lock() != own_track::TryLock::Try::taken) return std::nullopt;
  TrackSlot slot;
  // A free lock without a track returns a default slot with no music, which callers can tell from
  // the empty result of a busy lock.
  if (pgm.track) {
    slot.music = pgm.track->name;
    slot.source = pgm.track->source;
    slot.frames = pgm.track->frames();
  }
  pgm.lock.unlock();
  return slot;
}

std::uint32_t song_id(const pgm::PgmState& pgm) { return pgm.song_id.load(std::memory_order_relaxed); }

PgmRecord pgm_record(const engine_core::EngineCore& core) {
  const pgm::Loads& l = *core.pgm.loads;
  std::lock_guard hold(l.lock);
  PgmRecord r{.loading = l.loading, .error = l.load_error};
  if (l.pending) r.pending = PendingPgm{.music = l.pending->name, .source = l.pending->source};
  return r;
}

std::optional<RecordingView> recording(const engine_core::EngineCore& core) {
  const auto s = record::view(core.record);
  if (!s) return std::nullopt;
  // The cast carries over the bare number, so RecordPhase must number its phases as the recorder's
  // enum does.
  return RecordingView{.phase = static_cast<RecordPhase>(s->phase),
                       .seconds = s->seconds,
                       .bytes = s->bytes,
                       .folder = s->folder,
                       .tracks = s->tracks,
                       .dropped = s->dropped,
                       .own_glitches = s->own_glitches,
                       .error = s->error};
}

std::optional<LiveMixChange> live_mix(const engine_core::EngineCore& core) {
  auto mix = push::live_mix_view(core.live_push);
  if (!mix) return std::nullopt;
  return LiveMixChange{.master_db = mix->master_db, .faders = std::move(mix->faders), .reverb = mix->reverb};
}

// The raw flag, whether or not the ear is live; the snapshot shows it only while the ear is live.
bool ear_cdn(const engine_core::EngineCore& core) { return core.taps.ear_cdn.load(std::memory_order_relaxed); }

}  // namespace vt::ui::sources
