#pragma once
// How a client follows the relay's numbered state: roster versions assembled from pieces,
// the versions of the backing-track and solo states, seek and solo request numbers and their
// acknowledgements. All numbers are 32-bit serial numbers compared modulo 2^32.
// Pure functions; the room session and the backing-track owner call them on their threads.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/control/control.h"

namespace vt::sync {

// a is newer than b: (a - b) mod 2^32 lies in 1 ..= 2147483646.
bool roster_newer(std::uint32_t a, std::uint32_t b);

// Collects the pieces of one roster version at a time.
struct RosterPieces {
  std::optional<std::uint32_t> completed;   // last version put together
  std::optional<std::uint32_t> collecting;  // version whose pieces are being gathered
  std::vector<std::optional<std::vector<control::RosterMember>>> slots;  // one per part
};

// Offers one received piece. Returns the whole member list, in part order, when the piece
// completes its version; nothing otherwise (also when the piece is dropped).
[[nodiscard]] std::optional<std::vector<control::RosterMember>> offer_roster_piece(RosterPieces& pieces,
                                                                     control::Roster piece);

// A "pgm_sync" of version v is applied unless an earlier one was and v is older than it;
// an equal version is applied again.
bool pgm_sync_applies(std::optional<std::uint32_t> last_applied, std::uint32_t v);

// A solo state of version v is applied when it is the first, or newer than the last applied.
bool solo_state_applies(std::optional<std::uint32_t> last_applied, std::uint32_t v);

// A kept solo request is settled once the acknowledgement equals it or is later.
bool solo_request_settled(std::uint32_t request, std::uint32_t ack);

// A seek request is newer than the owner's last applied one: 1 <= (request - last) <= 0x7ffffffe.
bool seek_request_newer(std::uint32_t request, std::uint32_t last_applied);

// A requester's pending seek is settled by an applied "pgm_sync" when the owner acknowledged
// it, the room's track is gone, or the track is another owner's or another song.
bool pending_seek_settled(const control::SeekPgm& pending, const control::PgmSync& sync);

// The track as its owner plays it.
struct OwnedTrack {
  std::uint32_t song_id = 0;
  std::optional<double> length_s;  // none until the length is known
  double position_s = 0;
  bool playing = false;
  std::uint32_t last_request = 0;  // last seek request applied; 0 after a new link or track
};

// Applies a relay-forwarded seek to the owned track when it is for this song, the track has a
// length and the request is newer. Returns true when applied (the owner then reports at once).
bool apply_seek(OwnedTrack& track, const control::PgmSeek& seek);

}  // namespace vt::sync
