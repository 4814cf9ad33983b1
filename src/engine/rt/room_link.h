#pragma once
// The part of a room connection that the audio callbacks read: the relay's address, the
// socket, the link's keys and generation, and the bytes the session sets for them (chime,
// mute, pause, seat); and the child links (the metronome's stream, the backing track's) that
// the output callback seals and sends on. The session's own record of the connection
// (session::RelayLink) is built on LinkMedia; the callbacks see only this part of it, through
// the core's link cell.
//
// Which thread may call what: the callbacks read the atomics, `relay`, `socket`, `crypto` and
// `link_id` of the current link and seal and send with a child link's `crypto` and `socket`,
// without a lock; everything else is the session's (ordinary threads), each optional field of
// a child link behind the mutex before it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/wire/crypto.h"
#include "core/wire/link.h"
#include "core/wire/packet.h"
#include "engine/util/snapshot.h"
#include "platform/net/udp.h"

namespace vt::session {
struct RelayLink;
}

namespace vt::room_link {

using Instant = std::chrono::steady_clock::time_point;

// The id of no sending source: the metronome or backing track not in the room.
inline constexpr std::uint32_t kNoSource = 0xFFFFFFFF;

// What the callbacks read of the current room connection; fixed once the link is published,
// but for the atomics.
struct LinkMedia {
  std::optional<udp::Address> relay;  // none on the engine's first link
  udp::Socket socket;                 // non-blocking; only the output callback receives
  std::uint64_t link_id = 0;          // one more than the previous link's
  link::LinkCrypto crypto;

  std::atomic<std::uint8_t> chime_request{0};  // consumed with an exchange
  std::atomic<bool> master_mute{false};
  std::atomic<std::uint8_t> room_pause{0};     // room sound paused: silent, nothing sent
  std::atomic<std::uint8_t> seat{0};           // local seat: 0 player, 1 audience, 2 foh
  std::atomic<bool> muted{false};  // also the send gate: a muted player sends nothing
};

// The core's cell holding the current link: ordinary threads get the whole session::RelayLink,
// the callbacks borrow its LinkMedia.
using LinkCell = snapshot::SharedCell<session::RelayLink, LinkMedia>;

// A child link's registration being sent: the sealed ping and what it was made from.
struct ChildHello {
  std::vector<std::uint8_t> sealed;  // ciphertext and tag
  std::optional<Instant> last_sent;
  packet::Salt salt{};
  crypto::Key child_key;
  std::uint32_t sends = 0;
  std::uint16_t parent_key_id = 0;  // the room link's key id when the hello was made
};

// A child connection of the room link (the metronome's stream, the backing track's). The
// output callback seals with `crypto` and sends on `socket`, a duplicate of the socket the
// session registers and receives on, so the relay sees one address. The optional fields each
// sit behind the mutex before them, held for one read or write; only the hello's is held
// across building and sending it, with the others taken inside it.
struct ChildLink {
  udp::Socket socket;
  link::LinkCrypto crypto;
  std::mutex hello_lock;
  std::optional<ChildHello> hello;
  std::mutex cookie_lock;
  std::optional<std::uint64_t> cookie;  // the relay's last token, echoed in every hello
  std::mutex notice_lock;
  std::optional<Instant> unknown_since;  // the relay said it does not know our key
  std::mutex ping_lock;
  std::optional<Instant> last_ping;
  std::mutex registration_lock;
  std::optional<std::uint16_t> registered_under;  // the room link's key id we registered under
  packet::ChildIndex index = packet::ChildIndex::backing_track;
};

}  // namespace vt::room_link
