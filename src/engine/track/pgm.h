#pragma once
// The backing track: the file decoder (which audio opening borrows for its test input) and
// the track's child link; the player's records the output callback reads are rt/pgm_state.h.
//
// Which thread may call what:
// - decode_file() runs on ordinary threads only (allocates).
// - child_link_loop(), reset_for_link() and open_child_sockets() run on the session thread
//   (they lock, allocate and make system calls).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/control/control.h"
#include "engine/rt/pgm_state.h"
#include "engine/rt/room_link.h"

namespace vt::pgm {

using room_link::kNoSource;
inline constexpr const char* kUnreadable = "這個檔案讀不懂(試試 mp3、m4a、wav)";
// The lowest source rate a track is read at: below it a file holds no music to play along
// with, and a few of its bytes would stand for hours at 48 kHz (refused with kUnreadable).
inline constexpr std::uint32_t kMinSourceRate = 8000;
// The longest track, counted at 48 kHz.
inline constexpr std::uint32_t kMaxTrackSeconds = 3 * 3600;
inline constexpr const char* kTooLong = "伴奏太長了(最多 180 分鐘)";
inline constexpr const char* kNoMemory = "記憶體不夠,讀不了這個檔案";

// The player's records live with the callbacks that play them.
using pgm_state::Loads;
using pgm_state::PgmState;
using pgm_state::SeekRequest;
using pgm_state::Track;

// The 16-bit store of a decoded value: clamped to ±1, times 32767, truncated (NaN: 0).
std::int16_t to_sample(float x);

// A file's whole audio as a track at 48000 Hz with one or two channels, named `name` (whose
// extension hints the format), gain 1. Errors are the user's texts: kUnreadable, the
// converter's failure, kTooLong, kNoMemory. The audio goes into the track's store as it is
// decoded and converted; the store is made once at the length the file announces, refused
// (kNoMemory) when the machine cannot hold it and (kTooLong) when it passes three hours at
// 48 kHz, before any of it is made.
[[nodiscard]] std::expected<Track, std::string> decode_file(std::span<const std::uint8_t> bytes, std::string_view name);

// What decode_file asks how much memory it may take (system_memory::available_bytes); tests
// replace it.
using MemoryProbe = std::function<std::optional<std::uint64_t>()>;
MemoryProbe& memory_probe();

// ---- child links -------------------------------------------------------------------------

// A child link's socket: the session's handle and the duplicate the output callback sends on.
struct ChildSockets {
  udp::Socket session;
  udp::Socket audio;
};

// A non-blocking UDP socket on any local address of the relay's family (IPv4 when there is no
// relay) and its duplicate; the error is the system's text.
[[nodiscard]] std::expected<ChildSockets, std::string> open_child_sockets(const std::optional<udp::Address>& relay);

// What the session opens child sockets with; tests replace it to make the opening fail.
using ChildSocketOpener = std::function<std::expected<ChildSockets, std::string>(const std::optional<udp::Address>&)>;
ChildSocketOpener& child_socket_opener();

// Hello resends: the first eight this far apart, every later one a second apart.
inline constexpr auto kHelloFast = std::chrono::milliseconds(250);
inline constexpr std::uint32_t kHelloFastSends = 8;
inline constexpr auto kHelloSlow = std::chrono::seconds(1);
inline constexpr auto kChildKeepAlive = std::chrono::seconds(1);
// An unknown-link notice not followed by any sealed datagram for this long drops the key.
inline constexpr auto kChildUnknownGrace = std::chrono::seconds(2);

// One pass of a child link on `socket` toward `relay`: reads what the relay sent (only from
// `relay`), then registers, resends, keeps alive or drops its key. The child is registered
// under the room link's key (`parent`) while `active`; `own_id` is this member's id in the
// room, when known. The only failure is the system's random generator ("讀不到系統亂數"),
// which the caller treats as fatal; everything else is absorbed and retried next pass.
[[nodiscard]] std::expected<void, std::string> child_link_loop(room_link::ChildLink& child, const udp::Socket& socket,
                                                 link::LinkCrypto& parent, const std::optional<udp::Address>& relay,
                                                 std::optional<std::uint16_t> own_id, bool active,
                                                 room_link::Instant now);

// Drops the child's keys, its hello, the key id it registered under and the unknown-link mark.
void reset_for_link(room_link::ChildLink& child);

// The child holds a key or a hello.
bool child_busy(room_link::ChildLink& child);

}  // namespace vt::pgm
