// What the player does in the room (moves, solo requests, emotes, the metronome), the chat
// lines and their tick, the per-turn media duties and the room check through the API.
#include <fmt/format.h>

#include <cmath>

#include "core/json/text.h"
#include "engine/api/api_account.h"
#include "engine/api/api_room.h"
#include "engine/api/api_ticket.h"
#include "engine/api/api_tasks.h"
#include "engine/dsp/clicker.h"
#include "engine/util/app.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/session/session_events.h"
#include "engine/account/signin.h"
#include "platform/threads.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using engine_core::EngineCore;

// Two separate atomics, so the answer holds only for the moment it is read. It says nothing about
// a key: emote and listening_duty test for that themselves.
bool in_room_now(const host_part::HostPart& host_part, const SessionShared& session) {
  return host_part.room_presence.load() && session.in_room.load();
}

bool has_view(RelayLink& link) {
  std::lock_guard hold(link.view_lock);
  return link.room_view.has_value();
}

// Packs one byte each: d in bits 0 to 7, x in 8 to 15, y in 16 to 23, with the top byte zero. For
// d 2, x 10, y 3 the word is 0x030A02.
std::uint32_t position_word(std::uint8_t d, std::uint8_t x, std::uint8_t y) {
  return std::uint32_t(d) | (std::uint32_t(x) << 8) | (std::uint32_t(y) << 16);
}

// Someone can be asked about: a development account, or a sign-in the service holds (another
// token source always answers for itself).
bool signed_in(const api_thread::ApiHandle& handle) {
  const auto* source = std::get_if<std::shared_ptr<api::TokenSource>>(&handle.auth);
  if (source == nullptr) return true;
  const auto* service = dynamic_cast<const signin::SignInService*>(source->get());
  return service == nullptr || signin::status(*service);
}

}  // namespace

// ---- room actions ---------------------------------------------------------------------------

void move_to(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, SessionShared& session, Position p) {
  {
    // The wish is stored even when nothing is sent, because roster_map and push_sources show our
    // own place from it. They read a d of 255 as no wish at all.
    std::lock_guard hold(session.position_lock);
    session.requested = p;
  }
  // Only a d of 0 to 3 is cast to a Facing and sent; larger values stay local.
  if (in_room_now(host_part, session) && p.d <= 3)
    send_on_link(link_cell, control::Control{control::Move{control::Spot{p.x, p.y, static_cast<control::Facing>(p.d)}}});
}

// The outcome follows the order of the tests: no link, no room view or no presence gives
// not_in_room, and a view without solo gives unsupported. Neither of these uses up a counter
// value.
SoloOutcome solo(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, control::SoloAction action,
                 std::optional<std::uint16_t> of) {
  const auto link = link_cell.get();
  if (!link) return SoloOutcome::not_in_room;
  {
    std::lock_guard hold(link->view_lock);
    if (!link->room_view || !host_part.room_presence.load()) return SoloOutcome::not_in_room;
    if (!link->room_view->solo) return SoloOutcome::unsupported;
  }
  control::Control message;
  {
    // Counter and pending message change together under solo_lock, so two callers cannot get the
    // same number. Both are already updated when the key test below turns the request down. The
    // lock is released before the send.
    std::lock_guard hold(link->solo_lock);
    message = control::Control{control::Solo{action, ++link->solo.counter, of}};
    link->solo.pending = message;
  }
  // Nothing went out without a key: the page is told so rather than "sent".
  if (!link::send_key_id(link->crypto)) return SoloOutcome::not_in_room;
  send_control(*link, message);
  return SoloOutcome::sent;
}

// True means the emote was handed to send_control, not that it arrived. Unlike a solo request it
// leaves no pending copy behind.
bool emote(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, const SessionShared& session,
           control::EmoteKind kind) {
  const auto link = link_cell.get();
  if (!link || !in_room_now(host_part, session) || !has_view(*link) || !link::send_key_id(link->crypto)) return false;
  send_control(*link, control::Control{control::Emote{kind}});
  return true;
}

