// The relay's control messages applied to the session: the end of the room, refusals, the
// room snapshot with its metronome, the roster, the backing-track sync, pongs, positions, the
// solo rotation and emotes. Thread "control" only.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/dsp/clicker.h"
#include "engine/session/engine_core.h"
#include "engine/session/roster.h"
#include "engine/session/session.h"
#include "engine/session/pgm_control.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using engine_core::EngineCore;

bool newer(std::uint32_t a, std::uint32_t b) { return sync::roster_newer(a, b); }

// The restart count travels in the word's spare field, so a restart at an unchanged tempo still
// gives a different word. `on` is fixed to true because sync_metronome calls this after it has
// ruled out a metronome that is off.
std::uint64_t metronome_word(const control::MetronomeState& m) {
  return clicker::to_word({.tempo = m.bpm, .accents = m.accents, .on = true, .subdivision = m.subdivision,
                           .beats = m.beats, .spare = m.restart});
}

// The upper 32 bits count anchorings and the lower 32 hold the start time in microseconds. The
// count goes up on each call, so anchoring twice at the same start time still changes the stamp.
void anchor_at(EngineCore& core, std::uint32_t start_us) {
  const std::uint64_t generation = (core.metronome.metronome_stamp.load() >> 32) + 1;
  core.metronome.metronome_stamp.store((generation << 32) | start_us);
}

// Step 5 of "state": only the owner's client generates the room's clicks.
void sync_metronome(EngineCore& core, const control::RoomSnapshot& snap, std::uint32_t time_us, double half_rtt_ms) {
  // Held to the end, since the restart count, the local change time and the restarts ahead are
  // judged and rewritten together.
  const control::MetronomeState& m = snap.metronome;
  std::lock_guard hold(core.session.metronome_lock);
  MetronomeSync& ms = core.session.metronome;
  const bool on = clicker::from_word(core.metronome.metronome_word.load()).on;
  // Off, without an owner, or owned by someone else: the local clicks go back to the default word,
  // and the stamp and restart bookkeeping stay as they are.
  if (!(m.on && m.of && *m.of == snap.you)) {
    if (on) core.metronome.metronome_word.store(clicker::kDefaultWord);
    return;
  }
  // For two seconds after a local change, a snapshot may still describe the room before that
  // change. The branches below use this to avoid undoing what the user just did.
  const bool recent = ms.local_change_at && Clock::now() - *ms.local_change_at < 2s;
  const std::uint64_t full = metronome_word(m);
  std::optional<std::uint32_t> synced;
  if (snap.beat_one_ago_ms) {
    // Beat one lies as far back as the relay says plus the message's travel time. With half a
    // round trip of 20 ms and 480 ms reported, that is 500000 us before time_us. The result wraps
    // on purpose: a time_us of 100000 gives 4294567296. The clamp comes before the cast because
    // converting a double beyond the 32-bit range is undefined.
    const double ago_us = std::max(0.0, (half_rtt_ms + double(*snap.beat_one_ago_ms)) * 1000.0);
    synced = time_us - static_cast<std::uint32_t>(std::min(ago_us, 4294967295.0));
  }
  // Switching on takes over the relay's restart count and picks the start in this order: the
  // relay's beat one, the start of a recent local change, then the arrival time of this message.
  if (!on) {
    ms.last_restart = m.restart;
    ms.local_change_at.reset();
    ms.restarts_ahead = 0;
    const std::uint32_t start = synced ? *synced : recent ? ms.local_start_us : time_us;
    core.metronome.metronome_word.store(full);
    anchor_at(core, start);
    return;
  }
  // No restart since the last snapshot, so the stamp is left alone and the beat runs on through a
  // tempo or accent change. A recent local change wins over the snapshot and nothing is stored.
  if (m.restart == ms.last_restart) {
    if (recent) return;
    ms.restarts_ahead = 0;
    core.metronome.metronome_word.store(full);
    return;
  }
  // The cast back to eight bits keeps the difference right when the counter wraps: from 254 to 1
  // gives 3.
  const std::uint8_t d = static_cast<std::uint8_t>(m.restart - ms.last_restart);
  ms.last_restart = m.restart;
  // A beat one from the relay settles the matter, even against a recent local change: word and
  // anchor both follow it.
  if (synced) {
    ms.local_change_at.reset();
    ms.restarts_ahead = 0;
    core.metronome.metronome_word.store(full);
    anchor_at(core, *synced);
    return;
  }
  // Here `a` counts local restarts the relay had not reported and `d` those it has now reported.
  // With a = 3 and d = 1, two stay outstanding, and while the local change is recent the local
  // word is kept. With a = 3 and d = 3 the relay has caught up: its word is stored and the anchor
  // is not moved.
  const std::uint8_t a = ms.restarts_ahead;
  ms.restarts_ahead = d > a ? 0 : static_cast<std::uint8_t>(a - d);
  if (recent && a > d) return;  // the relay has not caught up with the local restarts yet
  ms.local_change_at.reset();
  ms.restarts_ahead = 0;
  core.metronome.metronome_word.store(full);
}

