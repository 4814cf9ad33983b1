/*
 * Controls the owned backing track and keeps the seek exchange with the room. A take moves the
 * pending track out of the loader's slot, install_track swaps it in under the track lock, and play
 * state, position, length and song id then pass through atomics. Seeks of another member's track
 * wait in one request slot: seek_or_play fills it, seek_to_send copies it into announcements and
 * check_seek_request empties it. Requests coming the other way go through apply_relayed_seek,
 * whose last applied number build_update reports. Where both are needed, the track lock is taken
 * before seek_lock.
 */
#include "engine/session/pgm_control.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/control/sync.h"
#include "engine/session/session.h"
#include "core/mix/engine_rate.h"

namespace vt::pgm_control {
namespace {

constexpr const char* kNotConnected = "還沒連上伺服器";

// The seek fields belong to one room link; a new link starts them afresh.
void follow_link(pgm_state::PgmState& p, std::uint64_t link_id) {
  // The caller must hold seek_lock. The request counter and the update sequence are left alone, so
  // their numbers keep rising across links.
  if (p.link_id == link_id) return;
  p.link_id = link_id;
  p.seek_ack = 0;
  p.seek_request.reset();
}

// A link can sit in the cell before it is usable; it counts as connected once its crypto has a
// send key. The returned pointer keeps the link alive for the caller even if the cell is given
// another one.
std::shared_ptr<session::RelayLink> connected_link(const room_link::LinkCell& link_cell) {
  auto link = link_cell.get();
  if (!link || !link::send_key_id(link->crypto)) return nullptr;
  return link;
}

}  // namespace

std::uint64_t frames_of(double seconds) {
  // std::max returns its first argument when the comparison is false, so NaN passes through here
  // and is caught below.
  const double frames = std::floor(std::max(seconds, 0.0) * double(engine_rate::kEngineRate));
  if (std::isnan(frames)) return 0;
  // The bound is 2^64, exact as a double. Converting a value at or above it would be undefined, so
  // infinity and 1e300 become the largest count instead.
  if (!(frames < 18446744073709551616.0)) return ~0ull;
  return static_cast<std::uint64_t>(frames);
}

// After true the caller has to unlock p.lock itself on every path out; after false it holds
// nothing.
bool hold_track(pgm_state::PgmState& p) {
  for (;;) {
    const auto got = p.lock.try_lock();
    if (got == own_track::TryLock::Try::taken) return true;
    if (got == own_track::TryLock::Try::poisoned) return false;
    std::this_thread::yield();  // the callback holds it for one buffer at most
  }
}

std::expected<void, InstallFailure> install_track(pgm_state::PgmState& p, const room_link::LinkCell& link_cell, std::optional<pgm_state::Track> track) {
  // Stopped before anything can fail, so a failed install leaves play stopped too.
  p.playing.store(0);
  if (!hold_track(p)) return std::unexpected(InstallFailure{"伴奏的鎖壞了", std::move(track)});
  // Sockets are opened for a real track when no child exists yet. Later installs reuse them, and
  // an unload neither opens nor closes any.
  if (track && !p.child.load()) {
    const auto link = link_cell.get();
    // Without a link in the cell the opener is called with no relay address.
    auto sockets = pgm::child_socket_opener()(link ? link->relay : std::nullopt);
    if (!sockets) {
      p.lock.unlock();
      return std::unexpected(InstallFailure{std::move(sockets.error()), std::move(track)});
    }
    {
      std::lock_guard hold(p.socket_lock);
      p.send_socket = std::move(sockets->session);
    }
    auto child = std::make_unique<room_link::ChildLink>();
    child->index = packet::ChildIndex::backing_track;
    child->socket = std::move(sockets->audio);
    // Published after index and socket are set, so whoever loads the child finds it complete.
    p.child.store(std::move(child));
  }
  const std::uint64_t frames = track ? track->frames() : 0;
  std::swap(p.track, track);  // the old one is released after the lock
  p.song_id.fetch_add(1);
  {
    std::lock_guard hold(p.seek_lock);
    // Request numbers are judged per song: with 0 here, request 1 for the new song counts as newer
    // even if the old song had reached 6.
    p.seek_ack = 0;
  }
  p.length.store(frames);
  p.position.store(0);
  p.lock.unlock();
  return {};
}

void discard_pending(pgm_state::PgmState& p) {
  // Declared before the guard, so it is destroyed after the lock is released and freeing a long
  // track does not hold up the loader.
  std::optional<pgm_state::Track> dropped;
  std::lock_guard hold(p.loads->lock);
  pgm_state::Loads& l = *p.loads;
  ++l.load_generation;
  dropped = std::move(l.pending);
  // Moving from an optional leaves it engaged, so the slot must be emptied explicitly.
  l.pending.reset();
  l.loading.reset();
  l.load_error.reset();
}

// The link is checked before the slot is touched, so a refusal for lack of connection leaves the
// pending track in place. The loads lock is not held during install_track, which may open sockets.
std::expected<void, std::string> take_or_play(const session::StateParts& parts, bool take) {
  pgm_state::PgmState& p = parts.pgm;
  const auto link = connected_link(parts.link_cell);
  if (!link) return std::unexpected(std::string(kNotConnected));
  if (take) {
    std::optional<pgm_state::Track> next;
    {
      std::lock_guard hold(p.loads->lock);
      next = std::move(p.loads->pending);
      p.loads->pending.reset();
    }
    if (!next) return std::unexpected(std::string("沒有待播放的歌"));
    auto installed = install_track(p, parts.link_cell, std::move(next));
    if (!installed) {
      // Kept for another try unless a newer load has filled the slot meanwhile.
      std::lock_guard hold(p.loads->lock);
      if (!p.loads->pending && !p.loads->loading) p.loads->pending = std::move(installed.error().track);
      return std::unexpected(std::move(installed.error().error));
    }
  }
  const std::uint64_t length = p.length.load();
  // A track at its end restarts: length 4800 with position 4800 goes back to 0. An empty track
  // also lands here, but the next line keeps it stopped.
  if (p.position.load() >= length) p.position.store(0);
  p.playing.store(length != 0 ? 1 : 0);
  // An empty track is a successful take that the room is not told about.
  if (length == 0) return {};
  {
    std::lock_guard hold(parts.session.pgm_taken_lock);
    parts.session.pgm_taken_at = session::Clock::now();
  }
  // Set after the time, so a thread that sees the flag finds a time already stored.
  parts.session.pgm_owned.store(true);
  {
    std::lock_guard hold(link->pgm_lock);
    link->pgm_taken_by.reset();
  }
  session::send_control(*link, control::Control{control::TakePgm{}});
  return {};  // the command announces the new state once, whichever road it took
}

// Works on a copy of the room's view, so view_lock is released before seek_lock is taken. The
// owner and song id given by the caller must still match that copy; otherwise a command meant for
// the previous song would move the new one.
std::expected<bool, std::string> seek_or_play(const session::StateParts& parts, std::uint16_t owner,
                                              std::uint32_t song_id, std::optional<double> seek,
                                              std::optional<bool> play) {
  pgm_state::PgmState& p = parts.pgm;
  const auto link = connected_link(parts.link_cell);
  if (!link) return std::unexpected(std::string(kNotConnected));
  std::optional<control::SharedPgm> room;
  std::uint16_t you = 0;
  bool hidden = false;
  {
    std::lock_guard hold(link->view_lock);
    if (link->room_view) {
      room = link->room_view->pgm;
      you = link->room_view->you;
      hidden = link->room_view->hidden;
    }
  }
  if (!room) return std::unexpected(std::string("現在沒有共享的伴奏"));
  if (room->song_id != song_id || room->owner != owner) return std::unexpected(std::string("伴奏已經換歌了,請再試一次"));
  // A negative room length bounds the seek at the start.
  if (seek) seek = std::clamp(*seek, 0.0, std::max(room->length_s, 0.0));
  if (owner == you && song_id == p.song_id.load()) {
    // Bounded a second time by the local length, which may differ from the room's figure. Play or
    // pause is not applied here; true leaves that to the caller.
    if (seek) p.position.store(std::min(frames_of(*seek), p.length.load()));
    return true;
  }
  if (hidden) return std::unexpected(std::string("隱身中不能控制別人的伴奏,先現身"));
  std::lock_guard hold(p.seek_lock);
  // Must come before the request is stored, since following a new link empties the slot.
  follow_link(p, link->link_id);
  // There is one slot, so a newer request replaces an unsent or unacknowledged one. Its fresh
  // number keeps a late acknowledgement of the old one from settling it.
  p.seek_request = pgm_state::SeekRequest{.seconds = seek, .song_id = song_id, .request = ++p.request_counter, .owner = owner,
                               .playing = play};
  return false;
}

// The track lock stays held until the acknowledgement is read. install_track changes the song id
// and clears the acknowledgement under that same lock, so a report cannot pair a new song with the
// old song's number. With a poisoned lock the report has no track but still advances the sequence.
control::PgmUpdate build_update(pgm_state::PgmState& p, std::uint16_t you, std::uint64_t link_id) {
  control::PgmUpdate update;
  const bool held = hold_track(p);
  if (held && p.track) {
    const std::uint64_t length = p.length.load();
    update.pgm = control::SharedPgm{.owner = you,
                                    .song_id = p.song_id.load(),
                                    .music = control::music_label(p.track->name),
                                    .source = p.track->source,
                                    .playing = p.playing.load() != 0,
                                    .position_s = double(std::min(p.position.load(), length)) / double(engine_rate::kEngineRate),
                                    .length_s = double(length) / double(engine_rate::kEngineRate)};
  }
  {
    std::lock_guard hold(p.seek_lock);
    follow_link(p, link_id);
    update.seq = ++p.update_seq;
    update.seek_ack = p.seek_ack;
  }
  if (held) p.lock.unlock();
  return update;
}

// The request stays in the slot after being copied, so it goes out again with later announcements
// until check_seek_request drops it.
std::optional<control::SeekPgm> seek_to_send(pgm_state::PgmState& p, std::uint64_t link_id) {
  std::lock_guard hold(p.seek_lock);
  follow_link(p, link_id);
  if (!p.seek_request) return std::nullopt;
  const pgm_state::SeekRequest& r = *p.seek_request;
  return control::SeekPgm{.owner = r.owner, .song_id = r.song_id, .request = r.request, .seconds = r.seconds,
                          .playing = r.playing};
}

void check_seek_request(pgm_state::PgmState& p, std::uint64_t link_id, std::optional<std::uint32_t> ack,
                        const std::optional<control::SharedPgm>& room) {
  std::lock_guard hold(p.seek_lock);
  follow_link(p, link_id);
  if (!p.seek_request) return;
  const pgm_state::SeekRequest& r = *p.seek_request;
  // The acknowledgement must equal the request's number: 7 does not settle request 1. A request is
  // also moot once the room has no track, or one with another owner or song.
  if (!room || (ack && *ack == r.request) || room->owner != r.owner || room->song_id != r.song_id)
    p.seek_request.reset();
}

void apply_relayed_seek(pgm_state::PgmState& p, std::uint64_t link_id, const control::PgmSeek& seek) {
  std::lock_guard hold(p.seek_lock);
  follow_link(p, link_id);
  const std::uint64_t length = p.length.load();
  // Rejected requests leave the acknowledgement as it was, so a request for another song cannot
  // block later ones for this song.
  if (seek.song_id != p.song_id.load() || length == 0 || !sync::seek_request_newer(seek.request, p.seek_ack)) return;
  // The seek goes before play, so a seek to the end combined with play restarts at 0.
  if (seek.seconds) p.position.store(std::min(frames_of(*seek.seconds), length));
  // An unset optional equals neither false nor true, so a request without a play part leaves play
  // unchanged.
  if (seek.playing == false) {
    p.playing.store(0);
  } else if (seek.playing == true) {
    if (p.position.load() >= length) p.position.store(0);
    p.playing.store(1);
  }
  p.seek_ack = seek.request;
}

}  // namespace vt::pgm_control