// Maps member id to position word from two sources: the room view first, then audience members
// that only the roster knows. Members without a known place have no entry, and without a room view
// the map is empty.
std::map<std::uint16_t, std::uint32_t> roster_map(SessionShared& session, RelayLink& link) {
  std::map<std::uint16_t, std::uint32_t> out;
  std::unordered_set<std::uint16_t> listed;
  std::uint16_t you = 0;
  {
    std::lock_guard hold(link.view_lock);
    if (!link.room_view) return out;
    you = link.room_view->you;
    for (const MemberView& m : link.room_view->members) {
      // Every member of the view is listed, even one without a place, so the roster loop below
      // cannot give that member a position from another source.
      listed.insert(m.id);
      if (m.at) out[m.id] = position_word(static_cast<std::uint8_t>(m.at->d), m.at->x, m.at->y);
    }
  }
  Position requested;
  {
    std::lock_guard hold(session.position_lock);
    requested = session.requested;
  }
  // One lock order everywhere: the roster, then the audience spots.
  std::lock_guard roster(link.roster_lock);
  std::lock_guard spots(link.spots_lock);
  for (const control::RosterMember& m : link.roster.members) {
    if (m.seat != control::SeatKind::audience || listed.contains(m.id)) continue;
    // Our own audience place comes from what we last requested rather than from audience_spots, so
    // it shows without waiting for the relay to repeat it.
    if (m.id == you) {
      if (requested.d != 255) out[m.id] = position_word(requested.d, requested.x, requested.y);
    } else if (const auto spot = link.audience_spots.find(m.id); spot != link.audience_spots.end()) {
      out[m.id] = position_word(static_cast<std::uint8_t>(spot->second.d), spot->second.x, spot->second.y);
    }
  }
  return out;
}

// Clears own only when the account is known and lacks the flag. Without account information the
// change passes unaltered.
control::MetronomeChange metronome_own_allowed(control::MetronomeChange change,
                                               const std::optional<api::AccountInfo>& account) {
  if (account && std::find(account->flags.begin(), account->flags.end(), "metronome-from-player") == account->flags.end())
    change.own = false;
  return change;
}

void save_space(const SessionShared& session, bool auto_pan, bool /*hear_self*/, std::uint8_t reverb) {
  app::change_settings(
      "空間設定",
      [&](app::Settings& settings) {
        // The whole space record is replaced, so a field added to SpaceSettings falls back to its
        // default here unless it is also named in this initializer.
        settings.space = app::SpaceSettings{.auto_pan = auto_pan, .reverb = reverb};
        return true;
      },
      [&](std::string_view line) { log_line(session, std::string(line)); });
}

// Restarts the local click at once for a change that carries a beat one and does not switch the
// metronome off. The start time is recorded in either case, but the shared word and stamp change
// only if the current pattern is on.
void restart_clicker(const cells::Clock& clock, SessionShared& session, cells::Metronome& metronome,
                     const control::MetronomeChange& change) {
  if (!change.beat_one_ago_ms || (change.on && !*change.on)) return;
  // Only the low 32 bits of the microsecond clock are kept, so the value wraps about every 71.6
  // minutes and has to be compared modulo 2^32.
  const auto start = static_cast<std::uint32_t>(clock.now_us());  // session_time
  std::lock_guard hold(session.metronome_lock);
  session.metronome.local_start_us = start;
  session.metronome.local_change_at = Clock::now();
  clicker::Pattern p = clicker::from_word(metronome.metronome_word.load());
  if (!p.on) return;
  // Saturates at 255 instead of wrapping to 0, which would read as no restart ahead.
  if (session.metronome.restarts_ahead < 255) ++session.metronome.restarts_ahead;
  // Clamping does not remove a NaN, hence the isfinite test; a tempo that is not finite leaves the
  // old one in place.
  if (change.bpm && std::isfinite(*change.bpm)) p.tempo = std::clamp(*change.bpm, 30.0, 300.0);
  if (change.subdivision) p.subdivision = std::clamp<std::uint8_t>(*change.subdivision, 1, 2);
  if (change.beats) p.beats = std::clamp<std::uint8_t>(*change.beats, 1, 12);
  if (change.accents) p.accents = *change.accents;
  // Drops accents beyond the last beat, which is why it follows the beats clamp. With 4 beats the
  // mask is 0xF, so accents 0x3F become 0xF.
  p.accents = static_cast<std::uint16_t>(p.accents & ((1ull << p.beats) - 1));
  ++p.spare;  // the restart count, modulo 256
  metronome.metronome_word.store(clicker::to_word(p));
  // The stamp holds a generation in its high half and the start time in its low half: generation 6
  // and start 1000 give (7 << 32) | 1000. It is stored after the word, so a reader that sees the
  // new generation also finds the new pattern. metronome_lock keeps two restarts from taking the
  // same generation.
  const std::uint64_t generation = (metronome.metronome_stamp.load() >> 32) + 1;
  metronome.metronome_stamp.store((generation << 32) | start);
}