// `flag` must be one of this link's own reason flags. It is set before the key is cleared, so the
// reason is already on record when the link loses its key.
void end_room(EngineCore& core, RelayLink& link, std::string_view line, std::atomic<bool>& flag) {
  log_line(core, line);
  flag.store(true);
  link::clear_key(link.crypto);
}

void on_closed(EngineCore& core, RelayLink& link, control::CloseReason why) {
  using R = control::CloseReason;
  // Without a default case, a reason not listed here sets no flag and leaves the key in place, so
  // a new CloseReason needs its own line.
  switch (why) {
    case R::time_up: return end_room(core, link, "練團室的租用時間到了,房間已經關掉", link.time_up);
    case R::host: return end_room(core, link, "房主提早關房了,房間已經關掉", link.closed_by_host);
    case R::listen_stopped: return end_room(core, link, "房主停止開放收聽,觀眾回大廳", link.listen_stopped);
    case R::foh_revoked: return end_room(core, link, "房主收回了音控席,回大廳", link.foh_revoked);
    case R::replaced: return end_room(core, link, "這個帳號在別的裝置進了這間房,這台回大廳", link.replaced);
  }
}

void on_pong(EngineCore& core, RelayLink& link, const control::Pong& pong, std::uint32_t time_us) {
  // The relay's holding time is taken out of the round trip: sent at 1000, held for 200 and
  // received at 6200 gives 5000 us. A negative result is not recorded, though the member data
  // below is still kept.
  const auto rtt = static_cast<std::int32_t>(time_us - (pong.t + pong.hold_us));
  if (rtt >= 0 && core.host_part.engine_stats) stats::record_round_trip(*core.host_part.engine_stats, rtt);
  const Instant now = Clock::now();
  std::lock_guard hold(link.pong_lock);
  // The trimming keeps one entry from at least five seconds back, when there is one, as the
  // baseline for comparison. Ages of 12, 6, 4 and 0 seconds shrink to 6, 4 and 0, because the
  // second entry is the one tested.
  link.pong_history.push_back({now, pong.members});
  while (link.pong_history.size() > 2 && now - link.pong_history[1].at >= 5s) link.pong_history.pop_front();
}

void on_solo_sync(EngineCore& core, RelayLink& link, control::SoloSync sync_message) {
  // Copied out first so that snapshot_lock is released before solo_lock is taken.
  std::optional<std::uint16_t> you;
  {
    std::lock_guard hold(link.snapshot_lock);
    if (link.last_snapshot) you = link.last_snapshot->you;
  }
  {
    std::lock_guard hold(link.solo_lock);
    SoloRecord& solo = link.solo;
    // The acknowledgement is handled before the version check, so a message whose solo state is
    // outdated can still settle the pending request.
    if (sync_message.ack && solo.pending) {
      if (const auto* sent = std::get_if<control::Solo>(&solo.pending->v);
          sent && sync::solo_request_settled(sent->request, *sync_message.ack))
        solo.pending.reset();
    }
    // Equal versions count as old too. This leaves the whole function, so the room view keeps its
    // solo state as well.
    if (solo.state && !newer(sync_message.solo.v, solo.state->v)) return;
    // A chime needs an earlier state to compare with, so the first sync on a link stays silent
    // even if the member is already queued or playing.
    if (solo.state && you) {
      std::uint8_t level = 0;
      const auto& next = sync_message.solo;
      const auto in = [&](const std::vector<std::uint16_t>& q) { return std::find(q.begin(), q.end(), *you) != q.end(); };
      if (next.current == *you && solo.state->current != *you)
        level = 3;
      else if (in(next.queue) && !in(solo.state->queue))
        level = 2;
      if (level && core.host_part.room_presence.load()) {
        // The loop only raises the request: a waiting 3 is not lowered to 2, and a failed exchange
        // reloads `seen` before the level is tested again.
        std::uint8_t seen = link.chime_request.load();
        while (seen < level && !link.chime_request.compare_exchange_weak(seen, level)) {
        }
      }
    }
    // Copied here, because the view below takes the original by move.
    solo.state = sync_message.solo;
  }
  std::lock_guard hold(link.view_lock);
  if (link.room_view) link.room_view->solo = std::move(sync_message.solo);
}

