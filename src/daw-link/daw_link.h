#pragma once
// The shared daw-link block: one memory-mapped file and one named auto-reset event through
// which the application and the DAW plug-in exchange audio. The plug-in writes the DAW's
// audio into ring A (daw_to_app) and signals the event after every block; the application
// reads ring A and writes its mix into ring B (app_to_daw). Each end claims its side with an
// owner token and keeps it with a heartbeat; a heartbeat that is 0, or 500 ms old or older,
// counts as gone. Both deliverables build this code.
//
// Which thread may call what:
// - Audio threads (the plug-in's block, the application's link thread): write_frames,
//   read_frames, skip, fill, free_space, heartbeat_live, end_alive, keep_alive,
//   exchange_audio, the field accessors and DawLink::block/token/signal. None of them locks,
//   allocates or waits.
// - The application's link thread also calls DawLink::wait (bounded by its timeout).
// - Ordinary threads only: open, event_name, default_path, the DawLink destructor.
// Every header field is read and written through std::atomic_ref; the ring indices publish
// frames (the writer stores the frames before the index, the reader loads the index first).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/ipc/named_event.h"
#include "platform/ipc/shared_file.h"

namespace vt::daw_link {

inline constexpr std::size_t kBlockBytes = 0x21000;  // 135168
inline constexpr std::uint32_t kMagic = 0x5654444C;   // the bytes "LDTV" read as a little-endian u32
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kRingFrames = 8192;      // stereo frames per ring
inline constexpr std::uint64_t kLiveMs = 500;         // a heartbeat this old or older is gone

// The layout of the shared file (all little-endian, naturally aligned; each ring index alone
// in its 64-byte line). Fields are plain integers accessed only through std::atomic_ref.
struct DawLinkBlock {
  std::uint32_t magic;             // 0: "LDTV" once the header is set up
  std::uint32_t version;           // 4: 1
  std::uint64_t plugin_owner;      // 8: token of the plug-in end, 0 = free
  std::uint64_t plugin_heartbeat;  // 16: ms since 1970 of the plug-in's last keep-alive, 0 = none
  std::uint32_t sample_rate;       // 24: the DAW's rate in Hz, 0 = not yet known
  std::uint32_t block_frames;      // 28: frames of the plug-in's last block, 0 = not yet known
  std::uint64_t app_owner;         // 32: token of the application end, 0 = free
  std::uint64_t app_heartbeat;     // 40: ms since 1970 of the application's last keep-alive
  std::uint64_t generation;        // 48: +1 each time an application claims its end
  std::uint32_t blocks_written;    // 56: +1 (wrapping) after every plug-in block
  std::uint32_t reserved0;         // 60
  std::uint64_t frames_dropped;    // 64: frames that did not fit into ring A
  std::uint8_t reserved1[56];      // 72
  std::uint64_t ring_a_write;      // 128: daw_to_app write index (plug-in)
  std::uint8_t reserved2[56];
  std::uint64_t ring_a_read;       // 192: daw_to_app read index (application)
  std::uint8_t reserved3[56];
  std::uint64_t ring_b_write;      // 256: app_to_daw write index (application)
  std::uint8_t reserved4[56];
  std::uint64_t ring_b_read;       // 320: app_to_daw read index (plug-in)
  std::uint8_t reserved5[3768];
  float ring_a[kRingFrames * 2];   // 4096: DAW -> application, left then right
  float ring_b[kRingFrames * 2];   // 69632: application -> DAW
};
static_assert(sizeof(DawLinkBlock) == kBlockBytes);

// Atomic access to one header field of a mapped block.
template <typename T>
std::atomic_ref<T> field(T& f) {
  return std::atomic_ref<T>(f);
}

// One ring: its two indices (frames ever written, frames ever consumed; they only grow) and
// its 8192 frames. Frame i lives in slot i mod 8192.
struct Ring {
  std::uint64_t* write_index;
  std::uint64_t* read_index;
  float* frames;
};
Ring daw_to_app(DawLinkBlock& b);  // ring A
Ring app_to_daw(DawLinkBlock& b);  // ring B

// write - read, 0 when the read index is not behind.
std::uint64_t fill(Ring r);
// 8192 - fill, 0 when the ring is full.
std::uint64_t free_space(Ring r);
// Stores as many interleaved stereo frames as fit, then publishes them; returns the number
// stored. The rest is not written.
std::size_t write_frames(Ring r, std::span<const float> interleaved);
// Copies up to destination.size() / 2 frames out, then advances the read index by
// compare-and-swap from the value it loaded (a lost race is ignored; the frames count as
// read). Returns the number copied.
std::size_t read_frames(Ring r, std::span<float> destination);
// Drops everything queued: read := max(read, write).
void skip(Ring r);

// A heartbeat is live while it is non-zero and less than 500 ms away from `now_ms`, in
// either direction: one written a little ahead of this clock counts as fresh, but one that
// lies 500 ms or more in the future is gone, so a clock set back cannot keep a dead end
// claimed. `now_ms` 0 means the clock reads before 1970: the age test is skipped.
bool heartbeat_live(std::uint64_t heartbeat, std::uint64_t now_ms);
// An end is alive when its owner field is non-zero and its heartbeat is live.
bool end_alive(std::uint64_t owner, std::uint64_t heartbeat, std::uint64_t now_ms);

enum class End : std::uint8_t { Plugin, App };
enum class KeepAlive : std::uint8_t {
  Held,         // the end was ours already; heartbeat refreshed
  Claimed,      // the end was free or stale and is ours now
  HeldByOther,  // another live instance holds the end
  ClaimLost,    // the claim's compare-and-swap lost a race
};
inline bool connected(KeepAlive k) { return k == KeepAlive::Held || k == KeepAlive::Claimed; }

// One keep-alive step of an end (each end runs it every 100 ms): refreshes its heartbeat
// when it holds the end, else claims the end when it is free or its heartbeat is gone. The
// plug-in end also writes `sample_rate` with each heartbeat; a new application claim drops
// what waits in ring A and raises `generation`.
KeepAlive keep_alive(DawLinkBlock& b, End end, std::uint64_t token, std::uint64_t now_ms,
                     std::uint32_t sample_rate = 0);

// Gives up whichever end `token` holds (owner compare-and-swap to 0, then its heartbeat to 0);
// an end held by another token is left untouched.
void release(DawLinkBlock& b, std::uint64_t token);

// Resets the header when `magic` or `version` is wrong: the four owner and heartbeat fields
// to 0 (plug-in owner, application owner, plug-in heartbeat, application heartbeat), then
// `version`, then `magic`. Rings, indices and counters keep what they hold. True when reset.
bool reset_header_if_needed(DawLinkBlock& b);

// FNV-1a 64 over the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// The event's name for the file's final path: "Local\Vantrelo.daw-link." and the FNV-1a 64
// hash of the lower-cased path as 16 lower-case hexadecimal digits.
std::string event_name(std::string_view final_path);

// The file's place, the same for both ends: "Vantrelo/daw-link" in the shared-memory folder
// (tmpfs), so that writeback never stalls an audio thread writing the block.
std::filesystem::path default_path();

// One open handle on the block: the mapped view, the named event and this handle's owner
// token (never 0). Dropping it releases whichever end its token holds, unmaps the view and
// closes the event.
class DawLink {
 public:
  DawLink() = default;
  DawLink(DawLink&& other) noexcept;
  DawLink& operator=(DawLink&& other) noexcept;
  DawLink(const DawLink&) = delete;
  DawLink& operator=(const DawLink&) = delete;
  ~DawLink();