// Looks for both channels of an aligned pair among bits 0 to 31. Mask 0b1100 is the pair for k = 1
// and counts; 0b0110 has two neighbouring bits from different pairs and does not.
bool input_is_stereo_pair(std::uint64_t mask, bool stereo) {
  if (!stereo) return false;
  for (int k = 0; k < 16; ++k)
    if (((mask >> (2 * k)) & 3) == 3) return true;
  return false;
}

// ---- chat and the API tick ----------------------------------------------------------------------

bool say(const host_part::HostPart& host_part, SessionShared& session, const room_link::LinkCell& link_cell,
         std::atomic<std::uint32_t>& chat_nonce, std::string_view raw) {
  const auto link = link_cell.get();
  if (!link) return false;
  {
    // The block releases the chat lock before api_tick, which is handed this same chat through
    // chat_link. True means the line was queued and a tick was run, not that the line was
    // delivered.
    const std::lock_guard hold(link->chat.lock);
    if (!queue_line(link->chat.chat, chat_nonce, raw)) return false;
  }
  api_tick(host_part, session, link_cell, Clock::now());
  return true;
}

bool say_again(const host_part::HostPart& host_part, SessionShared& session, const room_link::LinkCell& link_cell, std::uint32_t nonce) {
  const auto link = link_cell.get();
  if (!link) return false;
  {
    const std::lock_guard hold(link->chat.lock);
    if (!restart_line(link->chat.chat, nonce)) return false;
  }
  api_tick(host_part, session, link_cell, Clock::now());
  return true;
}

// Chat has a room only while the id is known, we are present, the room has not ended and a view
// exists. The id is copied out first, so room_id_lock is not held while has_view takes view_lock.
std::optional<std::int64_t> chat_room_id(const host_part::HostPart& host_part, RelayLink& link) {
  std::optional<std::int64_t> room;
  {
    std::lock_guard hold(link.room_id_lock);
    room = link.room_id;
  }
  if (!room || !host_part.room_presence.load() || room_ended(link) || !has_view(link)) return std::nullopt;
  return room;
}

std::shared_ptr<ChatLink> chat_link(const std::shared_ptr<RelayLink>& link) {
  if (!link) return nullptr;
  // The aliasing constructor points at the chat inside the link but shares the link's ownership,
  // so whoever holds the result keeps the whole RelayLink alive.
  return std::shared_ptr<ChatLink>(link, &link->chat);
}

void api_tick(const host_part::HostPart& host_part, SessionShared& session, const room_link::LinkCell& link_cell, Instant now) {
  if (!host_part.api_handle) return;
  const api_thread::ApiHandle& handle = *host_part.api_handle;
  const std::shared_ptr<EventsState>& events = session.events;
  // The flag is spent on the first tick that has an API handle, even if session.log is still empty
  // then, so the log has to be set before that tick.
  std::call_once(session.events_log_once, [&] {
    if (session.log) events->log = session.log;
  });
  const auto link = link_cell.get();
  TickView view;
  view.now = now;
  view.signed_in = signed_in(handle);
  if (link) {
    view.link_number = link->link_id;
    view.chat_room_id = chat_room_id(host_part, *link);
    view.link = chat_link(link);
    // Evaluated only when called, and it may take view_lock, so the caller must not hold that
    // lock. The link is captured by value and stays alive; handle is a reference into host_part
    // and must outlive the view. The signed-in account wins over the one in the room view.
    view.own_account_id = [&handle, link]() -> std::optional<std::string> {
      if (handle.shared)
        if (auto account = api::current_account(handle)) return std::move(account->account_id);
      std::lock_guard hold(link->view_lock);
      return link->room_view ? room_view::own_member_account(*link->room_view) : std::nullopt;
    };
  }
  // The three-argument overload, called without a link too; the view then carries just the time
  // and the sign-in state.
  api_tick(events, handle, view);
}