void on_moved(RelayLink& link, const control::Moved& moved) {
  bool listed = false;
  {
    // The stored snapshot is changed along with the view, since later roster and track messages
    // rebuild the view from it and would otherwise bring the old position back.
    std::lock_guard hold(link.snapshot_lock);
    if (link.last_snapshot)
      for (control::Presence& p : link.last_snapshot->members)
        if (p.id == moved.id) {
          p.at = moved.at;
          listed = true;
        }
  }
  {
    std::lock_guard hold(link.view_lock);
    if (link.room_view)
      for (MemberView& m : link.room_view->members)
        if (m.id == moved.id) m.at = moved.at;
  }
  // An id missing from the snapshot's members, or one that comes before any snapshot, is
  // remembered as an audience spot.
  if (listed) return;
  std::lock_guard hold(link.spots_lock);
  link.audience_spots.insert_or_assign(moved.id, moved.at);
}

void on_pgm_sync(EngineCore& core, RelayLink& link, control::PgmSync sync_message) {
  {
    std::lock_guard hold(link.pgm_lock);
    LastPgmSync& last = link.last_pgm_sync;
    // The first sync is taken whatever its version; `accepted` tells that case apart from a stored
    // version. A rejected one ends here, before any seek is looked at.
    if (last.accepted && !sync::pgm_sync_applies(last.v, sync_message.v)) return;
    last.pgm = sync_message.pgm;
    last.accepted = true;
    last.v = sync_message.v;
  }
  pgm_control::check_seek_request(core.pgm, link.link_id, sync_message.ack, sync_message.pgm);
  // The seek is applied before the update is built, so the answer carries the new position and the
  // acknowledgement. Without a snapshot our own id is unknown and no update is sent from here.
  if (sync_message.seek) {
    pgm_control::apply_relayed_seek(core.pgm, link.link_id, *sync_message.seek);
    std::optional<std::uint16_t> you;
    {
      std::lock_guard hold(link.snapshot_lock);
      if (link.last_snapshot) you = link.last_snapshot->you;
    }
    if (you) send_control(link, control::Control{pgm_control::build_update(core.pgm, *you, link.link_id)});
  }
  std::optional<RoomView> view;
  {
    // roster_lock comes before snapshot_lock, as in on_roster; taking them the other way round
    // could deadlock. The finished view is applied after both are released.
    std::lock_guard roster(link.roster_lock);
    std::lock_guard snapshot(link.snapshot_lock);
    if (link.last_snapshot) {
      link.last_snapshot->pgm = std::move(sync_message.pgm);
      view = build_room_view(*link.last_snapshot, link.roster.members);
    }
  }
  if (view) apply_room_view(core, link, std::move(*view));
}

void on_roster(EngineCore& core, RelayLink& link, control::Roster r) {
  std::optional<RoomView> view;
  {
    std::lock_guard roster(link.roster_lock);
    // When add_part returns false, neither the look codes nor the view are touched.
    if (!roster::add_part(link.roster, r.v, r.part, r.of, std::move(r.members))) return;
    {
      auto looks = roster::look_codes(link.roster.members);
      std::lock_guard hold(link.look_lock);
      link.look_codes = std::move(looks);
    }
    std::lock_guard snapshot(link.snapshot_lock);
    if (link.last_snapshot) view = build_room_view(*link.last_snapshot, link.roster.members);
  }
  if (view) apply_room_view(core, link, std::move(*view));
}

void on_state(EngineCore& core, RelayLink& link, control::RoomSnapshot snap, std::uint32_t time_us) {
  {
    std::lock_guard hold(link.pgm_lock);
    // The track comes from the last accepted sync, replacing whatever the snapshot carried, so a
    // snapshot can't bring back an outdated track.
    snap.pgm = link.last_pgm_sync.pgm;
  }
  // Sent again for each snapshot that still shows us hidden while the wish stands.
  if (snap.hidden && link.reveal_wanted.load()) send_control(link, control::Control{control::Reveal{}});
  RoomView view;
  {
    std::lock_guard hold(link.roster_lock);
    // Built before `snap` is moved into the link below.
    view = build_room_view(snap, link.roster.members);
  }
  // Stays zero while there are no statistics or no round trip has been measured; beat one is then
  // placed by the relay's figure alone.
  double half_rtt = 0;
  if (core.host_part.engine_stats)
    if (const auto rtt = stats::published_copy(*core.host_part.engine_stats).last_rtt_ms) half_rtt = std::max(0.0, *rtt * 0.5);
  sync_metronome(core, snap, time_us, half_rtt);
  {
    std::lock_guard hold(link.snapshot_lock);
    link.last_snapshot = std::move(snap);
  }
  apply_room_view(core, link, std::move(view));
}

}  // namespace

