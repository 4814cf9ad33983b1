#pragma once
// The owned backing track and the room's shared one: taking the pending track into the room,
// dropping it, play, pause and seek (of the own track, or as a request to its owner through
// the relay), the report every state announcement carries, and the seek parts of the relay's
// sync.
//
// Which thread may call what: any ordinary thread (the command threads, "control"). The
// track lock is the output callback's: it is only ever tried, then yielded on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/control/control.h"
#include "engine/rt/room_link.h"
#include "engine/track/pgm.h"

namespace vt::session {
struct StateParts;
}
namespace vt::session {
struct RelayLink;
}

namespace vt::pgm_control {

// Seconds as frames: ⌊max(s, 0) · 48000⌋, saturating; NaN gives 0.
std::uint64_t frames_of(double seconds);

// Takes the track lock from an ordinary thread; false when it is poisoned.
bool hold_track(pgm_state::PgmState& p);

// Take: the pending track becomes the owned track and plays; without take: the owned track
// plays (from the start when at its end). When it then plays, the room is told (take_pgm);
// the caller announces the state. Errors are the user's texts.
[[nodiscard]] std::expected<void, std::string> take_or_play(const session::StateParts& parts, bool take);

// Makes `track` (none: unload) the owned track: stops play, opens the child socket at the
// first install, advances the song id, restarts the seek acknowledgement and the position.
// The error is the system's text of a socket failure; the track is then handed back.
struct InstallFailure {
  std::string error;
  std::optional<pgm_state::Track> track;  // handed back
};
[[nodiscard]] std::expected<void, InstallFailure> install_track(pgm_state::PgmState& p, const room_link::LinkCell& link_cell,
                                                                 std::optional<pgm_state::Track> track);

// Drops the pending track and whatever is loading or failed; a load still running is dropped
// when it finishes.
void discard_pending(pgm_state::PgmState& p);

// Seek and play or pause of the room's track of `owner` and `song_id`: true when this member
// owns it (the caller then controls the local play), false when the request goes to the owner
// with the next announcement; or the user's refusal text.
[[nodiscard]] std::expected<bool, std::string> seek_or_play(const session::StateParts& parts, std::uint16_t owner,
                                              std::uint32_t song_id, std::optional<double> seek,
                                              std::optional<bool> play);

// The report of the owned track ("pgm": null when none) for link generation `link_id`.
control::PgmUpdate build_update(pgm_state::PgmState& p, std::uint16_t you, std::uint64_t link_id);

// The pending request to send with an announcement on link `link_id`, if any.
[[nodiscard]] std::optional<control::SeekPgm> seek_to_send(pgm_state::PgmState& p, std::uint64_t link_id);

// The relay's sync: drops the pending request once acknowledged or moot.
void check_seek_request(pgm_state::PgmState& p, std::uint64_t link_id, std::optional<std::uint32_t> ack,
                        const std::optional<control::SharedPgm>& room);

// A request of another member, forwarded by the relay, applied to the owned track when it is
// for this song and newer than the last applied one.
void apply_relayed_seek(pgm_state::PgmState& p, std::uint64_t link_id, const control::PgmSeek& seek);

}  // namespace vt::pgm_control