// ---- per-turn media duties -----------------------------------------------------------------------

void media_duties(EngineCore& core) {
  const auto link = core.link_cell.get();
  if (!link) {
    listen::start_listen(core.listener, 0, std::nullopt, false);  // no room: nobody listens
    core.taps.listener_running.store(false);
    return;
  }
  // 1. The local member id.
  std::optional<std::uint16_t> you;
  std::optional<control::Live> live_record;
  {
    // Id and live record are copied in one hold, so the steps below work from the same view
    // without keeping the lock across calls that take it again.
    std::lock_guard hold(link->view_lock);
    if (link->room_view) {
      you = link->room_view->you;
      live_record = link->room_view->live;
    }
  }
  const bool live = live_record.has_value();
  // 2. Only a player seat outside the audience view may own the shared track.
  const std::uint8_t seat_before = link->seat.load();
  if (seat_before != 0 || link->audience_view.load()) {
    core.session.pgm_owned.store(false);
    core.pgm.playing.store(0);
  }
  // 3, 4. The child links.
  child_link_duties(core, *link, you, Clock::now());
  // 5. The local seat from the roster.
  std::uint8_t seat = 0;
  // Without a view, or when the roster does not list us, the seat stays 0, the value that steps 2
  // and 7 treat as a player's.
  if (you) {
    std::lock_guard hold(link->roster_lock);
    for (const control::RosterMember& m : link->roster.members)
      if (m.id == *you) {
        seat = static_cast<std::uint8_t>(m.seat);
        break;
      }
  }
  link->seat.store(seat);
  // 6. The GM's audience view holds only in the GM room while it is live.
  if (link->audience_view.load() && !(live && is_gm_room(core.session, link->code))) link->audience_view.store(false);
  // 7. The right to record; losing it in the audience view also turns the metronome off.
  const bool may = seat == 0 && !link->audience_view.load();
  // exchange returns the old value, so the block runs only on the turn in which the right is lost,
  // not on each turn without it.
  if (link->may_record.exchange(may) && !may) {
    (void)record::stop(core.record, record::kControlStopBound);  // the page reads the summary
    if (link->audience_view.load() && clicker::from_word(core.metronome.metronome_word.load()).on)
      send_control(*link, control::Control{control::MetronomeChange{}});
  }
  // 8. Live listening: the audience and the audience view hear the broadcast; so does the sound
  // engineer who chose the published stream.
  listening_duty(core, *link, seat, live_record);
  // 9. The live push follows the room's live record and this client's mix position.
  push::set_live(core.live_push, push_target(core, *link));
  if (push::running_stream(core.live_push)) {
    // 10. Its sources, for the timed metadata.
    push::set_roster(core.live_push, roster_list(push_sources(core, *link)));
    // 11. The alignment figure, and the stored segments reported to the relay: neither
    // without a room view.
    if (const auto figure = ear_delay(core, *link)) {
      push::set_delay_hint(core.live_push, segmenter::DelayHint{.kind = std::uint16_t(figure->present ? 1 : 0),
                                                                 .source = figure->you,
                                                                 .delay = figure->delay});
      if (const auto done = push::segment_to_report(core.live_push, Clock::now()))
        send_control(*link, control::Control{*done});
    }
  }
  // 12. The listening feed's alignment, on a freshly loaded link.
  if (core.taps.ear_live.load() || core.taps.ear_meter.load())
    if (const auto fresh = core.link_cell.get())
      if (const auto figure = ear_delay(core, *fresh))
        (void)ear::update_alignment(core.taps, core.ear,  // whether it changed is the ear's own business
                                    ear::Figure{.live_source = figure->present, .source = figure->you, .delay = figure->delay});
}

