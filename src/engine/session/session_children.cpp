// The room link's child links, run once per turn of "control": the backing track's while a
// track is shared and the member may own it, the metronome's while the metronome is on.
#include <fmt/format.h>

#include "engine/session/engine_core.h"
#include "engine/util/events.h"
#include "engine/track/pgm.h"
#include "engine/session/session.h"

namespace vt::session {
namespace {

using engine_core::EngineCore;

void step_child(EngineCore& core, ChildLink& child, const udp::Socket& socket, RelayLink& link,
                std::optional<std::uint16_t> you, bool active, Instant now) {
  auto stepped = pgm::child_link_loop(child, socket, link.crypto, link.relay, you, active, now);
  if (stepped || core.session.fatal_reported.exchange(true)) return;
  log_line(core, stepped.error());
  events::emit_fatal(core.event_hub, stepped.error());
}

// The socket can reach the relay: an IPv6 relay needs an IPv6 socket and the other way round.
bool reaches(const udp::Socket& socket, const udp::Address& relay) {
  const auto local = socket.local_address();
  return local && local->is_ipv6() == relay.is_ipv6();
}

// A child link of `index` on the output callback's end of `sockets`.
std::unique_ptr<ChildLink> child_on(pgm::ChildSockets& sockets, packet::ChildIndex index) {
  auto child = std::make_unique<ChildLink>();
  child->index = index;
  child->socket = std::move(sockets.audio);
  return child;
}

// Whether a failure to open a child's socket is to be logged now (at most once per
// kChildSocketLogEvery); `logged` is under the caller's lock.
bool log_now(std::optional<Instant>& logged, Instant now) {
  if (logged && now - *logged < kChildSocketLogEvery) return false;
  logged = now;
  return true;
}

// A socket for the metronome's child link and the link itself, kept for the engine's life
// unless a relay of the other address family needs a new one. False when none could be
// opened (logged at most once per kChildSocketLogEvery).
bool metronome_socket(EngineCore& core, RelayLink& link, Instant now) {
  pgm::PgmState& p = core.pgm;
  if (!link.relay) return false;  // nothing to register with yet
  {
    std::lock_guard hold(p.metronome_socket_lock);
    if (p.metronome_socket && reaches(*p.metronome_socket, *link.relay)) return true;
  }
  auto sockets = pgm::child_socket_opener()(link.relay);
  std::unique_lock hold(p.metronome_socket_lock);
  if (!sockets) {
    const bool log = log_now(p.metronome_failure_logged, now);
    hold.unlock();
    if (log) log_line(core, fmt::format("節拍器子連線開不了 socket:{}", sockets.error()));
    return false;
  }
  p.metronome_failure_logged.reset();
  // One stored meanwhile wins; ours closes here.
  if (p.metronome_socket && reaches(*p.metronome_socket, *link.relay)) return true;
  p.metronome_socket = std::move(sockets->session);
  core.metronome.metronome_link.store(child_on(*sockets, packet::ChildIndex::metronome));
  return true;
}

// The shared track's child link, opened in the family of the relay the track was taken
// under, moves to a socket of this relay's family with a link of its own (the old one is of
// no use to this relay). The caller holds `socket_lock`.
void track_socket(EngineCore& core, RelayLink& link, Instant now) {
  pgm::PgmState& p = core.pgm;
  if (!link.relay || !p.send_socket || !p.child.load() || reaches(*p.send_socket, *link.relay)) return;
  auto sockets = pgm::child_socket_opener()(link.relay);
  if (!sockets) {
    if (log_now(p.track_failure_logged, now)) log_line(core, fmt::format("伴奏子連線開不了 socket:{}", sockets.error()));
    return;
  }
  p.track_failure_logged.reset();
  p.send_socket = std::move(sockets->session);
  p.child.store(child_on(*sockets, packet::ChildIndex::backing_track));
}

}  // namespace

void child_link_duties(EngineCore& core, RelayLink& link, std::optional<std::uint16_t> you, Instant now) {
  pgm::PgmState& p = core.pgm;
  // 3. The backing track's child link: wanted while a track is shared and the seat may own it.
  {
    const bool may_own = link.seat.load() == 0 && !link.audience_view.load();
    const bool active = may_own && p.length.load() != 0;
    std::lock_guard hold(p.socket_lock);
    track_socket(core, link, now);
    const auto child = p.child.load();
    if (child && p.send_socket) step_child(core, *child, *p.send_socket, link, you, active, now);
  }
  // 4. The metronome's child link: opened while the metronome is on, wound down once it is off.
  const bool on = clicker::from_word(core.metronome.metronome_word.load()).on;
  if (on && !metronome_socket(core, link, now)) return;
  std::lock_guard hold(p.metronome_socket_lock);
  const auto child = core.metronome.metronome_link.load();
  if (!child || !p.metronome_socket) return;
  if (on || pgm::child_busy(*child)) step_child(core, *child, *p.metronome_socket, link, you, on, now);
}

}  // namespace vt::session
