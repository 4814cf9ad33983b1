/*
 * Decides which numbered messages still count, by unsigned subtraction, so a counter may wrap from
 * 4294967295 to 0 without looking older. Roster pieces go through a collector the caller keeps
 * between calls, and the joined list comes out when the last slot fills. The version and request
 * checks are plain yes-or-no answers on their arguments, while applying a seek combines one of
 * them with changes to the caller's track.
 */
#include "core/control/sync.h"

#include <algorithm>
#include <cmath>

namespace vt::sync {

bool roster_newer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 2147483646u;
}

std::optional<std::vector<control::RosterMember>> offer_roster_piece(RosterPieces& p,
                                                                     control::Roster piece) {
  // Also drops of == 0, since no part is below 0; the slot index further down relies on part < of.
  if (piece.part >= piece.of) return std::nullopt;
  if (p.completed && !roster_newer(piece.v, *p.completed)) return std::nullopt;
  if (p.collecting) {
    if (roster_newer(*p.collecting, piece.v)) return std::nullopt;  // older than the collection
    if (piece.v != *p.collecting || p.slots.size() != piece.of) p.collecting.reset();
  }
  if (!p.collecting) {
    p.collecting = piece.v;
    p.slots.assign(piece.of, std::nullopt);
  }
  p.slots[piece.part] = std::move(piece.members);
  if (!std::all_of(p.slots.begin(), p.slots.end(), [](const auto& s) { return s.has_value(); }))
    return std::nullopt;

  std::vector<control::RosterMember> members;
  for (auto& slot : p.slots)
    for (auto& m : *slot) members.push_back(std::move(m));
  p.completed = p.collecting;
  p.collecting.reset();
  p.slots.clear();
  return members;
}

bool pgm_sync_applies(std::optional<std::uint32_t> last_applied, std::uint32_t v) {
  return !last_applied || (v - *last_applied) < 0x7fffffffu;
}

bool solo_state_applies(std::optional<std::uint32_t> last_applied, std::uint32_t v) {
  if (!last_applied) return true;
  const std::uint32_t d = v - *last_applied;
  return d > 0 && d < 0x7fffffffu;
}

bool solo_request_settled(std::uint32_t request, std::uint32_t ack) {
  // Request 1 with ack 2 gives 4294967295, so the ack is later; ack 0 gives 1, so the request is
  // still open.
  const std::uint32_t d = request - ack;
  return d == 0 || d >= 0x7fffffffu;
}

bool seek_request_newer(std::uint32_t request, std::uint32_t last_applied) {
  const std::uint32_t d = request - last_applied;
  return d >= 1 && d <= 0x7ffffffeu;
}

bool pending_seek_settled(const control::SeekPgm& pending, const control::PgmSync& sync) {
  if (sync.ack && *sync.ack == pending.request) return true;
  if (!sync.pgm) return true;
  return sync.pgm->owner != pending.owner || sync.pgm->song_id != pending.song_id;
}

bool apply_seek(OwnedTrack& track, const control::PgmSeek& seek) {
  if (seek.song_id != track.song_id || !track.length_s) return false;
  if (!seek_request_newer(seek.request, track.last_request)) return false;
  const double length = *track.length_s;
  if (seek.seconds) {
    // A non-finite target keeps the position rather than poisoning it.
    if (std::isfinite(*seek.seconds)) track.position_s = std::min(length, std::max(0.0, *seek.seconds));
  }
  if (seek.playing) {
    track.playing = *seek.playing;
    // Comes after the clamp, so with length 100 a seek to 500 plus play stops at 100 and then
    // starts from 0.
    if (track.playing && track.position_s >= length) track.position_s = 0;
  }
  track.last_request = seek.request;
  return true;
}

}  // namespace vt::sync