// Chooses between playing the stream, holding it while paused, and stopping. An audience listener
// and an engineer on the published stream both start it, but listener_running becomes true only
// for the engineer.
void listening_duty(EngineCore& core, RelayLink& link, std::uint8_t seat, const std::optional<control::Live>& live) {
  const bool listener = seat == std::uint8_t(control::SeatKind::audience) || link.audience_view.load();
  const bool keyed = in_room_now(core.host_part, core.session) && link::send_key_id(link.crypto);
  const bool cdn = seat == std::uint8_t(control::SeatKind::foh) && core.taps.ear_live.load() && live && !live->paused &&
                   keyed && core.taps.ear_cdn.load();
  // The choice is dropped as soon as one condition fails, a pause included, and does not come back
  // by itself when the broadcast resumes.
  if (!cdn) core.taps.ear_cdn.store(false);
  if (live && (listener || cdn) && !live->paused && keyed) {
    listen::start_listen(core.listener, link.link_id, live->stream, false);
    core.taps.listener_running.store(cdn);
  } else {
    // The last argument is true only for a keyed audience listener whose broadcast is paused; in
    // the other cases it is a plain stop.
    listen::start_listen(core.listener, link.link_id, std::nullopt, listener && keyed && live && live->paused);
    core.taps.listener_running.store(false);
  }
}

std::optional<push::PushTarget> push_target(EngineCore& core, RelayLink& link) {
  if (!in_room_now(core.host_part, core.session)) return std::nullopt;
  push::PushTarget target;
  {
    // Stream, epoch and sequence come from one snapshot under one lock, so they belong together. A
    // snapshot lacking the live record or the mix position yields no target.
    std::lock_guard hold(link.snapshot_lock);
    if (!link.last_snapshot || !link.last_snapshot->live || !link.last_snapshot->mix) return std::nullopt;
    target.stream = link.last_snapshot->live->stream;
    target.epoch = link.last_snapshot->mix->epoch;
    target.start_seq = link.last_snapshot->mix->seq;
  }
  {
    std::lock_guard hold(link.room_id_lock);
    target.room_id = link.room_id;
  }
  target.api = core.host_part.api_handle;
  return target;
}

hls::RosterList roster_list(const std::vector<PushSource>& sources) {
  auto list = std::make_shared<std::vector<hls::RosterEntry>>();
  list->reserve(sources.size());
  for (const PushSource& s : sources) {
    hls::RosterEntry e{.name = s.name, .label = s.look, .id = s.id, .audience = s.audience, .pos = std::nullopt};
    // Only a d of 0 to 3 counts as a place. The value carries x in the low byte and y in the high
    // byte: x 10 and y 3 give 778.
    if (s.d <= 3) e.pos = hls::Position{.state = s.d, .value = std::uint16_t(s.x | (std::uint16_t(s.y) << 8))};
    list->push_back(std::move(e));
  }
  return list;
}

// Averages the delay of the other players' streams. No result means there is no room view; a
// result whose delay was left unset means that nobody could be measured.
std::optional<Alignment> ear_delay(EngineCore& core, RelayLink& link) {
  Alignment out;
  std::vector<std::uint16_t> players;
  {
    std::lock_guard hold(link.view_lock);
    if (!link.room_view) return std::nullopt;
    const RoomView& view = *link.room_view;
    out.you = view.you;
    for (const MemberView& m : view.members) {
      if (m.seat != control::SeatKind::player) continue;
      if (m.id == view.you) {
        out.present = true;
      } else if (!m.pgm && !m.metronome) {
        players.push_back(m.id);
      }
    }
  }
  if (!core.host_part.engine_stats) return out;
  const stats::StatsSnapshot figures = stats::published_copy(*core.host_part.engine_stats);
  if (!figures.last_rtt_ms) return out;
  std::vector<control::PongMember> pong;
  {
    std::lock_guard hold(link.pong_lock);
    // Only the newest pong is used, copied so that the lock is not held during the sums.
    if (!link.pong_history.empty()) pong = link.pong_history.back().members;
  }
  double sum = 0;
  std::size_t counted = 0;
  for (std::uint16_t id : players) {
    const auto row = std::find_if(figures.rows.begin(), figures.rows.end(),
                                  [&](const stats::StatsRow& r) { return r.source_id == id && !r.own; });
    // A player without a stats row, paused or without a round-trip time is left out of both sum
    // and count, so it does not pull the average down.
    if (row == figures.rows.end() || row->paused) continue;
    const auto member = std::find_if(pong.begin(), pong.end(), [&](const control::PongMember& p) { return p.id == id; });
    if (member == pong.end() || !member->rtt_ms) continue;
    // Half of each round trip approximates the way from the player through the relay to us. With
    // 20 ms and 30 ms, a target of 10 ms and a frame of 5 ms this gives 25 + 10 + 5 = 40 ms, which
    // becomes 1920 at 48 units per millisecond.
    sum += (*member->rtt_ms + *figures.last_rtt_ms) / 2 + row->target_ms + row->frame_ms;
    ++counted;
  }
  // The count test avoids a division by zero, and the floor at 0 keeps a negative average from
  // turning into a huge unsigned number.
  if (counted > 0) out.delay = static_cast<std::uint64_t>(std::llround(std::max(0.0, sum / double(counted)) * 48.0));
  return out;
}