  DawLinkBlock& block() const { return *block_; }
  std::uint64_t token() const { return token_; }
  const std::string& event_name() const { return event_name_; }

  void signal() { event_.signal(); }
  // Waits for the event at most `timeout` (a fraction of a millisecond counts as one more);
  // true when it was signalled.
  bool wait(std::chrono::nanoseconds timeout);

 private:
  friend std::expected<DawLink, std::error_code> open(const std::filesystem::path& path);
  shared_file::Mapping mapping_;
  named_event::Event event_;
  DawLinkBlock* block_ = nullptr;
  std::uint64_t token_ = 0;
  std::string event_name_;
};

// The largest magnitude of a return sample that the plug-in adds to the DAW's audio (the
// application's mix is limited below it); anything louder is held to it, and a sample that
// is not a finite number counts as silence.
inline constexpr float kReturnLimit = 1.0f;

// The plug-in's exchange of one DAW block (interleaved stereo, 2 x frames floats), run on
// the DAW's audio thread. When `link`'s token holds the plug-in end and the application's
// heartbeat is live at `now_ms`: publishes the block size, drops return audio of an older
// application claim (tracked in `seen_generation`, which starts at all ones), writes the
// block into ring A (what does not fit is counted in `frames_dropped`), counts the block,
// signals the event, trims a return backlog of more than two blocks to the newest block, and
// adds the waiting return audio (checked against kReturnLimit) to the start of the block.
// Returns the frames of return audio added, or nothing when the link is not live (then
// nothing in the block, the shared block or the event is touched).
[[nodiscard]] std::optional<std::size_t> exchange_audio(DawLink& link, std::uint64_t& seen_generation, std::span<float> block,
                                          std::uint64_t now_ms);

// Opens the daw-link for one end: creates the folder and the file (never truncating it),
// keeps the file at least 0x21000 bytes long, maps it, creates or opens the named event
// derived from the file's final path (the path as given when it cannot be resolved), resets
// the header when it is not set up, and draws the owner token. A failure is the system's
// error, and nothing of the attempt stays open.
[[nodiscard]] std::expected<DawLink, std::error_code> open(const std::filesystem::path& path);

// The process-wide seed of owner tokens, computed on first use from the wall clock and the
// process id and the same for every later or concurrent caller.
std::uint64_t owner_seed();

// Draws the next owner token of this process: never 0, different for every call.
std::uint64_t owner_token();

// The pure parts, for tests: SplitMix64's output function, the seed of a clock reading and a
// process id, and the n-th token of a seed.
std::uint64_t splitmix64_mix(std::uint64_t z);
std::uint64_t seed_from(std::uint64_t unix_ms, std::uint32_t pid);
std::uint64_t token_from(std::uint64_t seed, std::uint64_t n);

}  // namespace vt::daw_link
