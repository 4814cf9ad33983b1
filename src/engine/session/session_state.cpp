// The client state announcement: the ping built from the engine's state, sending on the link.
#include "engine/account/look.h"
#include "engine/api/api_thread.h"
#include "engine/session/host_part.h"
#include "engine/rt/cells.h"
#include "engine/rt/stats.h"
#include "engine/session/session.h"
#include "engine/session/pgm_control.h"

namespace vt::session {

// Builds a ping from the engine's counters, the account's look, the room position, the mix and the
// roster, then seals it and sends it over the link's socket. announce_state drives one turn:
// without a send key it just ticks the registration, otherwise it sends the ping, the pgm update,
// a due seek and the solo request still pending. build_state closes the scope of each lock it
// takes before taking the next, copying out what it needs. Sending returns silently when sealing
// fails or the link has no relay address.
void send_control(RelayLink& link, const control::Control& message) {
  const auto datagram = packet::seal_control(link.crypto, message);
  if (!datagram || !link.relay) return;
  link.socket.send_to(*datagram, *link.relay);  // a lost datagram is made up by the next turn
}

void send_on_link(const room_link::LinkCell& link_cell, const control::Control& message) {
  if (const auto link = link_cell.get()) send_control(*link, message);
}

control::Control build_state(const StateParts& parts, bool announce) {
  const std::shared_ptr<RelayLink> link = parts.link_cell.get();
  control::Ping ping;
  stats::EngineStats* st = parts.host_part.engine_stats.get();
  if (st) {
    ping.rtt_ms = stats::published_copy(*st).last_rtt_ms;
    const std::uint64_t pkts = st->rx_pkts.load(), lost = st->rx_lost.load();
    // With both counters at zero there is nothing to report, so the link totals stay out of the
    // ping.
    if (pkts != 0 || lost != 0)
      ping.link = control::link_totals(pkts, st->rx_late.load(), lost, st->rx_jitter_sum_us.load(), st->rx_jitter_count.load());
  }
  {
    const std::string look = parts.host_part.account_look.get().value_or("");
    const std::string character = parts.host_part.account_character.get().value_or("");
    ping.instrument = look::instrument_of(look::with_character(look, character));
  }
  if (parts.session.in_room.load()) {
    std::lock_guard hold(parts.session.position_lock);
    const Position p = parts.session.requested;
    // A direction above 3 is not cast to Facing; the whole spot is left out instead.
    if (p.d <= 3) ping.at = control::Spot{p.x, p.y, static_cast<control::Facing>(p.d)};
  }
  ping.echo = (parts.mix.space.load() & cells::kHearSelf) != 0;
  if (link) {
    std::lock_guard hold(link->roster_lock);
    ping.roster_seen = link->roster.pieces.completed;
  }
  ping.muted = link && link->muted.load();
  ping.echo_paused = parts.input.echo_pause_mask.load() != 0;
  // The callback maxima and the per-peer entries need both the engine's stats and a caller that
  // asked to announce.
  if (announce && st) {
    const std::uint64_t in = st->last_input_frames_max.load(), out = st->last_device_frames_max.load();
    if (in != 0 || out != 0) ping.cb = control::CallbackSizes{control::saturate_u32(in), control::saturate_u32(out)};
    for (const stats::PeerStats& peer : st->peers) {
      if (peer.in_use.load() == 0) continue;
      ping.jb.push_back({static_cast<std::uint16_t>(peer.source_id.load()),
                         control::wanted_delay_tenths(static_cast<std::int64_t>(peer.raw_target.load())),
                         control::saturate_u32(peer.underruns.load()), control::saturate_u32(peer.pauses.load())});
    }
  }
  if (parts.host_part.api_handle) {
    std::optional<control::Geo> geo;
    {
      std::lock_guard hold(parts.host_part.api_handle->shared->geo.lock);
      geo = parts.host_part.api_handle->shared->geo.geo;
    }
    // Sent only while the roster does not show it already.
    std::optional<std::uint16_t> you;
    // Our own id comes from the room view. Without a link or a view it stays empty, the roster is
    // not searched and the location is sent.
    if (geo && link) {
      std::lock_guard hold(link->view_lock);
      if (link->room_view) you = link->room_view->you;
    }
    if (geo && you) {
      std::lock_guard hold(link->roster_lock);
      for (const control::RosterMember& m : link->roster.members)
        if (m.id == *you) {
          // Country, region and city must all match to drop the location; one that differs means
          // the roster is out of date and it goes out again.
          if (m.geo && m.geo->country == geo->country && m.geo->region == geo->region && m.geo->city == geo->city) geo.reset();
          break;
        }
    }
    ping.geo = std::move(geo);
  }
  {
    std::lock_guard hold(parts.session.net_lock);
    ping.net = parts.session.relay_net;
  }
  ping.t = session_time(parts.host_part);
  return control::Control{std::move(ping)};
}

void announce_state(const StateParts& parts) {
  const std::shared_ptr<RelayLink> link = parts.link_cell.get();
  if (!link || !parts.host_part.room_presence.load()) return;
  if (!link::send_key_id(link->crypto)) {
    tick_registration(parts, Clock::now());
    return;
  }
  const control::Control state = build_state(parts, true);
  // The link is read again because it can be switched while the ping is built. The messages below
  // stay with the link taken at the start, whose id they are built with.
  if (const auto current = parts.link_cell.get()) send_control(*current, state);
  std::uint16_t you = 0;
  {
    std::lock_guard hold(link->view_lock);
    // The ping has already gone out at this point; the pgm update needs our id, so a turn without
    // a view ends here.
    if (!link->room_view) return;
    you = link->room_view->you;
  }
  send_control(*link, control::Control{pgm_control::build_update(parts.pgm, you, link->link_id)});
  if (auto seek = pgm_control::seek_to_send(parts.pgm, link->link_id)) send_control(*link, control::Control{std::move(*seek)});
  std::optional<control::Control> pending;
  {
    std::lock_guard hold(link->solo_lock);
    // Copied under the lock and sent outside it. It is not cleared here, so each later turn
    // repeats it while it stays set.
    pending = link->solo.pending;
  }
  if (pending) send_control(*link, *pending);
}

}  // namespace vt::session