void handle_control(EngineCore& core, const std::shared_ptr<RelayLink>& shared_link, control::Control message,
                    std::uint32_t time_us) {
  const auto current = core.link_cell.get();
  // A message from a link that has since been replaced is dropped, so an old room can't change the
  // current one.
  if (!current || !shared_link || current->link_id != shared_link->link_id) return;
  RelayLink& link = *shared_link;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, control::Kicked>) {
          end_room(core, link, "被房主請出練團室", link.kicked);
        } else if constexpr (std::is_same_v<T, control::Closed>) {
          on_closed(core, link, m.why);
        } else if constexpr (std::is_same_v<T, control::Refused>) {
          bool admitted = false;
          {
            // A room view means we were let in. A refusal after that is not recorded as a failed
            // entry, but a kick raises its flag either way.
            std::lock_guard hold(link.view_lock);
            admitted = link.room_view.has_value();
          }
          if (!admitted) {
            std::lock_guard hold(link.refused_lock);
            link.refused = m.why;
          }
          if (m.why == control::RefuseReason::kicked) link.kicked.store(true);
        } else if constexpr (std::is_same_v<T, control::Emoted>) {
          if (m.kind == control::EmoteKind::unknown || !core.host_part.room_presence.load()) return;
          events::emit(core.event_hub, "emote", nlohmann::json{{"id", m.id}, {"kind", std::string(control::word(m.kind))}});
        } else if constexpr (std::is_same_v<T, control::AudienceSpots>) {
          std::lock_guard hold(link.spots_lock);
          // Merged by id: spots already known and not named in this message stay.
          for (const control::AudienceSpot& s : m.spots) link.audience_spots.insert_or_assign(s.id, control::Spot{s.x, s.y, s.d});
        } else if constexpr (std::is_same_v<T, control::Moved>) {
          on_moved(link, m);
        } else if constexpr (std::is_same_v<T, control::SoloSync>) {
          on_solo_sync(core, link, std::move(m));
        } else if constexpr (std::is_same_v<T, control::Pong>) {
          on_pong(core, link, m, time_us);
        } else if constexpr (std::is_same_v<T, control::PgmTaken>) {
          // The name is copied out under view_lock and reported after its release; it stays empty
          // when the taker is not in the view.
          std::optional<std::string> name;
          {
            std::lock_guard hold(link.view_lock);
            if (link.room_view)
              for (const MemberView& v : link.room_view->members)
                if (v.id == m.by) {
                  name = v.name;
                  break;
                }
          }
          if (core.session.pgm_owned.load()) note_pgm_taken(core, link, std::move(name));
        } else if constexpr (std::is_same_v<T, control::PgmSync>) {
          on_pgm_sync(core, link, std::move(m));
        } else if constexpr (std::is_same_v<T, control::Roster>) {
          on_roster(core, link, std::move(m));
        } else if constexpr (std::is_same_v<T, control::RoomSnapshot>) {
          on_state(core, link, std::move(m), time_us);
        } else if constexpr (std::is_same_v<T, control::LiveMix>) {
          const auto outcome = push::on_control(core.live_push, m);
          if (outcome) {
            (void)ear::on_control(core.taps, core.ear, outcome->master_db, outcome->reverb, outcome->faders);  // a repeat is fine
            // The resend goes out in pieces, one control message for each.
            if (outcome->resend)
              for (const auto& piece : push::split_for_wire(*outcome->resend)) send_control(link, control::Control{piece});
          }
        }
        // The kinds this client sends change nothing here.
      },
      message.v);
}

// Gives a one-line summary such as "房間成員:A(編號 1)(你)、編號 2 | 節拍器 開 120 BPM 4 拍 四分", or nothing
// before the first room view. The lock is held throughout because `view` refers into the link.
std::optional<std::string> roster_line(RelayLink& link) {
  std::lock_guard hold(link.view_lock);
  if (!link.room_view) return std::nullopt;
  const RoomView& view = *link.room_view;
  std::string members;
  for (const MemberView& m : view.members) {
    std::string one = m.name.empty() ? fmt::format("編號 {}", m.id) : fmt::format("{}(編號 {})", m.name, m.id);
    if (m.id == view.you) one = fmt::format("{}(你)", one);
    if (!members.empty()) members += "、";
    members += one;
  }
  const auto& metro = view.metronome;
  const std::string unit = metro.subdivision == 2 ? "八分" : "四分";
  const std::string text = fmt::format("{} BPM {} 拍 {}", metro.bpm, metro.beats, unit);
  return fmt::format("房間成員:{} | 節拍器 {}", members, metro.on ? fmt::format("開 {}", text) : fmt::format("關({})", text));
}

}  // namespace vt::session