std::vector<PushSource> push_sources(EngineCore& core, RelayLink& link) {
  std::vector<PushSource> out;
  // Held to the end because view refers into the link. The other locks nest inside it, so code
  // holding one of them must not then wait for view_lock.
  std::lock_guard view_hold(link.view_lock);
  if (!link.room_view) return out;
  const RoomView& view = *link.room_view;
  Position requested;
  {
    std::lock_guard hold(core.session.position_lock);
    requested = core.session.requested;
  }
  // Our own requested place beats the reported one. With neither, the source keeps its default
  // coordinates.
  const auto place = [&](PushSource& s, std::optional<control::Spot> at) {
    if (s.id == view.you && requested.d != 255) {
      s.d = requested.d, s.x = requested.x, s.y = requested.y;
    } else if (at) {
      s.d = static_cast<std::uint8_t>(at->d), s.x = at->x, s.y = at->y;
    }
  };
  // One lock order everywhere: the roster, then the audience spots.
  std::lock_guard roster_hold(link.roster_lock);
  std::lock_guard spots_hold(link.spots_lock);
  // Reads the roster without locking, so it may only be called while roster_hold is in place.
  const auto look_of = [&](std::uint16_t id) -> std::optional<std::string> {
    for (const control::RosterMember& m : link.roster.members)
      if (m.id == id && m.look) return control::valid_name(*m.look);
    return std::nullopt;
  };
  std::unordered_set<std::uint16_t> listed;
  for (const MemberView& m : view.members) {
    // Entered before the filter, so a member skipped here is not picked up again by the audience
    // loop.
    listed.insert(m.id);
    if (m.seat != control::SeatKind::player || m.pgm || m.metronome || (view.hidden && m.id == view.you)) continue;
    PushSource s{m.name, look_of(m.id), m.id, false};
    place(s, m.at);
    out.push_back(std::move(s));
  }
  for (const control::RosterMember& m : link.roster.members) {
    if (m.seat != control::SeatKind::audience || listed.contains(m.id) || (view.hidden && m.id == view.you)) continue;
    PushSource s{m.name, look_of(m.id), m.id, true};
    const auto spot = link.audience_spots.find(m.id);
    place(s, spot == link.audience_spots.end() ? std::nullopt : std::optional<control::Spot>(spot->second));
    out.push_back(std::move(s));
  }
  // Orders by id whatever order the view and the roster had; for equal ids the player entry stays
  // ahead of the audience one.
  std::stable_sort(out.begin(), out.end(), [](const PushSource& a, const PushSource& b) { return a.id < b.id; });
  return out;
}

// ---- room check -----------------------------------------------------------------------------------

struct RoomLookup {
  std::thread thread;
  std::atomic<bool> done{false};
  std::optional<std::expected<api::RoomInfo, api::ApiError>> result;  // written before `done`
  // The sign-in generation at the start; room_check ignores an answer from an earlier one.
  std::uint64_t generation = 0;
  // Destroying a joinable std::thread ends the program, so a lookup dropped before it was joined
  // lets its thread run on detached.
  ~RoomLookup() {
    if (thread.joinable()) threads::detach(std::move(thread));
  }
};

RoomFetch& room_fetch() {
  // Allocated once and not deleted, so it stays usable during static destruction. Each lookup
  // copies the function, so replacing it through the reference affects only later lookups.
  static RoomFetch* fetch = new RoomFetch([](const api_thread::ApiHandle& h, std::int64_t id) { return api::fetch_room(h, id); });
  return *fetch;
}

