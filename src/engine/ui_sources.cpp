/*
 * Reads engine state for the snapshot and hands it back as values. Link and account data are read
 * under a mutex, the track under a try-lock, and the presence and sign-in flags as atomics. No
 * function here calls another or holds more than one lock, so they need no lock order among
 * themselves, but results of two calls may come from different moments.
 */
#include "engine/ui_sources.h"

#include <map>
#include <mutex>

#include "engine/api.h"
#include "engine/api_thread.h"
#include "engine/engine_core.h"
#include "engine/pgm.h"
#include "engine/session.h"
#include "engine/signin.h"
#include "engine/ui_figures.h"

namespace vt::ui::sources {

std::optional<RoomView> room_view(session::RelayLink&) { return std::nullopt; }

std::optional<Spot> own_spot(const engine_core::EngineCore&) { return std::nullopt; }

MemberList member_list(session::RelayLink& link) {
  MemberList out;
  // The guard covers the whole vector copy, and the caller then works on its own list without the
  // lock.
  std::lock_guard hold(link.roster_lock);
  out.members = link.roster.members;
  return out;
}

History history(session::RelayLink&) { return {}; }

ChatView chat(session::RelayLink& link, const std::vector<std::string>& blocked, const RoomView* view,
              const std::optional<std::string>& own_account) {
  std::map<std::uint64_t, ChatEntry> lines;
  std::vector<PendingChat> pending;
  {
    // The inner block ends the lock before chat_view runs, so building the view works on the
    // copies and does not hold up other users of the chat.
    std::lock_guard hold(link.chat.lock);
    const session::RoomChat& chat = link.chat.chat;
    // The end hint makes each insert cheap when the lines come in ascending seq; in another order
    // the map would still be right, only slower to fill. from and mine are not set here and keep
    // their defaults.
    for (const auto& [seq, l] : chat.lines)
      lines.emplace_hint(lines.end(), seq,
                         ChatEntry{.seq = l.seq, .name = l.name, .text = l.text, .nonce = l.nonce, .account = l.account_id,
                                   .said_at = l.said_at, .seat = l.seat});
    pending.reserve(chat.pending.size());
    for (const session::PendingChatLine& p : chat.pending) pending.push_back({p.nonce, p.text, p.failed});
  }
  return chat_view(lines, pending, blocked, view, own_account);
}

std::vector<std::pair<std::uint16_t, std::string>> looks(session::RelayLink&) { return {}; }

void end_flags(session::RelayLink&, UiState&) {}

std::optional<std::string> pgm_taken(session::RelayLink&) { return std::nullopt; }
std::optional<RefuseReason> refused(session::RelayLink&) { return std::nullopt; }
std::optional<bool> host(session::RelayLink&) { return std::nullopt; }
bool audience_view(session::RelayLink&) { return false; }

std::optional<std::int64_t> room_id(session::RelayLink& link) {
  std::lock_guard hold(link.room_id_lock);
  return link.room_id;
}

std::optional<NetKind> net_kind(const engine_core::EngineCore&, bool) { return std::nullopt; }

std::optional<std::int64_t> clock_skew_ms(const engine_core::EngineCore&) { return std::nullopt; }

std::vector<std::string> blocked_accounts(const engine_core::EngineCore&) { return {}; }

std::optional<SeatClaim> seat_claim_for(const engine_core::EngineCore&, const packet::RoomCode&) { return std::nullopt; }

Presence presence(const engine_core::EngineCore& core) {
  // Relaxed order is enough because the flag is read by itself and no other data is read on the
  // strength of it.
  return {.in_room = core.room_presence.load(std::memory_order_relaxed), .joined = false};
}

std::optional<EntryError> entry_error(const engine_core::EngineCore&) { return std::nullopt; }
std::optional<OpeningState> opening(const engine_core::EngineCore&) { return std::nullopt; }

std::optional<AccountView> current_account(const api_thread::ApiHandle& handle) {
  // Has to come before the guard, since the mutex itself lives in shared; a handle without it
  // counts as having no account.
  if (!handle.shared) return std::nullopt;
  std::lock_guard hold(handle.shared->account_lock);
  // A reference into the locked slot, valid only while hold lives. The returned view is built
  // before the guard is released.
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

bool signin_status(const signin::SignInService& service) { return service.signed_in.load(); }
bool signin_waiting(const signin::SignInService& service) { return service.busy.load(); }
std::optional<std::string> signin_error(const signin::SignInService&) { return std::nullopt; }

std::optional<std::string> account_error(const engine_core::EngineCore&) { return std::nullopt; }

bool engine_outdated(const engine_core::EngineCore&) { return false; }

std::vector<std::pair<std::string, json::Value>> events(const engine_core::EngineCore&) { return {}; }

std::optional<TrackSlot> track(pgm::PgmState& pgm) {
  // A busy lock returns nothing at once and does not wait. That differs from a slot with 0 frames,
  // which means the lock was taken but there was no track with channels to measure.
  if (pgm.lock.try_lock() != own_track::TryLock::Try::taken) return std::nullopt;
  TrackSlot slot;
  // samples counts all channels together, so 96000 samples in 2 channels are 48000 frames. The
  // channels test prevents a division by zero.
  if (pgm.track && pgm.track->channels != 0) slot.frames = pgm.track->samples.size() / pgm.track->channels;
  // The unlock is by hand, so a return added between try_lock and this line would leave the track
  // locked.
  pgm.lock.unlock();
  return slot;
}

std::uint32_t song_id(const pgm::PgmState&) { return 0; }

PgmRecord pgm_record(const engine_core::EngineCore&) { return {}; }

std::optional<RecordingView> recording(const engine_core::EngineCore&) { return std::nullopt; }

std::optional<LiveMixChange> live_mix(const engine_core::EngineCore&) { return std::nullopt; }

bool ear_cdn(const engine_core::EngineCore&) { return false; }

}  // namespace vt::ui::sources