void room_check(EngineCore& core, const std::shared_ptr<RelayLink>& link, Instant now) {
  if (!core.host_part.api_handle) return;
  bool gone = false;
  std::optional<std::int64_t> closes_at;  // of a room that is gone, when the server gave it
  {
    // This hold ends before the room is declared closed, so check_lock is not held during
    // inject_control; it is taken again for the scheduling.
    std::lock_guard hold(link->check_lock);
    RoomCheck& check = link->room_check;
    // Collect a finished lookup.
    if (check.lookup && check.lookup->done.load()) {
      // Moving the pointer out frees the slot for the next lookup. If the generation no longer
      // matches, the answer is dropped and the destructor detaches the thread.
      std::shared_ptr<RoomLookup> finished = std::move(check.lookup);
      if (finished->generation == core.host_part.api_handle->sign_in->generation.load()) {
        // done is the thread's last store, so this join waits only for it to wind down.
        finished->thread.join();
        if (finished->result) {
          const auto& r = *finished->result;
          if (!r && r.error().code == "no_room") {
            gone = true;
          } else if (!r) {
            log_line(core, fmt::format("查房失敗,等一下再查:{}", api::text_form(r.error())));
          } else if (r->state == "closed" || r->state == "failed") {
            gone = true;
            if (r->closes_at_ms) closes_at = static_cast<std::int64_t>(*r->closes_at_ms);
          }
        }
      }
    }
  }
  // An end already recorded for another reason stands, and the room is not closed a second time.
  if (gone && !(link->time_up.load() || link->closed_by_host.load() || link->listen_stopped.load() ||
                link->foh_revoked.load() || link->replaced.load())) {
    log_line(core, "API Server 說房間已經結束了");
    // Time is given as the reason only when the server named a closing time that has passed. A
    // no_room answer carries none and so counts as closed by the host.
    const bool time_up = closes_at && deadline_passed(core, *closes_at);
    inject_control(core, link, control::Control{control::Closed{time_up ? control::CloseReason::time_up : control::CloseReason::host}});
  }
  std::lock_guard hold(link->check_lock);
  RoomCheck& check = link->room_check;
  // Schedule the next lookup.
  if (!core.host_part.room_presence.load() || room_ended(*link) || !has_view(*link)) {
    // Forgetting the time makes the wait start afresh, 10 s from the first call after the room is
    // usable again.
    check.next.reset();
    return;
  }
  bool due_now = false;
  const auto key = link::send_key_id(link->crypto);
  const auto received = link::last_receive_instant(link->crypto);
  // Ten seconds of silence bring the lookup forward once; silent then keeps the normal pace until
  // something is received. If a lookup is still running, next stays due and the new one starts
  // once that is collected.
  if (key && received && now - *received >= 10s) {
    if (!check.silent) {
      check.next = now;
      due_now = true;
    }
    check.silent = true;
  } else {
    check.silent = false;
  }
  if (!due_now && !check.next) check.next = now + 10s;
  // next has a value here: either the silence branch or the line above set it, or it was still
  // standing.
  if (check.lookup || *check.next > now) return;
  std::optional<std::int64_t> room_id;
  {
    std::lock_guard id_hold(link->room_id_lock);
    room_id = link->room_id;
  }
  // next is left due, so each later call tries again until the room id is known.
  if (!room_id) return;
  // Set before the thread starts, so a failed start also waits 10 s instead of retrying every
  // turn.
  check.next = now + 10s;
  auto lookup = std::make_shared<RoomLookup>();
  lookup->generation = core.host_part.api_handle->sign_in->generation.load();
  api_thread::ApiHandle clone = *core.host_part.api_handle;
  // The thread holds only a weak pointer, so a link can drop its lookup without waiting for the
  // request; the late result is then discarded.
  auto thread = threads::spawn("room-lookup", [lookup_weak = std::weak_ptr(lookup), clone, id = *room_id,
                                               fetch = room_fetch()]() {
    auto result = fetch(clone, id);
    if (const auto l = lookup_weak.lock()) {
      // The result must be written before done, since room_check reads it without a lock of its
      // own once done is true.
      l->result = std::move(result);
      l->done.store(true);
    }
  });
  if (!thread) {
    log_line(core, fmt::format("開不了查房的執行緒:{}", thread.error()));
    return;
  }
  // The thread may already have finished, but check_lock is still held, so no other call can
  // collect the lookup before its thread handle is in place.
  lookup->thread = std::move(*thread);
  check.lookup = std::move(lookup);
}

}  // namespace vt::session
